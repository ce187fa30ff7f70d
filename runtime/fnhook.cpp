// Function-entry hooks.
//
// The table is open addressing with linear probing, at most half full. Guest threads look up
// without a lock while a registration may grow the table: a grown table is filled completely
// before it is published, the table it replaces is kept (a reader may still probe it), and an
// entry's address is written last, after its fields.
#include "runtime/fnhook.h"

#include <stdlib.h>
#include <string.h>

#include "core/rt_core.h"
#include "runtime/fnprof.h"
#include "runtime/platform/platform.h"

enum : uint32_t { FIRST_CAP = 64 };
enum : uint8_t { JMP_REL32 = 0xE9 };
enum : size_t { SITE_BYTES = 5 };

static const uint8_t ENTRY_NOP[SITE_BYTES] = {0x0F, 0x1F, 0x44, 0x00, 0x00};

typedef struct Hook {
    uint64_t addr; // 0 = empty
    GuestFn fn;
    GuestFn obs;
    int count;
} Hook;

typedef struct HookTable {
    uint32_t cap; // a power of two
    uint32_t used;
    Hook *hooks;
    const struct HookTable *older; // the table this one replaced
} HookTable;

// The bounds of the records the linker gathers. This empty anchor places the section in every
// program, so that a program without lifted code links too: its bounds are then equal.
__attribute__((used, retain, section("fnkey"), aligned(8))) static const FnKey no_records[0] = {};
extern "C" const FnKey __start_fnkey[], __stop_fnkey[];

static HookTable *table;
static PlatMutex hooks_lock; // serialises registrations

static uint32_t hook_index(uint64_t addr, uint32_t cap)
{
    return ((uint32_t)(addr >> 2) * 0x9E3779B1u) & (cap - 1);
}

// The slot that holds addr, or the empty slot where it belongs.
static Hook *hook_probe(const HookTable *t, uint64_t addr)
{
    for (uint32_t i = hook_index(addr, t->cap);; i = (i + 1) & (t->cap - 1)) {
        uint64_t at = __atomic_load_n(&t->hooks[i].addr, __ATOMIC_ACQUIRE);
        if (at == addr || !at)
            return &t->hooks[i];
    }
}

static const Hook *hook_find(uint64_t addr)
{
    const HookTable *t = __atomic_load_n(&table, __ATOMIC_ACQUIRE);
    const Hook *h = t ? hook_probe(t, addr) : NULL;
    return h && __atomic_load_n(&h->addr, __ATOMIC_ACQUIRE) == addr ? h : NULL;
}

static HookTable *table_grow_locked(HookTable *old)
{
    HookTable *t = (HookTable *)calloc(1, sizeof *t);
    uint32_t cap = old ? old->cap * 2 : FIRST_CAP;
    Hook *hooks = t ? (Hook *)calloc(cap, sizeof *hooks) : NULL;
    if (!hooks)
        rt_fatal("fnhook: out of memory");
    *t = {cap, old ? old->used : 0, hooks, old};
    for (uint32_t i = 0; old && i < old->cap; i++)
        if (old->hooks[i].addr)
            *hook_probe(t, old->hooks[i].addr) = old->hooks[i];
    __atomic_store_n(&table, t, __ATOMIC_RELEASE);
    return t;
}

// The entry of addr, made when it is missing.
static Hook *hook_at_locked(uint64_t addr)
{
    if (!addr)
        rt_fatal("fnhook: a hook of guest address 0");
    HookTable *t = table;
    Hook *h = t ? hook_probe(t, addr) : NULL;
    if (h && h->addr == addr)
        return h;
    if (!t || t->used * 2 >= t->cap)
        t = table_grow_locked(t);
    h = hook_probe(t, addr);
    __atomic_store_n(&h->addr, addr, __ATOMIC_RELEASE);
    t->used++;
    return h;
}

void fnhook_replace(uint64_t addr, GuestFn fn)
{
    plat_mutex_lock(&hooks_lock);
    __atomic_store_n(&hook_at_locked(addr)->fn, fn, __ATOMIC_RELEASE);
    plat_mutex_unlock(&hooks_lock);
}

void fnhook_observe(uint64_t addr, GuestFn fn)
{
    plat_mutex_lock(&hooks_lock);
    __atomic_store_n(&hook_at_locked(addr)->obs, fn, __ATOMIC_RELEASE);
    plat_mutex_unlock(&hooks_lock);
}

void fnhook_count(uint64_t addr)
{
    plat_mutex_lock(&hooks_lock);
    __atomic_store_n(&hook_at_locked(addr)->count, 1, __ATOMIC_RELEASE);
    plat_mutex_unlock(&hooks_lock);
}

uint32_t fnhook_capacity(void)
{
    const HookTable *t = __atomic_load_n(&table, __ATOMIC_ACQUIRE);
    return t ? t->cap : 0;
}

long fnhook_sites(void)
{
    return __stop_fnkey - __start_fnkey;
}

static uint8_t *site_of(const FnKey *k)
{
    return (uint8_t *)&k->site + k->site;
}

// The jump lands on the cold path: site + 5 + displacement = cold field + cold.
static void site_patch(const FnKey *k)
{
    int32_t disp = (int32_t)((int64_t)k->cold - k->site - 1);
    uint8_t jump[SITE_BYTES] = {JMP_REL32};
    memcpy(jump + 1, &disp, sizeof disp);
    if (!plat_code_write(site_of(k), jump, sizeof jump))
        rt_fatal("fnhook: cannot write the code at %p", (void *)site_of(k));
}

int fnhook_install(void)
{
    int written = 0;
    for (const FnKey *k = __start_fnkey; k < __stop_fnkey; k++)
        if (hook_find(k->addr)) {
            site_patch(k);
            written++;
        }
    return written;
}

int fnhook_probe(void)
{
    for (const FnKey *k = __start_fnkey; k < __stop_fnkey; k++) {
        uint8_t code[SITE_BYTES];
        if (!k->addr || !plat_mem_read((uint64_t)(uintptr_t)site_of(k), code, sizeof code) ||
            memcmp(code, ENTRY_NOP, sizeof code))
            return 0;
    }
    return 1;
}

int rt_fn_hook(Cpu *cpu, uint64_t addr)
{
    const Hook *h = hook_find(addr);
    if (!h)
        return 0;
    if (__atomic_load_n(&h->count, __ATOMIC_ACQUIRE))
        fnprof_hit(addr, cpu->x[30], cpu->x[0]);
    GuestFn obs = __atomic_load_n(&h->obs, __ATOMIC_ACQUIRE);
    if (obs)
        obs(cpu);
    if (!__atomic_load_n(&h->fn, __ATOMIC_ACQUIRE))
        return 0;
    cpu->pc = addr;
    return 1;
}

void rt_fn_run(Cpu *cpu)
{
    const Hook *h = hook_find(cpu->pc);
    GuestFn fn = h ? __atomic_load_n(&h->fn, __ATOMIC_ACQUIRE) : NULL;
    if (!fn)
        rt_fatal("rt_fn_run at %#llx: the function has no replacement",
                 (unsigned long long)cpu->pc);
    fn(cpu);
}
