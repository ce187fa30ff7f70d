// The dispatcher of lifted code.
//
// Lifted functions sit in a direct table with one entry per 4-byte guest instruction between
// the lowest and the highest function address: a lookup is one subtraction and one load. The
// table is anonymous memory without reserve, so only the pages that hold entries take memory.
// Host entry points (the host-function window and its sentinel, far from the lifted code) live
// in a fixed hash table in static storage, so that static constructors can bind addresses before
// anything is set up.
//
// Readers take no lock. A binding writes its function before the address that publishes it,
// bindings are never removed, and a direct table, once published, is kept even when a later
// rt_dispatch_init replaces it, since a guest thread may still be reading it.
#include "core/dispatch.h"

#include <stdlib.h>

#include "core/rt_core.h"
#include "runtime/hostfn.h"
#include "runtime/platform/platform.h"

enum : uint64_t {
    HOST_BITS = 14,
    HOST_CAP = 1ull << HOST_BITS,
    HOST_MAX = HOST_CAP / 2, // half full at most, so that probes stay short and end
    INSN = 4,
    SPAN_MAX = 16ull << 30, // a direct table of 32 GiB of address space
    MIB = 1ull << 20,
};

typedef struct HostBinding {
    uint64_t addr; // 0 = empty
    GuestFn fn;
} HostBinding;

typedef struct DirectTable {
    uint64_t lo;
    uint64_t span; // bytes of guest addresses covered
    GuestFn *fns;
    uint64_t functions;
    const struct DirectTable *older; // the table this one replaced
} DirectTable;

static HostBinding host[HOST_CAP];
static uint64_t host_n;
static PlatMutex host_lock; // serialises writers of both tables
static DirectTable *direct;

static uint64_t host_index(uint64_t addr)
{
    return (addr * 0x9E3779B97F4A7C15ull) >> (64 - HOST_BITS);
}

static GuestFn host_find(uint64_t addr)
{
    for (uint64_t i = host_index(addr);; i = (i + 1) & (HOST_CAP - 1)) {
        uint64_t at = __atomic_load_n(&host[i].addr, __ATOMIC_ACQUIRE);
        if (at == addr)
            return __atomic_load_n(&host[i].fn, __ATOMIC_RELAXED);
        if (!at)
            return NULL;
    }
}

// The entry of addr in the direct table, or NULL when the table does not cover it.
static GuestFn *direct_entry(const DirectTable *t, uint64_t addr)
{
    uint64_t off = addr - t->lo;
    return off < t->span && !(off & (INSN - 1)) ? &t->fns[off / INSN] : NULL;
}

static void host_bind_locked(uint64_t addr, GuestFn fn)
{
    uint64_t i = host_index(addr);
    while (host[i].addr && host[i].addr != addr)
        i = (i + 1) & (HOST_CAP - 1);
    if (!host[i].addr && host_n == HOST_MAX)
        rt_fatal("rt_register_host: more than %llu host entry points",
                 (unsigned long long)HOST_MAX);
    __atomic_store_n(&host[i].fn, fn, __ATOMIC_RELAXED);
    if (!host[i].addr) {
        __atomic_store_n(&host[i].addr, addr, __ATOMIC_RELEASE);
        host_n++;
    }
    DirectTable *t = __atomic_load_n(&direct, __ATOMIC_RELAXED);
    GuestFn *entry = t ? direct_entry(t, addr) : NULL;
    if (entry)
        __atomic_store_n(entry, fn, __ATOMIC_RELAXED);
}

void rt_register_host(uint64_t addr, GuestFn fn)
{
    if (!addr || !fn)
        rt_fatal("rt_register_host: an empty binding at %#llx", (unsigned long long)addr);
    plat_mutex_lock(&host_lock);
    host_bind_locked(addr, fn);
    plat_mutex_unlock(&host_lock);
}

