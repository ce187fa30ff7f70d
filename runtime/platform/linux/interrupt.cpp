// Thread interruption: stopping another thread at whatever instruction it runs, learning where
// it stopped, and letting it go on, optionally somewhere else.
//
// The stopper sends a real-time signal; the handler, on the target's alternate stack, records
// the interrupted instruction and stack pointers and spins until it is told to go on. The state
// word is the handshake: where both sides may move it, they move it with compare-and-swap.
#include "runtime/platform/platform.h"

#include <signal.h>
#include <stdlib.h>
#include <ucontext.h>

#include <immintrin.h>

// How long a stopper waits for the handler's answer.
static const uint64_t INTR_ANSWER_NS = 200000;

static thread_local PlatIntr *intr_me;
static int intr_sig;
static PlatMutex intr_lock;

static int intr_state(PlatIntr *t)
{
    return __atomic_load_n(&t->state, __ATOMIC_ACQUIRE);
}

static bool intr_move(PlatIntr *t, int32_t from, int32_t to)
{
    int32_t expected = from;
    return __atomic_compare_exchange_n(&t->state, &expected, to, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

static void intr_handler(int, siginfo_t *, void *uctx)
{
    PlatIntr *me = intr_me;
    if (!me)
        return;
    greg_t *regs = ((ucontext_t *)uctx)->uc_mcontext.gregs;
    me->rip = (uint64_t)regs[REG_RIP];
    __atomic_store_n(&me->rsp, (uint64_t)regs[REG_RSP], __ATOMIC_RELEASE);
    // A signal that arrives after its stopper gave up finds the state moved back and is ignored.
    if (!intr_move(me, INTR_REQ, INTR_STOPPED))
        return;
    while (intr_state(me) != INTR_GO)
        _mm_pause();
    if (me->to)
        regs[REG_RIP] = (greg_t)me->to;
    __atomic_store_n(&me->state, INTR_IDLE, __ATOMIC_RELEASE);
}

static int intr_install(void)
{
    struct sigaction sa = {};
    sa.sa_sigaction = intr_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGRTMIN + 4, &sa, NULL) != 0)
        return 0;
    __atomic_store_n(&intr_sig, SIGRTMIN + 4, __ATOMIC_RELEASE);
    return 1;
}

PlatIntr *plat_intr_self(void)
{
    if (!__atomic_load_n(&intr_sig, __ATOMIC_ACQUIRE)) {
        plat_mutex_lock(&intr_lock);
        int ok = intr_sig || intr_install();
        plat_mutex_unlock(&intr_lock);
        if (!ok)
            return NULL;
    }
    PlatIntr *t = (PlatIntr *)calloc(1, sizeof *t);
    if (!t)
        return NULL;
    t->pt = pthread_self();
    intr_me = t;
    return t;
}

int plat_intr_stop(PlatIntr *t, uint64_t *rip, uint64_t *rsp)
{
    if (!intr_move(t, INTR_IDLE, INTR_REQ))
        return 0;
    if (pthread_kill(t->pt, __atomic_load_n(&intr_sig, __ATOMIC_ACQUIRE)) != 0) {
        __atomic_store_n(&t->state, INTR_IDLE, __ATOMIC_RELEASE);
        return 0;
    }
    uint64_t start = plat_now_ns();
    while (intr_state(t) != INTR_STOPPED) {
        // Giving up races with the handler's answer; whichever moves the state first wins.
        if (plat_now_ns() - start >= INTR_ANSWER_NS && intr_move(t, INTR_REQ, INTR_IDLE))
            return 0;
        _mm_pause();
    }
    *rsp = __atomic_load_n(&t->rsp, __ATOMIC_ACQUIRE);
    *rip = t->rip;
    return 1;
}

int plat_intr_resume(PlatIntr *t, uint64_t to)
{
    t->to = to;
    __atomic_store_n(&t->state, INTR_GO, __ATOMIC_RELEASE);
    return 1;
}

void plat_intr_free(PlatIntr *t)
{
    if (intr_me == t)
        intr_me = NULL;
    free(t);
}
