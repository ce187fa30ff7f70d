// Fibers: stacks of their own between which one thread switches by hand (fiber_switch.S).
//
// Under the address sanitizer every switch is announced before it and confirmed after it, so the
// sanitizer knows which stack is in use; a new fiber then starts in a trampoline that confirms
// its first switch before it calls the fiber's function. Under the thread sanitizer every fiber
// has a sanitizer context of its own, and a switch names the context it goes to, so that the
// sanitizer follows the switched stacks and does not take one thread's fibers for a race.
#include "runtime/platform/platform.h"

#include <stdlib.h>
#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

enum : size_t { FIBER_GUARD = 4096, FIBER_CONTEXT = 88 };

// The control words of a new fiber: every floating-point exception masked, rounding to nearest,
// and double-extended precision for the x87 unit.
static const uint64_t FIBER_X87_CW = 0x37F;
static const uint64_t FIBER_MXCSR = 0x1F80;

typedef struct Fiber {
    PlatFiber pub;
#if defined(__SANITIZE_THREAD__)
    void *tsan; // the thread sanitizer's context of the fiber
#endif
#if defined(__SANITIZE_ADDRESS__)
    PlatFiberFn fn;
    void *arg;
    const void *bottom; // the stack as the sanitizer knows it
    size_t extent;
#endif
} Fiber;

static thread_local Fiber fiber_own;
static thread_local Fiber *fiber_cur;

#if defined(__SANITIZE_ADDRESS__)

// The fiber that switched last on this thread, whose stack the confirmation describes.
static thread_local Fiber *fiber_from;

static void switch_announce(Fiber *from, Fiber *to, void **fake_stack)
{
    fiber_from = from;
    __sanitizer_start_switch_fiber(fake_stack, to->bottom, to->extent);
}

static void switch_confirm(void *fake_stack)
{
    Fiber *from = fiber_from;
    __sanitizer_finish_switch_fiber(fake_stack, &from->bottom, &from->extent);
}

static void fiber_first_run(void *p)
{
    Fiber *f = (Fiber *)p;
    switch_confirm(NULL);
    f->fn(f->arg);
    __builtin_trap();
}

static void fiber_start_with(Fiber *f, uint64_t *ctx, PlatFiberFn fn, void *arg)
{
    f->fn = fn;
    f->arg = arg;
    f->bottom = f->pub.stack;
    f->extent = f->pub.size;
    ctx[4] = (uint64_t)(uintptr_t)f;
    ctx[5] = (uint64_t)(uintptr_t)fiber_first_run;
}

#else

static void switch_announce(Fiber *, Fiber *, void **) {}

static void switch_confirm(void *) {}

static void fiber_start_with(Fiber *, uint64_t *ctx, PlatFiberFn fn, void *arg)
{
    ctx[4] = (uint64_t)(uintptr_t)arg;
    ctx[5] = (uint64_t)(uintptr_t)fn;
}

#endif

#if defined(__SANITIZE_THREAD__)

static void tsan_own(Fiber *f)
{
    f->tsan = __tsan_get_current_fiber();
}

static int tsan_new(Fiber *f)
{
    f->tsan = __tsan_create_fiber(0);
    return f->tsan != NULL;
}

// Inlined into the switch even without optimisation: a function of its own would be entered on
// one fiber and left on the other, and the sanitizer's call stacks of both would lose their
// balance until one of them runs over its end.
__attribute__((always_inline)) static inline void tsan_switch(Fiber *to)
{
    __tsan_switch_to_fiber(to->tsan, 0);
}

static void tsan_free(Fiber *f)
{
    __tsan_destroy_fiber(f->tsan);
}

#else

static void tsan_own(Fiber *) {}

static int tsan_new(Fiber *)
{
    return 1;
}

static void tsan_switch(Fiber *) {}

static void tsan_free(Fiber *) {}

#endif

PlatFiber *plat_fiber_self(void)
{
    fiber_own = Fiber{};
    tsan_own(&fiber_own);
    fiber_cur = &fiber_own;
    return &fiber_own.pub;
}

void plat_fiber_unself(void)
{
    fiber_cur = NULL;
}

// The initial context, from the saved stack pointer upwards: the two control words, r15, r14,
// r13 (the argument), r12 (the function), rbx, rbp, the entry as return address, and two zero
// words that end the stack for unwinders and keep the entry's stack 16-byte aligned.
static void fiber_context_init(Fiber *f, PlatFiberFn fn, void *arg)
{
    uint64_t top = ((uint64_t)(uintptr_t)f->pub.stack + f->pub.size) & ~(uint64_t)15;
    uint64_t *ctx = (uint64_t *)(uintptr_t)(top - FIBER_CONTEXT);
    for (size_t i = 0; i < FIBER_CONTEXT / 8; i++)
        ctx[i] = 0;
    ctx[0] = FIBER_X87_CW;
    ctx[1] = FIBER_MXCSR;
    fiber_start_with(f, ctx, fn, arg);
    ctx[8] = (uint64_t)(uintptr_t)plat_fiber_entry;
    f->pub.sp = (uint64_t)(uintptr_t)ctx;
}

PlatFiber *plat_fiber_new(size_t stack, PlatFiberFn fn, void *arg)
{
    size_t size = (stack + FIBER_GUARD - 1) & ~(FIBER_GUARD - 1);
    if (size < 2 * FIBER_GUARD)
        return NULL;
    Fiber *f = (Fiber *)calloc(1, sizeof *f);
    if (!f)
        return NULL;
    void *mem = mmap(NULL, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) {
        free(f);
        return NULL;
    }
    if (mprotect(mem, FIBER_GUARD, PROT_NONE) != 0 || !tsan_new(f)) {
        munmap(mem, size);
        free(f);
        return NULL;
    }
    f->pub.stack = mem;
    f->pub.size = size;
    fiber_context_init(f, fn, arg);
    return &f->pub;
}

// The current fiber is marked before the switch, so that the resumed side finds itself current.
// A switch to the running fiber is none: its saved stack pointer is stale until it is saved.
void plat_fiber_switch(PlatFiber *to)
{
    Fiber *from = fiber_cur;
    Fiber *next = (Fiber *)to;
    if (next == from)
        return;
    fiber_cur = next;
    void *fake_stack = NULL;
    switch_announce(from, next, &fake_stack);
    tsan_switch(next);
    plat_fiber_swap(&from->pub.sp, next->pub.sp);
    switch_confirm(fake_stack);
}

// A thread's own fiber is no allocation of ours and has nothing to free.
void plat_fiber_free(PlatFiber *f)
{
    if (!f || !f->stack)
        return;
    tsan_free((Fiber *)f);
    munmap(f->stack, f->size);
    free(f);
}
