// The NVN procedure table: the game asks for every NVN function by name (through
// nvnBootstrapLoader, then nvnDeviceGetProcAddress) and gets the guest address of the runtime's
// entry. The names, the defaults of the entries no unit implements and the table all come from
// runtime/nvn_procs.inc.
#include <stdlib.h>
#include <string.h>

#include "core/rt_core.h"
#include "runtime/hostfn.h"
#include "runtime/log.h"
#include "runtime/nvn_api.h"
#include "runtime/platform/platform.h"

enum {
    SEEN_MAX = 32,
    SEEN_NAME = 96, // a remembered name keeps at most 95 characters and its closing zero
};

typedef struct Proc {
    const char *name; // the NVN name, without the "nvn:" of its registry name
    uint64_t addr;
} Proc;

// --- entry defaults ----------------------------------------------------------------------------

[[noreturn]] static void nvn_unimplemented(const char *name)
{
    rt_fatal("NVN %s is not implemented", name);
}

#define NVN_PROC(name)
#define NVN_PROC_OWN(name)
#define NVN_PROC_DEFAULT(name)                                                                     \
    void nvnp_##name(Cpu *)                                                                        \
    {                                                                                              \
        nvn_unimplemented(#name);                                                                  \
    }
#include "runtime/nvn_procs.inc"

// --- the table ---------------------------------------------------------------------------------

// The registry keeps the names it is given, so they are literals; the NVN name is the tail.
typedef struct ProcEntry {
    const char *registry_name; // "nvn:" + the NVN name
    GuestFn fn;
} ProcEntry;

#define REGISTRY_PREFIX "nvn:"

static const ProcEntry ENTRIES[] = {
#define NVN_PROC(name) {REGISTRY_PREFIX #name, nvnp_##name},
#include "runtime/nvn_procs.inc"
};

static_assert(sizeof ENTRIES / sizeof ENTRIES[0] == NVN_PROC_COUNT, "one row per entry name");

static Proc procs[NVN_PROC_COUNT];
static int nprocs;

static char seen[SEEN_MAX][SEEN_NAME];
static int nseen;
static PlatMutex lock;

static int proc_order(const void *a, const void *b)
{
    return strcmp(((const Proc *)a)->name, ((const Proc *)b)->name);
}

void nvn_procs_register(void)
{
    if (nprocs)
        return;
    for (const ProcEntry &e : ENTRIES) {
        uint64_t addr = hostfn_register(e.registry_name, e.fn);
        procs[nprocs++] = Proc{e.registry_name + sizeof REGISTRY_PREFIX - 1, addr};
    }
    qsort(procs, (size_t)nprocs, sizeof procs[0], proc_order);
}

static const Proc *proc_find(const char *name)
{
    int lo = 0, hi = nprocs;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        int order = strcmp(name, procs[mid].name);
        if (order == 0)
            return &procs[mid];
        if (order < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return NULL;
}

// Remembers an unknown name; 0 when it was remembered before or the memory is full, so that
// each of the first 32 distinct names is logged once.
static int unknown_remember_locked(const char *name)
{
    for (int i = 0; i < nseen; i++)
        if (strncmp(name, seen[i], SEEN_NAME - 1) == 0)
            return 0;
    if (nseen == SEEN_MAX)
        return 0;
    memcpy(seen[nseen++], name, strnlen(name, SEEN_NAME - 1));
    return 1;
}

uint64_t nvn_proc_address(const char *name)
{
    if (!name)
        return 0;
    const Proc *p = proc_find(name);
    if (p)
        return p->addr;
    plat_mutex_lock(&lock);
    int fresh = unknown_remember_locked(name);
    plat_mutex_unlock(&lock);
    if (fresh)
        rt_log("nvn: no such proc \"%s\", returning NULL", name);
    return 0;
}

// x1 holds the name; the device in x0 is not read. Unlike every other entry it keeps no
// first-call bookkeeping.
void nvnp_nvnDeviceGetProcAddress(Cpu *cpu)
{
    cpu->x[0] = nvn_proc_address((const char *)(uintptr_t)cpu->x[1]);
}
