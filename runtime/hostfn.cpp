// The host-function registry.
//
// Registration happens during start-up on one thread and takes no lock; sealing closes it before
// the game's threads run, so from then on the slots are only read. Each thread counts its host
// calls in a cell of its own without atomics; the cells are linked into one list, under a lock,
// only when a thread makes its first host call.
#include "runtime/hostfn.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <xmmintrin.h>

#include "core/dispatch.h"
#include "core/kern.h"
#include "core/ldr.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"

enum : size_t { DESCRIBE_CAP = 160 };

enum : uint32_t {
    FPCR_FZ = 1u << 24,
    MXCSR_DAZ = 1u << 6,
    MXCSR_ROUNDING = 3u << 13,
    MXCSR_FTZ = 1u << 15,
};

typedef struct Slot {
    const char *name;
    GuestFn fn;
    uint64_t original; // the observed guest function, for observers
    uint64_t calls;    // counted while host-call tracing is on
    int blocking;
} Slot;

typedef struct CallCell {
    uint64_t n;
    struct CallCell *next;
} CallCell;

// The console's file-system functions block; their calls release the guest core.
static const char BLOCKING_PREFIX[] = "_ZN2nn2fs";
static const char SENTINEL_NAME[] = "<return to host>";

static Slot slots[HOSTFN_SLOTS];
static int nslots;
static RtHostEntry added[HOSTFN_ADDED_MAX];
static int nadded;
static uint8_t sealed;
static PlatMutex seal_lock;

static thread_local CallCell *my_cell;
static CallCell *cells;
static PlatMutex cells_lock;

// One empty record in each section, so that the sections and their bounds exist in every
// program, also in one that links no service file.
RT_HOST_RECORD("zyq_ovr", override_anchor, NULL, NULL, 0);
RT_HOST_RECORD("zyq_obs", observer_anchor, NULL, NULL, 0);

static uint64_t slot_address(int index)
{
    return HOSTFN_BASE + HOSTFN_STRIDE * (uint64_t)index;
}

// The registered slot at exactly addr, or NULL.
static Slot *slot_at(uint64_t addr)
{
    uint64_t off = addr - HOSTFN_BASE;
    if (off % HOSTFN_STRIDE || off / HOSTFN_STRIDE >= (uint64_t)nslots)
        return NULL;
    return &slots[off / HOSTFN_STRIDE];
}

// --- registration ------------------------------------------------------------------------------

static int slot_find(const char *name, GuestFn fn)
{
    for (int i = 0; i < nslots; i++)
        if (slots[i].fn == fn && !strcmp(slots[i].name, name))
            return i;
    return -1;
}

static int slot_add(const char *name, GuestFn fn)
{
    if (__atomic_load_n(&sealed, __ATOMIC_ACQUIRE))
        rt_fatal("hostfn_register(%s) after hostfn_seal", name ? name : "(null)");
    if (!name || !fn)
        rt_fatal("hostfn_register: empty entry");
    int found = slot_find(name, fn);
    if (found >= 0)
        return found;
    if (nslots == HOSTFN_SLOTS)
        rt_fatal("hostfn_register: more than %d host functions", (int)HOSTFN_SLOTS);
    int blocking = !strncmp(name, BLOCKING_PREFIX, sizeof BLOCKING_PREFIX - 1);
    slots[nslots] = {name, fn, 0, 0, blocking};
    rt_register_host(slot_address(nslots), hostfn_entry);
    return nslots++;
}

uint64_t hostfn_register(const char *name, GuestFn fn)
{
    return slot_address(slot_add(name, fn));
}

uint64_t hostfn_register_observer(const char *name, GuestFn fn, uint64_t original)
{
    int index = slot_add(name, fn);
    slots[index].original = original;
    return slot_address(index);
}

// Reached only when guest code jumps to the sentinel: returning to it ends rt_dispatch first.
static void return_sentinel(Cpu *cpu)
{
    rt_fatal("guest code jumped to the host return address %#llx (x0 %#llx)",
             (unsigned long long)HOSTFN_SENTINEL, (unsigned long long)cpu->x[0]);
}

