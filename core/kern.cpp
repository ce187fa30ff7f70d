// The kernel's basics: guest threads and their cores, the common clock and system events.
#include "core/kern.h"

#include "core/cfg.h"
#include "core/rt_core.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

enum { EVENTS_MAX = 256 };

// --- cores ---------------------------------------------------------------------------------------

// Cores are handed out in the order they were asked for: each request draws a ticket, and the
// request whose ticket is served takes the first free core.
static struct {
    PlatMutex lock;
    PlatCond changed;
    int owned[KERN_CORES];
    uint64_t next_ticket, serving;
    int holders, max_holders;
    int free_mode; // 0 unread, 1 limited to KERN_CORES, 2 ZYQ_FREE_CORES
    int round;     // the next core number given in free mode
} cores;

static int core_take(void)
{
    plat_mutex_lock(&cores.lock);
    if (!cores.free_mode)
        cores.free_mode = cfg_bool("ZYQ_FREE_CORES", 0) ? 2 : 1;
    int core = 0;
    if (cores.free_mode == 2) {
        core = cores.round;
        cores.round = (cores.round + 1) % KERN_CORES;
    } else {
        uint64_t ticket = cores.next_ticket++;
        for (;;) {
            core = 0;
            while (core < KERN_CORES && cores.owned[core])
                core++;
            if (ticket == cores.serving && core < KERN_CORES)
                break;
            plat_cond_wait(&cores.changed, &cores.lock);
        }
        cores.owned[core] = 1;
        cores.serving++;
        plat_cond_broadcast(&cores.changed); // the next ticket may find a free core too
    }
    if (++cores.holders > cores.max_holders)
        cores.max_holders = cores.holders;
    plat_mutex_unlock(&cores.lock);
    return core;
}

static void core_give(int core)
{
    plat_mutex_lock(&cores.lock);
    cores.holders--;
    if (cores.free_mode == 1) {
        cores.owned[core] = 0;
        plat_cond_broadcast(&cores.changed);
    }
    plat_mutex_unlock(&cores.lock);
}

KernCoreStats kern_core_stats(void)
{
    plat_mutex_lock(&cores.lock);
    KernCoreStats s = {cores.holders, cores.max_holders};
    plat_mutex_unlock(&cores.lock);
    return s;
}

void kern_core_stats_reset(void)
{
    plat_mutex_lock(&cores.lock);
    cores.max_holders = cores.holders;
    plat_mutex_unlock(&cores.lock);
}

// The calling thread's guest binding, plain data so that signal handlers may read it.
typedef struct GuestThread {
    Cpu *cpu;
    int away;
    int core;
} GuestThread;

typedef struct SysEvent {
    uint64_t addr;
    int clear_mode;
    int signalled;
} SysEvent;

static thread_local GuestThread self;

// Touched by the first binding of a thread: when the thread ends bound, its core is given up.
struct CoreGuard {
    int armed;
    ~CoreGuard()
    {
        if (self.cpu && !self.away)
            core_give(self.core);
        self.cpu = NULL;
    }
};
static thread_local CoreGuard core_guard;
static uint64_t test_clock;

static SysEvent events[EVENTS_MAX];
static int events_n;
static PlatMutex events_lock;
static PlatCond events_cond;

Cpu *kern_cpu(void)
{
    return self.cpu;
}

void kern_bind_thread(Cpu *cpu)
{
    if (self.cpu && !self.away)
        core_give(self.core);
    self.cpu = NULL;
    self.away = 0;
    if (cpu) {
        core_guard.armed = 1;
        self.core = core_take();
    }
    self.cpu = cpu;
}

uint64_t kern_core_away(void)
{
    if (!self.cpu || self.away)
        return 0;
    self.away = 1;
    core_give(self.core);
    return (uint64_t)(uintptr_t)self.cpu;
}

void kern_core_back(uint64_t *token)
{
    if (!*token)
        return;
    self.core = core_take();
    self.away = 0;
    *token = 0;
}

int kern_core_number(void)
{
    return kern_core_held() ? self.core : -1;
}

void kern_core_yield(void)
{
    uint64_t token = kern_core_away();
    plat_yield();
    kern_core_back(&token);
}

int kern_core_held(void)
{
    return self.cpu && !self.away;
}

int kern_host_track;

// There is no preemptive scheduler in this layer: the pending request is taken as served and
// the processor given up once.
void kern_host_left(KernThread *t)
{
    __atomic_store_n(&t->preempt, 0, __ATOMIC_RELAXED);
    plat_yield();
}

uint32_t kern_cur_handle(void)
{
    const KernThread *t = self.cpu ? (const KernThread *)self.cpu->thread : NULL;
    return t ? t->handle : 0;
}

uint64_t kern_now_ns(void)
{
    uint64_t fixed = __atomic_load_n(&test_clock, __ATOMIC_RELAXED);
    return fixed ? fixed : plat_now_ns();
}

void kern_test_clock(uint64_t ns)
{
    __atomic_store_n(&test_clock, ns, __ATOMIC_RELAXED);
}

// --- system events -----------------------------------------------------------------------------

static SysEvent *event_find_locked(uint64_t addr)
{
    for (int i = 0; i < events_n; i++)
        if (events[i].addr == addr)
            return &events[i];
    return NULL;
}

void kern_bind_system_event(Cpu *cpu, uint64_t event, int clear_mode)
{
    (void)cpu;
    plat_mutex_lock(&events_lock);
    SysEvent *e = event_find_locked(event);
    if (!e) {
        if (events_n == EVENTS_MAX)
            rt_fatal("kern: more than %d system events", EVENTS_MAX);
        e = &events[events_n++];
    }
    *e = {event, clear_mode, 0};
    plat_mutex_unlock(&events_lock);
}

void kern_signal_system_event(uint64_t event)
{
    plat_mutex_lock(&events_lock);
    SysEvent *e = event_find_locked(event);
    if (e) {
        e->signalled = 1;
        plat_cond_broadcast(&events_cond);
    }
    plat_mutex_unlock(&events_lock);
    if (!e)
        rt_log("kern: signal of system event %#llx, which is not bound: dropped",
               (unsigned long long)event);
}

int kern_wait_system_event(uint64_t event, uint64_t timeout_ns)
{
    uint64_t token = kern_core_away();
    uint64_t start = plat_now_ns();
    uint64_t deadline = timeout_ns < ~0ull - start ? start + timeout_ns : ~0ull;
    plat_mutex_lock(&events_lock);
    SysEvent *e = event_find_locked(event);
    for (uint64_t now = plat_now_ns(); e && !e->signalled && now < deadline; now = plat_now_ns())
        plat_cond_wait_ns(&events_cond, &events_lock, deadline - now);
    int seen = e && e->signalled;
    if (seen && e->clear_mode == KERN_EVENT_AUTO_CLEAR)
        e->signalled = 0;
    plat_mutex_unlock(&events_lock);
    kern_core_back(&token);
    if (!e)
        rt_log("kern: wait on system event %#llx, which is not bound", (unsigned long long)event);
    return seen;
}

void kern_clear_system_event(uint64_t event)
{
    plat_mutex_lock(&events_lock);
    SysEvent *e = event_find_locked(event);
    if (e)
        e->signalled = 0;
    plat_mutex_unlock(&events_lock);
}
