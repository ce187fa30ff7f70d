// The kernel's fibers on the platform layer's fibers: each guest fiber has a host stack of its
// own, runs on the guest stack it was given, and keeps the guest's callee-saved registers (x19 to
// x30, sp, v8 to v15) across its switches; the thread's own context is the fiber "none".
//
// The guest's fiber object (256 bytes, opaque to the game) holds the kernel's record.
#include "core/kern_fiber.h"

#include <stdlib.h>
#include <string.h>

#include "core/kern.h"
#include "core/kern_thread.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/platform/platform.h"

enum : uint64_t {
    FIBER_MAGIC = 0x5a59514649424552, // "ZYQFIBER"
    HOST_STACK = 1ull << 20,          // the host stack lifted code of a fiber runs on
};

typedef struct KFiber {
    PlatFiber *plat;
    uint64_t object; // the guest's fiber object
    uint64_t entry, arg, stack_top;
    int ended; // its function returned
} KFiber;

// The fields of the guest's fiber object.
typedef struct FiberObject {
    KFiber *fiber;
    uint64_t magic;
} FiberObject;

// The guest's callee-saved state, which a switch keeps for the side that switches away.
typedef struct Saved {
    uint64_t x[12]; // x19 to x30
    uint64_t sp;
    unsigned __int128 v[8]; // v8 to v15
} Saved;

static thread_local KFiber *cur;    // the fiber running on this thread; NULL: the thread's own
static thread_local PlatFiber *own; // the thread's own context
static thread_local int exiting;    // ExitThread came from a fiber

static void save(const Cpu *c, Saved *s)
{
    memcpy(s->x, &c->x[19], sizeof s->x);
    s->sp = c->sp;
    memcpy(s->v, &c->v[8], sizeof s->v);
}

static void restore(Cpu *c, const Saved *s)
{
    memcpy(&c->x[19], s->x, sizeof s->x);
    c->sp = s->sp;
    memcpy(&c->v[8], s->v, sizeof s->v);
}

static Cpu *fiber_cpu(const char *what)
{
    Cpu *c = kern_cpu();
    if (!c)
        rt_fatal("nn::os::%s from a thread that is no guest thread", what);
    return c;
}

static KFiber *fiber_of(uint64_t object, const char *what)
{
    const FiberObject *o = (const FiberObject *)(uintptr_t)object;
    if (!o || o->magic != FIBER_MAGIC || !o->fiber || o->fiber->object != object)
        rt_fatal("nn::os::%s(%#llx): not an initialised fiber", what, (unsigned long long)object);
    return o->fiber;
}

static void switch_to(Cpu *c, KFiber *to);

// The first code of a fiber: its guest function on its guest stack, then the fiber it names, or
// the thread's own context when it names none.
static void fiber_body(void *arg)
{
    KFiber *f = (KFiber *)arg;
    Cpu *c = kern_cpu();
    c->sp = f->stack_top;
    uint64_t next = rt_call(c, f->entry, 1, f->arg);
    f->ended = 1;
    switch_to(c, next ? fiber_of(next, "SwitchToFiber") : NULL);
    rt_fatal("nn::os: a switch to fiber %#llx, whose function has returned",
             (unsigned long long)f->object);
}

static void switch_to(Cpu *c, KFiber *to)
{
    if (to == cur)
        return;
    if (to && to->ended)
        rt_fatal("nn::os::SwitchToFiber(%#llx): its function has returned",
                 (unsigned long long)to->object);
    if (!own)
        own = plat_fiber_self();
    Saved s;
    save(c, &s);
    cur = to;
    plat_fiber_switch(to ? to->plat : own);
    restore(c, &s);
    if (exiting && !cur) {
        exiting = 0;
        kern_thread_exit();
    }
}

void kern_fiber_unwind(void)
{
    if (!cur)
        return;
    exiting = 1;
    cur = NULL;
    plat_fiber_switch(own);
    rt_fatal("nn::os: the thread's own context did not end the thread");
}

// InitializeFiber(fiber, function, argument, stack, stack size, flags).
static void ov_initialize_fiber(Cpu *c)
{
    uint64_t object = c->x[0];
    if (!object || !c->x[1] || !c->x[3] || c->x[4] < 16)
        rt_fatal("nn::os::InitializeFiber(%#llx): no function or stack",
                 (unsigned long long)object);
    KFiber *f = (KFiber *)calloc(1, sizeof *f);
    if (!f)
        rt_fatal("nn::os::InitializeFiber: out of memory");
    f->object = object;
    f->entry = c->x[1];
    f->arg = c->x[2];
    f->stack_top = (c->x[3] + c->x[4]) & ~15ull;
    f->plat = plat_fiber_new(HOST_STACK, fiber_body, f);
    if (!f->plat)
        rt_fatal("nn::os::InitializeFiber: cannot map a fiber stack");
    FiberObject *o = (FiberObject *)(uintptr_t)object;
    o->fiber = f;
    o->magic = FIBER_MAGIC;
}

static void ov_finalize_fiber(Cpu *c)
{
    KFiber *f = fiber_of(c->x[0], "FinalizeFiber");
    if (f == cur)
        rt_fatal("nn::os::FinalizeFiber(%#llx): the fiber is running",
                 (unsigned long long)f->object);
    FiberObject *o = (FiberObject *)(uintptr_t)f->object;
    o->fiber = NULL;
    o->magic = 0;
    plat_fiber_free(f->plat);
    free(f);
}

static void ov_switch_to_fiber(Cpu *c)
{
    switch_to(fiber_cpu("SwitchToFiber"), fiber_of(c->x[0], "SwitchToFiber"));
}

static void ov_get_current_fiber(Cpu *c)
{
    c->x[0] = cur ? cur->object : 0;
}

RT_OVERRIDE_TABLE(kern_fiber_records) = {
    {"_ZN2nn2os15InitializeFiberEPNS0_9FiberTypeEPFS2_PvES3_S3_mi", ov_initialize_fiber, 0},
    {"_ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE", ov_finalize_fiber, 0},
    {"_ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE", ov_switch_to_fiber, 0},
    {"_ZN2nn2os15GetCurrentFiberEv", ov_get_current_fiber, 0},
};