// The registry counts as sealed only once the dispatch table is there, since rt_call on another
// thread dispatches as soon as it sees the mark.
void hostfn_seal(void)
{
    if (__atomic_load_n(&sealed, __ATOMIC_ACQUIRE))
        return;
    plat_mutex_lock(&seal_lock);
    if (!sealed) {
        rt_register_host(HOSTFN_SENTINEL, return_sentinel);
        RtModule mods[RT_MODULES_MAX];
        rt_dispatch_init(mods, rt_linked_modules(mods, RT_MODULES_MAX));
        __atomic_store_n(&sealed, 1, __ATOMIC_RELEASE);
    }
    plat_mutex_unlock(&seal_lock);
}

// --- override and observer tables --------------------------------------------------------------

static int entry_matches(const RtHostEntry *e, const char *name)
{
    return e->name && !strcmp(e->name, name) && (!e->game || e->game == rt_game_version());
}

static GuestFn section_find(const RtHostEntry *begin, const RtHostEntry *end, const char *name)
{
    for (const RtHostEntry *e = begin; e < end; e++)
        if (entry_matches(e, name))
            return e->fn;
    return NULL;
}

GuestFn hostfn_override(const char *name)
{
    for (int i = 0; i < nadded; i++)
        if (entry_matches(&added[i], name))
            return added[i].fn;
    return section_find(__start_zyq_ovr, __stop_zyq_ovr, name);
}

GuestFn hostfn_observer(const char *name)
{
    return section_find(__start_zyq_obs, __stop_zyq_obs, name);
}

void hostfn_add_override(const char *name, GuestFn fn)
{
    if (ldr_count())
        rt_fatal("hostfn_add_override(%s) after ldr_load", name);
    if (nadded == HOSTFN_ADDED_MAX)
        rt_fatal("hostfn_add_override: more than %d", (int)HOSTFN_ADDED_MAX);
    added[nadded++] = {name, fn, 0};
}

static void section_bounds(int observers, const RtHostEntry **begin, const RtHostEntry **end)
{
    *begin = observers ? __start_zyq_obs : __start_zyq_ovr;
    *end = observers ? __stop_zyq_obs : __stop_zyq_ovr;
}

int hostfn_table_size(int observers)
{
    const RtHostEntry *begin, *end;
    section_bounds(observers, &begin, &end);
    int n = 0;
    for (const RtHostEntry *e = begin; e < end; e++)
        n += e->name != NULL;
    return n;
}

const char *hostfn_table_name(int observers, int index)
{
    const RtHostEntry *begin, *end;
    section_bounds(observers, &begin, &end);
    for (const RtHostEntry *e = begin; e < end && index >= 0; e++)
        if (e->name && index-- == 0)
            return e->name;
    return NULL;
}

const char *hostfn_name(uint64_t addr)
{
    if (addr == HOSTFN_SENTINEL)
        return SENTINEL_NAME;
    const Slot *s = slot_at(addr);
    return s ? s->name : NULL;
}

// --- host calls --------------------------------------------------------------------------------

// The rare paths of hostfn_entry stay out of line, so that its common path needs no stack frame
// and ends in a tail call.
#define HOSTFN_COLD __attribute__((noinline, cold))

[[noreturn]] HOSTFN_COLD static void unregistered_call(const Cpu *cpu)
{
    char lr[DESCRIBE_CAP];
    rt_fatal("host function call at %#llx: no host function registered there (lr %s)",
             (unsigned long long)cpu->pc, ldr_describe(cpu->x[30], lr, sizeof lr));
}

HOSTFN_COLD static CallCell *cell_new(void)
{
    CallCell *c = (CallCell *)calloc(1, sizeof *c);
    if (!c)
        rt_fatal("hostfn: no memory for a call counter");
    plat_mutex_lock(&cells_lock);
    c->next = cells;
    cells = c;
    plat_mutex_unlock(&cells_lock);
    my_cell = c;
    return c;
}

// Logs the first counted call of a slot with the calling instruction.
HOSTFN_COLD static void trace_call(Slot *s, const Cpu *cpu)
{
    if (__atomic_fetch_add(&s->calls, 1, __ATOMIC_RELAXED))
        return;
    char from[DESCRIBE_CAP];
    rt_log("host call %s from %s", s->name, ldr_describe(cpu->x[30] - 4, from, sizeof from));
}

// A blocking call runs with the guest core released; a tracked one tells the scheduler when the
// thread leaves host code with a preemption pending.
HOSTFN_COLD static void run_held(const Slot *s, KernThread *tracked, Cpu *cpu)
{
    if (tracked)
        tracked->host_depth++;
    uint64_t token = s->blocking ? kern_core_away() : 0;
    s->fn(cpu);
    kern_core_back(&token);
    if (tracked && --tracked->host_depth == 0 &&
        __atomic_load_n(&tracked->preempt, __ATOMIC_RELAXED))
        kern_host_left(tracked);
}