// The range of all function addresses of the modules; lo > hi when there are none.
static void modules_range(const RtModule *mods, int n, uint64_t *lo, uint64_t *hi)
{
    *lo = ~0ull;
    *hi = 0;
    for (int i = 0; i < n; i++)
        for (uint64_t j = 0; j < mods[i].count; j++) {
            uint64_t a = mods[i].addrs[j];
            if (a & (INSN - 1))
                rt_fatal("rt_dispatch_init: %s function %#llx is not 4-byte aligned", mods[i].name,
                         (unsigned long long)a);
            *lo = a < *lo ? a : *lo;
            *hi = a + INSN > *hi ? a + INSN : *hi;
        }
}

static DirectTable *direct_build(const RtModule *mods, int n)
{
    DirectTable *t = (DirectTable *)calloc(1, sizeof *t);
    if (!t)
        rt_fatal("rt_dispatch_init: no memory for the dispatch table");
    uint64_t lo, hi;
    modules_range(mods, n, &lo, &hi);
    if (lo > hi)
        return t;
    if (hi - lo > SPAN_MAX)
        rt_fatal("rt_dispatch_init: the lifted functions span %#llx-%#llx, more than the %llu GiB "
                 "the dispatch table covers",
                 (unsigned long long)lo, (unsigned long long)hi,
                 (unsigned long long)(SPAN_MAX >> 30));
    uint64_t bytes = (hi - lo) / INSN * sizeof(GuestFn);
    t->fns = (GuestFn *)plat_mem_alloc(bytes);
    if (!t->fns)
        rt_fatal("rt_dispatch_init: no memory for a dispatch table of %llu MiB",
                 (unsigned long long)(bytes / MIB));
    t->lo = lo;
    t->span = hi - lo;
    for (int i = 0; i < n; i++)
        for (uint64_t j = 0; j < mods[i].count; j++)
            t->fns[(mods[i].addrs[j] - lo) / INSN] = mods[i].fns[j];
    for (int i = 0; i < n; i++)
        t->functions += mods[i].count;
    return t;
}

void rt_dispatch_init(const RtModule *mods, int n)
{
    DirectTable *t = direct_build(mods, n);
    plat_mutex_lock(&host_lock);
    for (uint64_t i = 0; i < HOST_CAP; i++) {
        GuestFn *entry = host[i].addr ? direct_entry(t, host[i].addr) : NULL;
        if (entry)
            *entry = host[i].fn;
    }
    t->older = direct;
    __atomic_store_n(&direct, t, __ATOMIC_RELEASE);
    plat_mutex_unlock(&host_lock);
}

GuestFn rt_dispatch_lookup(uint64_t addr)
{
    const DirectTable *t = __atomic_load_n(&direct, __ATOMIC_ACQUIRE);
    GuestFn *entry = t ? direct_entry(t, addr) : NULL;
    return entry ? __atomic_load_n(entry, __ATOMIC_RELAXED) : host_find(addr);
}

[[noreturn]] static void dispatch_miss(const Cpu *cpu)
{
    char at[160], lr[160];
    rt_fatal("rt_dispatch: no function at %s (lr %s)", ldr_describe(cpu->pc, at, sizeof at),
             ldr_describe(cpu->x[30], lr, sizeof lr));
}

void rt_dispatch(Cpu *cpu)
{
    while (cpu->pc != HOSTFN_SENTINEL) {
        GuestFn fn = rt_dispatch_lookup(cpu->pc);
        if (!fn)
            dispatch_miss(cpu);
        fn(cpu);
        cpu->pc = cpu->x[30];
    }
}

RtDispatchStats rt_dispatch_stats(void)
{
    RtDispatchStats s = {};
    plat_mutex_lock(&host_lock);
    const DirectTable *t = direct;
    if (t && t->span) {
        s.lo = t->lo;
        s.hi = t->lo + t->span;
        s.slots = t->span / INSN;
        s.table_bytes = s.slots * sizeof(GuestFn);
        s.functions = t->functions;
    }
    s.host_fns = host_n;
    plat_mutex_unlock(&host_lock);
    return s;
}