static void count_call(CallCell *c)
{
    __atomic_store_n(&c->n, c->n + 1, __ATOMIC_RELAXED);
}

// The whole entry: a bad address, the thread's first call, tracing, blocking and tracking.
HOSTFN_COLD static void entry_slow(Slot *s, Cpu *cpu)
{
    if (!s)
        unregistered_call(cpu);
    count_call(my_cell ? my_cell : cell_new());
    if (rt_trace & RT_TRACE_HOSTCALL)
        trace_call(s, cpu);
    KernThread *tracked =
        __atomic_load_n(&kern_host_track, __ATOMIC_RELAXED) ? (KernThread *)cpu->thread : NULL;
    if (s->blocking || tracked)
        run_held(s, tracked, cpu);
    else
        s->fn(cpu);
}

void hostfn_entry(Cpu *cpu)
{
    Slot *s = slot_at(cpu->pc);
    CallCell *c = my_cell;
    if (__builtin_expect(!s || !c || (rt_trace & RT_TRACE_HOSTCALL) || s->blocking ||
                             __atomic_load_n(&kern_host_track, __ATOMIC_RELAXED),
                         0)) {
        entry_slow(s, cpu);
        return;
    }
    count_call(c);
    s->fn(cpu);
}

uint64_t hostfn_calls(void)
{
    uint64_t total = 0;
    plat_mutex_lock(&cells_lock);
    for (const CallCell *c = cells; c; c = c->next)
        total += __atomic_load_n(&c->n, __ATOMIC_RELAXED);
    plat_mutex_unlock(&cells_lock);
    return total;
}

static uint64_t slot_calls(int index)
{
    return __atomic_load_n(&slots[index].calls, __ATOMIC_RELAXED);
}

static int by_calls(const void *a, const void *b)
{
    int x = *(const int *)a, y = *(const int *)b;
    uint64_t cx = slot_calls(x), cy = slot_calls(y);
    if (cx != cy)
        return cx > cy ? -1 : 1;
    return x - y;
}

void hostfn_report(void)
{
    static int listed[HOSTFN_SLOTS];
    int n = 0;
    for (int i = 0; i < nslots; i++)
        if (slot_calls(i))
            listed[n++] = i;
    qsort(listed, (size_t)n, sizeof *listed, by_calls);
    rt_log("host calls: %llu in %d of %d host functions", (unsigned long long)hostfn_calls(), n,
           nslots);
    for (int i = 0; i < n; i++)
        rt_log("  %10llu  %s", (unsigned long long)slot_calls(listed[i]), slots[listed[i]].name);
}

// --- calls of guest code -----------------------------------------------------------------------

void rt_fpcr_sync(const Cpu *cpu)
{
    uint32_t old = _mm_getcsr();
    uint32_t want = old & ~(MXCSR_ROUNDING | MXCSR_FTZ | MXCSR_DAZ);
    if (cpu->fpcr & FPCR_FZ)
        want |= MXCSR_FTZ | MXCSR_DAZ;
    if (want != old)
        _mm_setcsr(want);
}

// Runs the guest function at fn until it returns to the sentinel, keeping x30 and pc.
static uint64_t run_guest(Cpu *cpu, uint64_t fn)
{
    uint64_t lr = cpu->x[30], pc = cpu->pc;
    cpu->x[30] = HOSTFN_SENTINEL;
    cpu->pc = fn;
    rt_dispatch(cpu);
    cpu->x[30] = lr;
    cpu->pc = pc;
    return cpu->x[0];
}

uint64_t rt_call(Cpu *cpu, uint64_t fn, int n, ...)
{
    if (n > 8)
        rt_fatal("rt_call: %d arguments", n);
    hostfn_seal();
    va_list ap;
    va_start(ap, n);
    for (int i = 0; i < n; i++)
        cpu->x[i] = va_arg(ap, uint64_t);
    va_end(ap);
    rt_fpcr_sync(cpu);
    return run_guest(cpu, fn);
}

uint64_t rt_original(Cpu *cpu)
{
    const Slot *s = slot_at(cpu->pc);
    if (!s || !s->original)
        rt_fatal("rt_original at %#llx: not inside an observer with a guest definition",
                 (unsigned long long)cpu->pc);
    return run_guest(cpu, s->original);
}
