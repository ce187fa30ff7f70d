// The kernel probe (--probe-kernel): the host platform's threads, mutexes, condition variables and
// sleeping, then, as the guest main thread, the kernel the way the game uses it: supervisor calls
// on the thread's Cpu record and guest threads that run host functions through the host-function
// window. Guest threads, priorities, the user-mode lock and condition-key protocol, the address
// arbiter, events, cancellation, thread exit and process exit. A failed check prints a line
// beginning "  FAIL: "; every group prints a line that ends in its verdict.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/kern.h"
#include "core/kern_thread.h"
#include "core/ldr.h"
#include "core/mem.h"
#include "core/rt_core.h"
#include "core/rt_stats.h"
#include "core/svc.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/modes.h"
#include "runtime/platform/platform.h"
#include "runtime/probe_check.h"
#include "runtime/ticks.h"

enum : uint32_t {
    SVC_EXIT_PROCESS = 7,
    SVC_CREATE_THREAD = 8,
    SVC_START_THREAD = 9,
    SVC_EXIT_THREAD = 10,
    SVC_SLEEP_THREAD = 11,
    SVC_GET_CURRENT_PROCESSOR_NUMBER = 16,
    SVC_SIGNAL_EVENT = 17,
    SVC_CLEAR_EVENT = 18,
    SVC_CLOSE_HANDLE = 22,
    SVC_RESET_SIGNAL = 23,
    SVC_WAIT_SYNC = 24,
    SVC_CANCEL_SYNC = 25,
    SVC_ARBITRATE_LOCK = 26,
    SVC_ARBITRATE_UNLOCK = 27,
    SVC_WAIT_KEY = 28,
    SVC_SIGNAL_KEY = 29,
    SVC_GET_THREAD_ID = 37,
    SVC_WAIT_FOR_ADDRESS = 52,
    SVC_SIGNAL_TO_ADDRESS = 53,
    SVC_CREATE_EVENT = 69,
};

// Times are in nanoseconds, so JOIN_TIMEOUT is 10000 * 1000000 ns, or 10 s. NO_TIMEOUT and
// DEFAULT_CORE are negative numbers (-1 and -2) widened to 64 bits, because each travels in a
// whole x register.
enum : uint64_t {
    STACK_SIZE = 0x10000,
    MS = 1000000,
    NO_TIMEOUT = ~0ull,
    JOIN_TIMEOUT = 10000 * MS,
    DEFAULT_CORE = (uint64_t)-2,
};

// STATE_POLLS sleeps of 1 ms give a thread at least 5 s to reach a state. SPAWNED_MAX bounds the
// threads that are started but not yet joined; the largest group here, the core workers, needs 8.
enum { DEFAULT_PRIO = 44, STATE_POLLS = 5000, ORDER_MAX = 8, SPAWNED_MAX = 16 };

// Touched only by the thread that runs the checks. The worker functions leave their results in
// shared records instead, and the checking thread judges them. Some groups compare the failure
// count before and after to form their own verdict.
static ProbeTally tally;

// Guest code uses host addresses unchanged, so a pointer to a static or a stack variable can be
// handed to a supervisor call as it is. The variable must outlive the guest's use of it.
static uint64_t guest(const volatile void *p)
{
    return (uint64_t)(uintptr_t)p;
}

// The supervisor call n with up to six arguments; returns x0 (x1 and x2 stay in the record).
static uint32_t svc(Cpu *c, uint32_t n, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0,
                    uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0)
{
    // All six argument registers are written, with 0 for those not given, so nothing left by the
    // previous call slips in as an argument. It also means that x1 and x2 results must be read
    // before the next svc.
    const uint64_t a[6] = {a0, a1, a2, a3, a4, a5};
    memcpy(c->x, a, sizeof a);
    rt_svc(c, n);
    return (uint32_t)c->x[0];
}

static double ms_since(uint64_t start)
{
    return (double)(kern_now_ns() - start) / 1e6;
}

// --- shared words of the guest threads ---------------------------------------------------------

static uint32_t g_lockw, g_keyw;
// The indexes of the waiters in the order they got the lock. Each test sets g_order_n back to 0
// before it spawns its waiters and reads the list after joining them.
static int g_order[ORDER_MAX];
static int g_order_n;
// Signed, because a decrementing wait takes it below zero: from 0 to -1 in arbiter_less.
static int32_t g_arb;
static int exit_calls;
// Starts at a value other than the expected 0, so a hook that never ran cannot pass for an exit
// with code 0.
static unsigned exit_code = 99;

// The fetch-and-add claims a slot, and the callers hold g_lockw meanwhile, so slot order is the
// order of lock ownership. An index past ORDER_MAX is dropped but still counted, which makes
// order_is fail on the count.
static void order_add(int index)
{
    int at = __atomic_fetch_add(&g_order_n, 1, __ATOMIC_ACQ_REL);
    if (at < ORDER_MAX)
        __atomic_store_n(&g_order[at], index, __ATOMIC_RELEASE);
}

// "1 3 4 0 2": the wake order seen, at most 8 entries.
static const char *order_text(char *buf, size_t cap)
{
    int n = __atomic_load_n(&g_order_n, __ATOMIC_ACQUIRE);
    size_t used = 0;
    buf[0] = 0;
    // snprintf returns the length it wanted, which can exceed the space left. The test of used
    // against cap ends the loop before cap - used could wrap round to a huge size.
    for (int i = 0; i < n && i < ORDER_MAX && used < cap; i++)
        used += (size_t)snprintf(buf + used, cap - used, "%s%d", i ? " " : "", g_order[i]);
    return buf;
}

// The count must match exactly, so a missing or an extra wake fails as well as a wrong order. The
// entries are read without atomics, which holds because the callers join the waiters first. n may
// be at most ORDER_MAX.
static int order_is(const int *want, int n)
{
    if (__atomic_load_n(&g_order_n, __ATOMIC_ACQUIRE) != n)
        return 0;
    for (int i = 0; i < n; i++)
        if (g_order[i] != want[i])
            return 0;
    return 1;
}

// --- the probe's guest functions ---------------------------------------------------------------

static struct {
    // Guest addresses of host functions, usable as thread entries, fiber entries or rt_call
    // targets. register_functions fills them before a guest thread starts.
    uint64_t lock_waiter, cv_waiter, cv_order_waiter, arb_waiter, event_waiter, exit_entry,
        exit_nested, tick_worker, core_worker, fiber_fn, fiber_exit_thread, fiber_exit_fn;
    // the kernel's fiber functions
    uint64_t init_fiber, finalize_fiber, switch_fiber, current_fiber;
} fn;

static const char GET_SYSTEM_TICK[] = "_ZN2nn2os13GetSystemTickEv";
// Address of main's PLT stub for nn::os::GetSystemTick, set by probe_kernel once the modules are
// loaded. Calling through it takes the same route as a call from the game's main module.
static uint64_t tick_stub;

// Remembers which guest stack belongs to which thread handle, so that join can free it. A NULL
// stack marks a free slot. The guest main thread alone spawns and joins, so the table needs no
// lock.
static struct {
    void *stack;
    uint32_t handle;
} spawned[SPAWNED_MAX];

// Ends the calling guest thread; every thread entry here finishes through it. A return from the
// supervisor call would let a finished thread run on, so it stops the whole probe.
static void exit_thread(Cpu *c)
{
    svc(c, SVC_EXIT_THREAD);
    rt_fatal("probe-kernel: ExitThread returned");
}

// A started thread running fn(arg) on a 64 KiB stack of guest memory.
static uint32_t spawn(Cpu *c, uint64_t entry, uint64_t arg, int prio)
{
    void *stack = mem_kernel_alloc(STACK_SIZE, 16);
    // The stack grows down, so the thread is given the address just past the block's end. The
    // entry's argument arrives in its x0.
    uint32_t r = svc(c, SVC_CREATE_THREAD, 0, entry, arg, guest(stack) + STACK_SIZE, (uint64_t)prio,
                     DEFAULT_CORE);
    if (r)
        rt_fatal("probe-kernel: CreateThread failed %#llx", (unsigned long long)r);
    // The new handle comes back in x1 and has to be saved here, because the StartThread call below
    // overwrites the argument registers.
    uint32_t h = (uint32_t)c->x[1];
    int slot = 0;
    while (slot < SPAWNED_MAX && spawned[slot].stack)
        slot++;
    if (slot == SPAWNED_MAX)
        rt_fatal("probe-kernel: more than %d threads at once", SPAWNED_MAX);
    spawned[slot] = {stack, h};
    r = svc(c, SVC_START_THREAD, h);
    probe_check(&tally, r == 0, "  FAIL: StartThread %#x", r);
    return h;
}

// Waits for the thread to end, closes its handle and frees its stack. A thread that does not end
// within JOIN_TIMEOUT is fatal: its stack could not be freed while it still runs on it.
static void join(Cpu *c, uint32_t h)
{
    uint32_t hs[1] = {h};
    uint32_t r = svc(c, SVC_WAIT_SYNC, 0, guest(hs), 1, JOIN_TIMEOUT);
    if (r)
        rt_fatal("probe-kernel: thread %#x did not end (wait result %#x)", h, r);
    probe_check(&tally, svc(c, SVC_CLOSE_HANDLE, h) == 0, "  FAIL: CloseHandle(thread %#x)", h);
    for (int i = 0; i < SPAWNED_MAX; i++)
        if (spawned[i].stack && spawned[i].handle == h) {
            mem_kernel_free(spawned[i].stack, STACK_SIZE);
            // An emptied slot can be used by the next spawn, and a later thread that gets the same
            // handle number will not match this old entry.
            spawned[i] = {NULL, 0};
        }
}

// Polls until the thread is in the given state, sleeping 1 ms between looks so that it can run.
// Tests call it after each spawn to be certain that one waiter is queued before the next is
// started, which fixes the registration order. Returns non-zero when the state was reached,
// otherwise records a failure.
static int wait_state(Cpu *c, uint32_t h, int state)
{
    int now = kern_thread_state(h);
    for (int i = 0; i < STATE_POLLS && now != state; i++) {
        svc(c, SVC_SLEEP_THREAD, MS);
        now = kern_thread_state(h);
    }
    return probe_check(&tally, now == state, "  FAIL: thread %#x never reached state %d (now %d)",
                       h, state, now);
}

// The guest side of the kernel lock. The word is 0 when free, otherwise the owner's handle, with
// KERN_LOCK_WAITERS added once somebody queues. A free word is taken with one exchange and no
// supervisor call; otherwise the thread marks the word and waits in the kernel.
static void user_lock(Cpu *c, uint32_t *w, uint32_t tag)
{
    for (;;) {
        uint32_t seen = 0;
        if (__atomic_compare_exchange_n(w, &seen, tag, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return;
        // The waiters bit must be in the word before the thread queues, because the owner's unlock
        // enters the kernel only when the word is more than its bare tag. If the word changed in
        // between, seen is stale and the attempt starts over.
        if (!(seen & KERN_LOCK_WAITERS) &&
            !__atomic_compare_exchange_n(w, &seen, seen | KERN_LOCK_WAITERS, 0, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE))
            continue;
        svc(c, SVC_ARBITRATE_LOCK, seen & ~KERN_LOCK_WAITERS, guest(w), tag);
        // On a handoff the kernel writes the new owner's tag into the word, so finding the own tag
        // there means the lock is held. With any other value the thread tries again from the
        // start.
        if ((__atomic_load_n(w, __ATOMIC_ACQUIRE) & ~KERN_LOCK_WAITERS) == tag)
            return;
    }
}

// A word equal to the bare tag has no waiters and simply becomes 0. When the waiters bit is set
// the exchange fails and the kernel chooses the next owner. The caller must hold the lock under
// this tag.
static void user_unlock(Cpu *c, uint32_t *w, uint32_t tag)
{
    uint32_t seen = tag;
    if (!__atomic_compare_exchange_n(w, &seen, 0, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        svc(c, SVC_ARBITRATE_UNLOCK, guest(w));
}

static void lock_waiter(Cpu *c)
{
    // The argument is read first, because the supervisor calls inside user_lock reuse x0.
    int index = (int)c->x[0];
    uint32_t me = kern_cur_handle();
    user_lock(c, &g_lockw, me);
    order_add(index);
    user_unlock(c, &g_lockw, me);
    exit_thread(c);
}

// What a condition variable waiter found on its return: the wait's result, and whether the lock
// word already named it as the owner.
typedef struct CvSeen {
    uint32_t result;
    int held;
} CvSeen;

static CvSeen cv_seen[3];

static void cv_waiter(Cpu *c)
{
    int index = (int)c->x[0];
    uint32_t me = kern_cur_handle();
    user_lock(c, &g_lockw, me);
    // WaitProcessWideKey releases the lock and waits on the key as one call, and success has to
    // bring the waiter back as the lock's owner. That is why the code goes on to order_add and
    // user_unlock without a user_lock of its own.
    uint32_t r = svc(c, SVC_WAIT_KEY, guest(&g_lockw), guest(&g_keyw), me, NO_TIMEOUT);
    cv_seen[index].result = r;
    cv_seen[index].held = (__atomic_load_n(&g_lockw, __ATOMIC_ACQUIRE) & ~KERN_LOCK_WAITERS) == me;
    order_add(index);
    user_unlock(c, &g_lockw, me);
    exit_thread(c);
}

// The key value the signaller read: 0 or 1, or -1 when it never got the lock and so read nothing.
static int cv_seen_key = -1;
static uint32_t cv_order_result;

// Plays a signaller that runs between the waiter's release of the lock and its wait.
static void cv_signaller(void)
{
    uint32_t free_word = 0;
    // Taking the lock succeeds only if the waiter has already released it, which proves that the
    // hook runs in the gap under test. 0x7777 is just a non-zero owner tag for that short moment.
    if (__atomic_compare_exchange_n(&g_lockw, &free_word, 0x7777, 0, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&cv_seen_key, (int)__atomic_load_n(&g_keyw, __ATOMIC_ACQUIRE),
                         __ATOMIC_RELEASE);
        __atomic_store_n(&g_lockw, 0, __ATOMIC_RELEASE);
    }
    // Removes itself, so it plays the signaller once and later waits on a key run undisturbed.
    kern_test_cv_hook = NULL;
}

// Waits 200 ms at most, so that a lost wakeup shows up as a timeout result instead of a hang. The
// lock is released only after a successful wait, since only that result hands it back to the
// thread.
static void cv_order_waiter(Cpu *c)
{
    uint32_t me = kern_cur_handle();
    user_lock(c, &g_lockw, me);
    uint32_t r = svc(c, SVC_WAIT_KEY, guest(&g_lockw), guest(&g_keyw), me, 200 * MS);
    __atomic_store_n(&cv_order_result, r, __ATOMIC_RELEASE);
    if (r == 0)
        user_unlock(c, &g_lockw, me);
    exit_thread(c);
}

// One wait on g_arb, handed to a thread by address. It lives in the spawning test's frame, so that
// test must join the thread before it returns. Tests preset the result to 0xFFFFFFFF, which tells
// a wait that never finished from a success of 0.
typedef struct ArbJob {
    uint32_t type;
    int32_t value;
    uint64_t timeout;
    uint32_t result;
} ArbJob;

static void arb_waiter(Cpu *c)
{
    ArbJob *job = (ArbJob *)(uintptr_t)c->x[0];
    uint32_t r =
        svc(c, SVC_WAIT_FOR_ADDRESS, guest(&g_arb), job->type, (uint64_t)job->value, job->timeout);
    __atomic_store_n(&job->result, r, __ATOMIC_RELEASE);
    exit_thread(c);
}

// One wait on an event. With hold set, the thread sleeps in short steps until go becomes non-zero
// and only then waits, which lets the test act on the thread before its wait begins. The index is
// the position of the signalled handle.
typedef struct EventJob {
    uint32_t handle;
    uint32_t result;
    int32_t index;
    uint64_t timeout;
    int hold;
    int go;
} EventJob;

static void event_waiter(Cpu *c)
{
    EventJob *job = (EventJob *)(uintptr_t)c->x[0];
    while (job->hold && !__atomic_load_n(&job->go, __ATOMIC_ACQUIRE))
        svc(c, SVC_SLEEP_THREAD, MS);
    uint32_t r = svc(c, SVC_WAIT_SYNC, 0, guest(&job->handle), 1, job->timeout);
    job->index = (int32_t)c->x[1];
    __atomic_store_n(&job->result, r, __ATOMIC_RELEASE);
    exit_thread(c);
}

// How far the exiting thread got: stage 1 in the entry, 2 in the innermost call, with depth
// counting the nested calls. A non-zero after means that code behind the exit still ran: 1 in the
// entry, 2 in a nested call.
typedef struct ExitRecord {
    int stage;
    int depth;
    int after;
} ExitRecord;

// Calls itself through the guest until depth is 3: the first and second entries nest further, the
// third exits the thread. ExitThread then has to drop all three calls and exit_entry beneath them,
// without running the lines after rt_call.
static void exit_nested(Cpu *c)
{
    ExitRecord *rec = (ExitRecord *)(uintptr_t)c->x[0];
    if (++rec->depth < 3) {
        rt_call(c, fn.exit_nested, 1, guest(rec));
        rec->after = 2;
        return;
    }
    rec->stage = 2;
    exit_thread(c);
}

static void exit_entry(Cpu *c)
{
    ExitRecord *rec = (ExitRecord *)(uintptr_t)c->x[0];
    rec->stage = 1;
    rt_call(c, fn.exit_nested, 1, guest(rec));
    rec->after = 1;
    exit_thread(c);
}

enum { CORE_WORKERS = 8, CORE_ROUNDS = 300, CORE_SPIN_NS = 20000 };

// Which worker is using each core number, stored as its index plus 1, because 0 stands for a free
// core.
static int g_core_use[KERN_CORES];
// g_running counts the workers inside the measured stretch at this moment and g_run_max is its
// highest value. g_core_clash counts rounds in which a worker found its core number out of range
// or already claimed.
static int g_core_clash, g_running, g_run_max;

// Runs for ns by the kernel clock, and at most 1 ms by the host's, so that a clock that stands
// still (a test clock) cannot hold the probe.
static void spin(uint64_t ns)
{
    uint64_t start = kern_now_ns(), host = plat_now_ns();
    while (kern_now_ns() - start < ns && plat_now_ns() - host < MS) {
    }
}

// Each round claims the slot of the core number the kernel reports, stays busy for 20 us and lets
// go. If two threads were told the same core at once, the second claim would fail and count as a
// clash.
static void core_worker(Cpu *c)
{
    int me = (int)c->x[0] + 1;
    for (int round = 0; round < CORE_ROUNDS; round++) {
        uint32_t core = svc(c, SVC_GET_CURRENT_PROCESSOR_NUMBER);
        int free_core = 0;
        int claimed =
            core < KERN_CORES && __atomic_compare_exchange_n(&g_core_use[core], &free_core, me, 0,
                                                             __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
        if (!claimed)
            __atomic_fetch_add(&g_core_clash, 1, __ATOMIC_RELAXED);
        int running = __atomic_add_fetch(&g_running, 1, __ATOMIC_ACQ_REL);
        int seen = __atomic_load_n(&g_run_max, __ATOMIC_RELAXED);
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends when
        // this thread has stored its count or another has stored one at least as high.
        while (running > seen && !__atomic_compare_exchange_n(&g_run_max, &seen, running, 0,
                                                              __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        }
        spin(CORE_SPIN_NS);
        // The count and the slot are given back before the sleep, because a sleeping thread lets
        // another run on its core, and that one would otherwise see a false clash.
        __atomic_sub_fetch(&g_running, 1, __ATOMIC_ACQ_REL);
        if (claimed)
            __atomic_store_n(&g_core_use[core], 0, __ATOMIC_RELEASE);
        // Seven rounds in eight end with a zero-length sleep; rounds 7, 15, 23 and so on sleep for
        // 50 us, so the workers do not stay in step on the same cores.
        svc(c, SVC_SLEEP_THREAD, round % 8 == 7 ? 50000 : 0);
    }
    exit_thread(c);
}

enum { TICK_THREADS = 4, TICK_CALLS = 1000 };

typedef struct TickRun {
    uint64_t first, last;
    long bad; // values that are 0 or below the one before
} TickRun;

static TickRun tick_runs[TICK_THREADS];

// Each thread writes only its own entry of tick_runs, so no atomics are needed; the main thread
// reads them after the joins. Two equal ticks in a row are accepted, a zero or a step backwards is
// counted as bad.
static void tick_worker(Cpu *c)
{
    TickRun *run = &tick_runs[c->x[0]];
    uint64_t prev = 0;
    for (int i = 0; i < TICK_CALLS; i++) {
        uint64_t t = rt_call(c, tick_stub, 0);
        if (!t || t < prev)
            run->bad++;
        if (!i)
            run->first = t;
        prev = run->last = t;
    }
    exit_thread(c);
}

// --- fibers ------------------------------------------------------------------------------------

static const char INITIALIZE_FIBER[] =
    "_ZN2nn2os15InitializeFiberEPNS0_9FiberTypeEPFS2_PvES3_S3_mi";
static const char FINALIZE_FIBER[] = "_ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE";
static const char SWITCH_TO_FIBER[] = "_ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE";
static const char GET_CURRENT_FIBER[] = "_ZN2nn2os15GetCurrentFiberEv";

enum { FIBER_OBJECT = 256, FIBER_SWITCHES = 10000 };

// The kernel's function of a game name, registered under it as the loader would.
static uint64_t kernel_function(const char *name)
{
    // Asks for the host implementation of the mangled name and returns the guest address it is
    // registered at. A missing one is fatal, as the fiber tests cannot run without it.
    GuestFn f = hostfn_override(name);
    if (!f)
        rt_fatal("probe-kernel: the kernel has no %s", name);
    return hostfn_register(name, f);
}

// The fiber objects of this fiber and its partner, as guest addresses: self is what the
// current-fiber call must return, other is where the next switch goes.
typedef struct FiberArg {
    uint64_t self, other;
    int index; // 1 or 2
} FiberArg;

// Plain variables are enough, as both fibers run in turns on the one guest thread. g_runs is
// indexed by fiber number, so entry 0 stays unused.
static int g_switches, g_runs[3], g_last_fiber;
static long g_fiber_turns, g_fiber_bad;

// Makes a fiber that will run entry(arg) and returns the address of its object. Here the stack is
// passed as its lowest address and its size, unlike in spawn, which passes the top.
static uint64_t fiber_new(Cpu *c, uint64_t entry, uint64_t arg)
{
    void *object = mem_kernel_alloc(FIBER_OBJECT, 16);
    void *stack = mem_kernel_alloc(STACK_SIZE, 16);
    rt_call(c, fn.init_fiber, 6, guest(object), entry, arg, guest(stack), STACK_SIZE, (uint64_t)0);
    return guest(object);
}

static void fiber_free(Cpu *c, uint64_t object)
{
    rt_call(c, fn.finalize_fiber, 1, object);
}

// Loads x19..x28 and v8..v15 with values of seed; 1 when they already hold them.
static int regs_fill(Cpu *c, uint64_t seed, int check_only)
{
    // Each register gets its own value, so a swapped register shows as well as a lost one. With
    // seed 1, x19 to x28 hold 100 to 109, and v8 holds 2 in its upper half and 8 in its lower. The
    // upper half proves that the full 128 bits survive.
    int same = 1;
    for (int i = 0; i < 10; i++) {
        uint64_t want = seed * 100 + (uint64_t)i;
        same &= c->x[19 + i] == want;
        if (!check_only)
            c->x[19 + i] = want;
    }
    for (int i = 0; i < 8; i++) {
        unsigned __int128 want = ((unsigned __int128)(seed + 1) << 64) | (uint64_t)(i + 8);
        same &= c->v[8 + i] == want;
        if (!check_only)
            c->v[8 + i] = want;
    }
    return same;
}

static void fiber_fn(Cpu *c)
{
    const FiberArg *a = (const FiberArg *)(uintptr_t)c->x[0];
    int other = 3 - a->index;
    // Fiber 1 makes switches 0, 2, ... 9998 and fiber 2 makes 1, 3, ... 9999, which is 5000 each.
    // After the last one fiber 1 resumes, finds the limit reached and returns, while fiber 2 stays
    // suspended inside its final switch.
    while (g_switches < FIBER_SWITCHES) {
        g_runs[a->index]++;
        // Multiplying by 4 leaves room for the index, so each turn has its own seed: 1 for fiber 1
        // at switch 0, 6 for fiber 2 at switch 1, 9 for fiber 1 at switch 2. Values left from an
        // earlier turn therefore do not match.
        uint64_t seed = (uint64_t)g_switches * 4 + (uint64_t)a->index;
        regs_fill(c, seed, 0);
        uint64_t sp = c->sp, tpidr = c->tpidr, tpidrro = c->tpidrro;
        // Set just before switching away. When this fiber resumes, the variable must name the
        // partner; if it does not, the partner had no turn in between and the switch counts as out
        // of turn.
        g_last_fiber = a->index;
        g_switches++;
        rt_call(c, fn.switch_fiber, 1, a->other);
        if (g_last_fiber != other)
            g_fiber_turns++;
        // After the switch the fiber must find its own registers, stack pointer and thread
        // pointers again, and the kernel must name it as the current fiber.
        int same = regs_fill(c, seed, 1) && c->sp == sp && c->tpidr == tpidr &&
                   c->tpidrro == tpidrro && rt_call(c, fn.current_fiber, 0) == a->self;
        if (!same)
            g_fiber_bad++;
    }
    c->x[0] = 0; // no next fiber: back to the thread
}

static void test_fibers(Cpu *c)
{
    static FiberArg args[2];
    g_switches = g_runs[1] = g_runs[2] = g_last_fiber = 0;
    g_fiber_turns = g_fiber_bad = 0;
    uint64_t f1 = fiber_new(c, fn.fiber_fn, guest(&args[0]));
    uint64_t f2 = fiber_new(c, fn.fiber_fn, guest(&args[1]));
    // The arguments can be filled in only now, since each needs both object addresses. That is
    // early enough, because a new fiber does not run before the first switch to it.
    args[0] = {f1, f2, 1};
    args[1] = {f2, f1, 2};
    regs_fill(c, 1, 0);
    uint64_t sp = c->sp, tpidr = c->tpidr;
    uint64_t start = kern_now_ns();
    // Returns when fiber 1's function ends with 0 in x0. The thread's own registers, filled with
    // seed 1 above, must then be back, and the current fiber must be 0, as on a plain thread.
    rt_call(c, fn.switch_fiber, 1, f1);
    double took = ms_since(start);
    int preserved = regs_fill(c, 1, 1) && c->sp == sp && c->tpidr == tpidr &&
                    rt_call(c, fn.current_fiber, 0) == 0;
    fiber_free(c, f1);
    fiber_free(c, f2);
    int ok = g_switches == FIBER_SWITCHES && g_runs[1] == FIBER_SWITCHES / 2 &&
             g_runs[2] == FIBER_SWITCHES / 2 && !g_fiber_turns && !g_fiber_bad && preserved;
    printf("fibers: %d switches (fiber 1 %d, fiber 2 %d, %ld out of turn) in %.1f ms (%.3f us "
           "each), %ld register mismatches, thread context %s: %s\n",
           g_switches, g_runs[1], g_runs[2], g_fiber_turns, took,
           g_switches ? took * 1000 / g_switches : 0.0, g_fiber_bad,
           preserved ? "preserved" : "CHANGED", ok ? "ok" : "FAIL");
    probe_check(&tally, ok, "  FAIL: fiber ping-pong");
}

// The fiber is recorded here so that the main thread can finalize it after the exiting thread is
// gone. Stage becomes 3 once the fiber has run.
typedef struct FiberExit {
    uint64_t fiber;
    int stage;
    int after; // 5 after the switch, 4 after ExitThread
} FiberExit;

static void fiber_exit_fn(Cpu *c)
{
    FiberExit *rec = (FiberExit *)(uintptr_t)c->x[0];
    rec->stage = 3;
    svc(c, SVC_EXIT_THREAD);
    rec->after = 4;
    c->x[0] = 0;
}

// Switches to a fiber that calls ExitThread. The exit must end the whole thread and not just the
// fiber, so neither the line after the switch nor the one after ExitThread may run.
static void fiber_exit_thread(Cpu *c)
{
    FiberExit *rec = (FiberExit *)(uintptr_t)c->x[0];
    rec->fiber = fiber_new(c, fn.fiber_exit_fn, guest(rec));
    rt_call(c, fn.switch_fiber, 1, rec->fiber);
    rec->after = 5;
    exit_thread(c);
}

static void register_functions(void)
{
    fn.lock_waiter = hostfn_register("probe-kernel lock waiter", lock_waiter);
    fn.cv_waiter = hostfn_register("probe-kernel condvar waiter", cv_waiter);
    fn.cv_order_waiter = hostfn_register("probe-kernel condvar order waiter", cv_order_waiter);
    fn.arb_waiter = hostfn_register("probe-kernel arbiter waiter", arb_waiter);
    fn.event_waiter = hostfn_register("probe-kernel event waiter", event_waiter);
    fn.exit_entry = hostfn_register("probe-kernel exit entry", exit_entry);
    fn.exit_nested = hostfn_register("probe-kernel exit nested", exit_nested);
    fn.core_worker = hostfn_register("probe-kernel core worker", core_worker);
    fn.fiber_fn = hostfn_register("probe-kernel fiber", fiber_fn);
    fn.fiber_exit_thread = hostfn_register("probe-kernel fiber exit thread", fiber_exit_thread);
    fn.fiber_exit_fn = hostfn_register("probe-kernel fiber exit", fiber_exit_fn);
    fn.tick_worker = hostfn_register("probe-kernel tick worker", tick_worker);
    fn.init_fiber = kernel_function(INITIALIZE_FIBER);
    fn.finalize_fiber = kernel_function(FINALIZE_FIBER);
    fn.switch_fiber = kernel_function(SWITCH_TO_FIBER);
    fn.current_fiber = kernel_function(GET_CURRENT_FIBER);
}

// --- the guest main thread's checks ------------------------------------------------------------

static void test_main_thread(Cpu *c)
{
    uint32_t h;
    Cpu *main_cpu = kern_main_thread(&h);
    uint64_t base, size, slot;
    kern_main_stack(&base, &size);
    // The pointer stored at offset 0x1F8 of the thread-local region is expected to lead to the
    // block right behind it, at offset 0x200.
    memcpy(&slot, (const void *)(uintptr_t)(c->tpidrro + 0x1F8), sizeof slot);
    printf("main thread %#x: prio 44 core 0, guest stack %#llx+%#llx, sp %#llx, TLR %#llx (+0x1F8 "
           "-> %#llx)\n",
           h, (unsigned long long)base, (unsigned long long)size, (unsigned long long)c->sp,
           (unsigned long long)c->tpidrro, (unsigned long long)slot);
    // The stack pointer must still be at the very top of the stack, base + size, as no guest frame
    // has been pushed yet.
    probe_check(&tally, main_cpu == c && base + size == c->sp && slot == c->tpidrro + 0x200,
                "  FAIL: main thread set-up");
    // The handle goes in x1, hence the 0 before it, and the thread id comes back in x1 as well.
    uint32_t r = svc(c, SVC_GET_THREAD_ID, 0, KERN_CURRENT_THREAD);
    probe_check(&tally, r == 0 && c->x[1] == 0x51, "  FAIL: GetThreadId(current) %#llx",
                (unsigned long long)c->x[1]);
}

static void test_lock(Cpu *c)
{
    // A lower number is a higher priority, and equal priorities go in the order of registration.
    // So the two threads of priority 30 (1 and 3) come first, then the one of 35 (4), then the two
    // of 40 (0 and 2).
    static const int prio[5] = {40, 30, 40, 30, 35}, want[5] = {1, 3, 4, 0, 2};
    uint32_t me = kern_cur_handle(), hs[5];
    // The main thread takes the lock by writing its handle directly, as nobody competes yet. It
    // keeps the lock until all five waiters are queued; its single unlock then starts a chain in
    // which each waiter hands over to the next.
    g_lockw = me;
    g_order_n = 0;
    for (int i = 0; i < 5; i++) {
        hs[i] = spawn(c, fn.lock_waiter, (uint64_t)i, prio[i]);
        wait_state(c, hs[i], KERN_STATE_LOCK);
    }
    uint32_t w = __atomic_load_n(&g_lockw, __ATOMIC_ACQUIRE);
    probe_check(&tally, w == (me | KERN_LOCK_WAITERS), "  FAIL: lock word %#x with 5 waiters", w);
    user_unlock(c, &g_lockw, me);
    for (int i = 0; i < 5; i++)
        join(c, hs[i]);
    char seen[64];
    int ok = order_is(want, 5);
    printf(
        "lock handoff: priorities 40 30 40 30 35 registered in order, woken %s (expected 1 3 4 0 "
        "2): %s\n",
        order_text(seen, sizeof seen), ok ? "ok" : "FAIL");
    probe_check(&tally, ok, "  FAIL: lock handoff order");
    w = __atomic_load_n(&g_lockw, __ATOMIC_ACQUIRE);
    probe_check(&tally, w == 0, "  FAIL: lock word %#x after the last unlock", w);
}

static void test_cv_wake_order(Cpu *c)
{
    // By priority 35, 40, 45 the wake order is thread 1, 2, 0, which differs from the registration
    // order 0, 1, 2, so a plain queue would not pass.
    static const int prio[3] = {45, 35, 40}, want[3] = {1, 2, 0};
    uint32_t hs[3];
    g_lockw = g_keyw = 0;
    g_order_n = 0;
    memset(cv_seen, 0, sizeof cv_seen);
    for (int i = 0; i < 3; i++) {
        hs[i] = spawn(c, fn.cv_waiter, (uint64_t)i, prio[i]);
        wait_state(c, hs[i], KERN_STATE_KEY);
    }
    // The key word is 1 while there are waiters, however many, and must be back at 0 after the
    // last one is woken. A signaller can thus tell from the word alone whether a call is needed.
    uint32_t key = __atomic_load_n(&g_keyw, __ATOMIC_ACQUIRE);
    probe_check(&tally, key == 1, "  FAIL: condvar key %u with 3 waiters", key);
    for (int i = 0; i < 3; i++)
        probe_check(&tally, svc(c, SVC_SIGNAL_KEY, guest(&g_keyw), 1) == 0,
                    "  FAIL: SignalProcessWideKey");
    for (int i = 0; i < 3; i++)
        join(c, hs[i]);
    int ok = order_is(want, 3);
    for (int i = 0; i < 3; i++)
        ok = ok && cv_seen[i].result == 0 && cv_seen[i].held;
    char seen[64];
    printf("condvar wake order: priorities 45 35 40, signalled one at a time, woken %s holding the "
           "lock (expected 1 2 0): %s\n",
           order_text(seen, sizeof seen), ok ? "ok" : "FAIL");
    probe_check(&tally, ok, "  FAIL: condvar wake order");
    key = __atomic_load_n(&g_keyw, __ATOMIC_ACQUIRE);
    uint32_t w = __atomic_load_n(&g_lockw, __ATOMIC_ACQUIRE);
    probe_check(&tally, key == 0 && w == 0, "  FAIL: key %u lock %#x after the last waiter", key,
                w);
}

// Runs one wait with a signaller placed in the gap between lock release and wait. With old_order 0
// the key must already read 1 there; with 1 the kernel uses the reversed order, and the wakeup
// must get lost.
static void cv_order_case(Cpu *c, int old_order)
{
    kern_test_cv_old_order = old_order;
    kern_test_cv_hook = cv_signaller;
    g_lockw = g_keyw = 0;
    __atomic_store_n(&cv_seen_key, -1, __ATOMIC_RELEASE);
    uint32_t h = spawn(c, fn.cv_order_waiter, 0, DEFAULT_PRIO);
    int state = kern_thread_state(h);
    // Does its own polling instead of using wait_state, because the waiter may already have timed
    // out and ended, which is a legitimate outcome here and not a failure.
    for (int i = 0; i < STATE_POLLS && state != KERN_STATE_KEY && state != KERN_STATE_ENDED; i++) {
        svc(c, SVC_SLEEP_THREAD, MS);
        state = kern_thread_state(h);
    }
    int seen = __atomic_load_n(&cv_seen_key, __ATOMIC_ACQUIRE);
    // Behaves like a real signaller, which skips the supervisor call when the key reads 0. In the
    // reversed order this is the step that loses the wakeup: no signal is sent and the wait runs
    // into its 200 ms timeout.
    if (seen != 0)
        svc(c, SVC_SIGNAL_KEY, guest(&g_keyw), 1);
    join(c, h);
    kern_test_cv_hook = NULL;
    kern_test_cv_old_order = 0;
    uint32_t r = __atomic_load_n(&cv_order_result, __ATOMIC_ACQUIRE);
    if (!old_order) {
        int ok = seen == 1 && r == 0;
        printf("condvar key order: key set before the lock release; a signaller between release "
               "and wait saw key %d, waiter result %#x: %s\n",
               seen, r, ok ? "ok" : "FAIL");
        probe_check(&tally, ok, "  FAIL: condvar key order");
        return;
    }
    // Here the lost wakeup is the passing result. It shows that the check above can detect the
    // wrong order at all.
    int lost = seen == 0 && r == KERN_TIMED_OUT;
    printf("condvar key order, negative control (the old order, release then set the key): "
           "signaller saw key %d, waiter result %#x: %s\n",
           seen, r, lost ? "lost wakeup, fails as expected" : "FAIL (the control did not fail)");
    probe_check(&tally, lost, "  FAIL: the old-order negative control did not lose the wakeup");
}

static void test_cv_key_order(Cpu *c)
{
    cv_order_case(c, 0);
    cv_order_case(c, 1);
}

// A negative value is sign-extended to 64 bits, so its low 32 bits still hold the same number.
static uint32_t arb_wait(Cpu *c, uint32_t type, int32_t value, uint64_t timeout)
{
    return svc(c, SVC_WAIT_FOR_ADDRESS, guest(&g_arb), type, (uint64_t)value, timeout);
}

static uint32_t arb_signal(Cpu *c, uint32_t type, int32_t value, int32_t count)
{
    return svc(c, SVC_SIGNAL_TO_ADDRESS, guest(&g_arb), type, (uint64_t)value, (uint64_t)count);
}

static int32_t arb_word(void)
{
    return __atomic_load_n(&g_arb, __ATOMIC_ACQUIRE);
}

// Returns after the waiter is parked on the address, so a signal sent next finds it there.
static uint32_t arb_spawn(Cpu *c, ArbJob *job)
{
    uint32_t h = spawn(c, fn.arb_waiter, guest(job), DEFAULT_PRIO);
    wait_state(c, h, KERN_STATE_ADDRESS);
    return h;
}

static uint32_t job_result(const ArbJob *job)
{
    return __atomic_load_n(&job->result, __ATOMIC_ACQUIRE);
}

// Wait types 0 and 1 with the wake and increment signals (rows 1 to 6).
static void arbiter_less(Cpu *c)
{
    // Type 0 waits only while the word is less than the value. 0 is not less than 0, so the first
    // call must be refused at once despite its endless timeout; 0 is less than 1, so the second
    // would wait and reports the timeout of 0.
    g_arb = 0;
    probe_check(&tally, arb_wait(c, 0, 0, NO_TIMEOUT) == KERN_INVALID_STATE,
                "  FAIL: wait type 0 with value not less");
    probe_check(&tally, arb_wait(c, 0, 1, 0) == KERN_TIMED_OUT,
                "  FAIL: wait type 0 with timeout 0");
    ArbJob less = {0, 1, NO_TIMEOUT, 0xFFFFFFFF};
    uint32_t h = arb_spawn(c, &less);
    probe_check(&tally, arb_signal(c, 0, 0, 1) == 0, "  FAIL: signal type 0");
    join(c, h);
    probe_check(&tally, job_result(&less) == 0, "  FAIL: wait type 0 woken by signal type 0: %#x",
                job_result(&less));

    // Type 1 waits under the same condition but first lowers the word, here from 0 to -1. A signal
    // naming 0 must then be refused and leave both word and waiter alone; one naming -1 raises the
    // word to 0 and wakes the waiter.
    ArbJob dec = {1, 1, NO_TIMEOUT, 0xFFFFFFFF};
    h = arb_spawn(c, &dec);
    probe_check(&tally, arb_word() == -1, "  FAIL: wait type 1 did not decrement (%d)", arb_word());
    uint32_t r = arb_signal(c, 1, 0, 1);
    probe_check(&tally,
                r == KERN_INVALID_STATE && arb_word() == -1 &&
                    kern_thread_state(h) == KERN_STATE_ADDRESS,
                "  FAIL: signal type 1 with a different value");
    r = arb_signal(c, 1, -1, 1);
    probe_check(&tally, r == 0 && arb_word() == 0, "  FAIL: signal type 1 did not increment (%d)",
                arb_word());
    join(c, h);
    probe_check(&tally, job_result(&dec) == 0, "  FAIL: wait type 1 woken by signal type 1: %#x",
                job_result(&dec));
}

// Wait type 2 with the modify-by-waiters signal (rows 7 to 14).
static void arbiter_equal(Cpu *c)
{
    g_arb = 5;
    probe_check(&tally, arb_wait(c, 2, 6, NO_TIMEOUT) == KERN_INVALID_STATE,
                "  FAIL: wait type 2 with a different value");
    ArbJob a = {2, 5, NO_TIMEOUT, 0xFFFFFFFF}, b = a, cj = {2, 6, NO_TIMEOUT, 0xFFFFFFFF};
    uint32_t ha = arb_spawn(c, &a), hb = arb_spawn(c, &b);
    // Signal type 2 changes the word according to the waiters. With two waiting and one to wake,
    // some remain and 5 stays 5. The next signal wakes the last one and the word drops to 4.
    uint32_t r = arb_signal(c, 2, 5, 1);
    probe_check(&tally, r == 0 && arb_word() == 5,
                "  FAIL: signal type 2, 2 waiters, count 1: value %d (want 5)", arb_word());
    int a_ended = wait_state(c, ha, KERN_STATE_ENDED);
    probe_check(&tally, a_ended && kern_thread_state(hb) == KERN_STATE_ADDRESS,
                "  FAIL: signal type 2 woke more than one, or not the first");
    r = arb_signal(c, 2, 5, 1);
    probe_check(&tally, r == 0 && arb_word() == 4,
                "  FAIL: signal type 2, 1 waiter, count 1: value %d (want 4)", arb_word());
    join(c, ha);
    join(c, hb);
    // With nobody waiting the word goes up by one, from 4 to 5 and then from 5 to 6, the second
    // time with a count of 0.
    arb_signal(c, 2, 4, 1);
    probe_check(&tally, arb_word() == 5, "  FAIL: signal type 2, no waiter: value %d (want 5)",
                arb_word());
    arb_signal(c, 2, 5, 0);
    probe_check(&tally, arb_word() == 6,
                "  FAIL: signal type 2, no waiter, count 0: value %d (want 6)", arb_word());
    uint32_t hc = arb_spawn(c, &cj);
    // A count of -1 covers every waiter, so none remains and the word goes from 6 to 5.
    // test_arbiter relies on this final 5.
    arb_signal(c, 2, 6, -1);
    probe_check(&tally, arb_word() == 5,
                "  FAIL: signal type 2, 1 waiter, count -1: value %d (want 5)", arb_word());
    join(c, hc);
    probe_check(&tally, job_result(&a) == 0 && job_result(&b) == 0 && job_result(&cj) == 0,
                "  FAIL: wait type 2 results %#x %#x %#x", job_result(&a), job_result(&b),
                job_result(&cj));
    probe_check(&tally, arb_signal(c, 2, 7, 1) == KERN_INVALID_STATE,
                "  FAIL: signal type 2 with a different value");
}

static void test_arbiter(Cpu *c)
{
    uint32_t before = tally.failures;
    arbiter_less(c);
    arbiter_equal(c);
    uint64_t start = kern_now_ns();
    // arbiter_equal leaves 5 in the word, so this wait for 5 really blocks and can end only by its
    // timeout.
    uint32_t r = arb_wait(c, 2, 5, 5 * MS);
    double took = ms_since(start);
    probe_check(&tally, r == KERN_TIMED_OUT && took >= 5.0,
                "  FAIL: wait type 2 with a 5 ms timeout: %#x after %.2f ms", r, took);
    probe_check(&tally,
                arb_wait(c, 3, 0, 0) == KERN_INVALID_ENUM &&
                    arb_signal(c, 3, 0, 0) == KERN_INVALID_ENUM,
                "  FAIL: type 3");
    printf("address arbiter: wait types 0-2 (less, decrement-less, equal), signal types 0-2 (wake, "
           "increment, modify by waiters), 5 ms timeout after %.2f ms: %s\n",
           took, tally.failures == before ? "ok" : "FAIL");
}

static uint32_t wait_one(Cpu *c, uint32_t h, uint64_t timeout)
{
    uint32_t hs[1] = {h};
    return svc(c, SVC_WAIT_SYNC, 0, guest(hs), 1, timeout);
}

// Pass 0 for a job with hold set: that thread sleeps until go is set and would not reach the
// waiting state in the meantime.
static uint32_t event_spawn(Cpu *c, EventJob *job, int wait_for_it)
{
    uint32_t h = spawn(c, fn.event_waiter, guest(job), DEFAULT_PRIO);
    if (wait_for_it)
        wait_state(c, h, KERN_STATE_SYNC);
    return h;
}

// Waiters woken by a signal, by a cancel while they wait and by a cancel that came first (rows
// 4, 10 and 11).
static void events_waiters(Cpu *c, uint32_t w, uint32_t r)
{
    EventJob woken = {r, 0xFFFFFFFF, -1, NO_TIMEOUT, 0, 0};
    uint32_t h = event_spawn(c, &woken, 1);
    probe_check(&tally, svc(c, SVC_SIGNAL_EVENT, w) == 0, "  FAIL: SignalEvent");
    join(c, h);
    probe_check(&tally, woken.result == 0 && woken.index == 0,
                "  FAIL: waiter woken by SignalEvent: %#x index %u", woken.result,
                (unsigned)woken.index);
    // Takes the signal away again, so that the next waiter blocks instead of returning at once.
    svc(c, SVC_CLEAR_EVENT, r);

    EventJob cancelled = {r, 0xFFFFFFFF, -1, NO_TIMEOUT, 0, 0};
    h = event_spawn(c, &cancelled, 1);
    probe_check(&tally, svc(c, SVC_CANCEL_SYNC, h) == 0, "  FAIL: CancelSynchronization");
    join(c, h);
    probe_check(&tally, cancelled.result == KERN_CANCELLED, "  FAIL: cancelled wait: %#x",
                cancelled.result);

    // The cancel arrives while the thread is still in its sleep loop. The kernel has to remember
    // it, and the first wait after go must then return as cancelled.
    EventJob early = {r, 0xFFFFFFFF, -1, NO_TIMEOUT, 1, 0};
    h = event_spawn(c, &early, 0);
    probe_check(&tally, svc(c, SVC_CANCEL_SYNC, h) == 0,
                "  FAIL: CancelSynchronization before the wait");
    __atomic_store_n(&early.go, 1, __ATOMIC_RELEASE);
    join(c, h);
    probe_check(&tally, early.result == KERN_CANCELLED, "  FAIL: wait after a cancel: %#x",
                early.result);
}

static void test_events(Cpu *c)
{
    uint32_t before = tally.failures;
    probe_check(&tally, svc(c, SVC_CREATE_EVENT) == 0, "  FAIL: CreateEvent");
    // CreateEvent returns the writable end in x1 and the readable end in x2. Both are saved before
    // another call replaces them.
    uint32_t w = (uint32_t)c->x[1], r = (uint32_t)c->x[2];
    uint64_t start = kern_now_ns();
    uint32_t res = wait_one(c, r, 10 * MS);
    double took = ms_since(start);
    probe_check(&tally, res == KERN_TIMED_OUT && took >= 10.0,
                "  FAIL: wait with a 10 ms timeout: %#x after %.2f ms", res, took);
    probe_check(&tally, svc(c, SVC_RESET_SIGNAL, r) == KERN_INVALID_STATE,
                "  FAIL: ResetSignal of an unsignalled event");
    events_waiters(c, w, r);

    svc(c, SVC_SIGNAL_EVENT, w);
    probe_check(&tally, svc(c, SVC_CREATE_EVENT) == 0, "  FAIL: CreateEvent");
    uint32_t w2 = (uint32_t)c->x[1], r2 = (uint32_t)c->x[2];
    // The signalled event comes second, so the wait must report index 1, which proves that the
    // index names the handle and is not simply 0.
    uint32_t two[2] = {r2, r};
    res = svc(c, SVC_WAIT_SYNC, 0, guest(two), 2, 0);
    probe_check(&tally, res == 0 && c->x[1] == 1,
                "  FAIL: wait on two handles, the second signalled");
    probe_check(&tally, wait_one(c, w, 0) == KERN_INVALID_HANDLE,
                "  FAIL: wait on a writable event handle");
    probe_check(&tally, svc(c, SVC_CLEAR_EVENT, r) == 0 && wait_one(c, r, 0) == KERN_TIMED_OUT,
                "  FAIL: ClearEvent");
    probe_check(&tally, svc(c, SVC_SIGNAL_EVENT, r) == KERN_INVALID_HANDLE,
                "  FAIL: SignalEvent on the readable end");
    // The order matters: the first reset finds the signal just sent and consumes it, so the second
    // has nothing left and must be refused.
    uint32_t s = svc(c, SVC_SIGNAL_EVENT, w), r1 = svc(c, SVC_RESET_SIGNAL, r),
             r2nd = svc(c, SVC_RESET_SIGNAL, r);
    probe_check(&tally, s == 0 && r1 == 0 && r2nd == KERN_INVALID_STATE, "  FAIL: ResetSignal");

    // An event made and signalled by direct calls into the kernel code, as a host-side service
    // would do it, and waited on by the guest through its readable handle.
    uint32_t service = kern_event_new(), readable = kern_event_readable(service);
    probe_check(&tally, wait_one(c, readable, 0) == KERN_TIMED_OUT,
                "  FAIL: service event before the signal");
    kern_event_signal(service);
    probe_check(&tally, wait_one(c, readable, 0) == 0,
                "  FAIL: service event after kern_event_signal");

    const uint32_t closing[6] = {readable, service, r2, w2, r, w};
    for (uint32_t h : closing)
        probe_check(&tally, svc(c, SVC_CLOSE_HANDLE, h) == 0, "  FAIL: CloseHandle %#x", h);
    probe_check(&tally, svc(c, SVC_CLOSE_HANDLE, r) == KERN_INVALID_HANDLE,
                "  FAIL: CloseHandle twice");
    printf("events: signal, clear, reset, two handles, cancel while waiting and before, service "
           "events, 10 ms timeout after %.2f ms: %s\n",
           took, tally.failures == before ? "ok" : "FAIL");
}

static void test_exit(Cpu *c)
{
    ExitRecord rec = {0, 0, 0};
    uint32_t h = spawn(c, fn.exit_entry, guest(&rec), DEFAULT_PRIO);
    join(c, h);
    // join has closed the handle, so the kernel must no longer accept it.
    probe_check(&tally, wait_one(c, h, 0) == KERN_INVALID_HANDLE,
                "  FAIL: wait on a closed thread handle");
    FiberExit frec = {0, 0, 0};
    join(c, spawn(c, fn.fiber_exit_thread, guest(&frec), DEFAULT_PRIO));
    if (frec.fiber)
        fiber_free(c, frec.fiber);
    int ok =
        rec.stage == 2 && rec.depth == 3 && rec.after == 0 && frec.stage == 3 && frec.after == 0;
    printf("ExitThread: unwound from %d nested host calls (stage %d) and from a fiber (stage %d), "
           "nothing ran after it: %s\n",
           rec.depth, rec.stage, frec.stage, ok ? "ok" : "FAIL");
    probe_check(&tally, ok, "  FAIL: ExitThread unwinding (bad %d %d)", rec.after, frec.after);
}

// Starts more work than a few cores can hold and checks two counts of parallel threads: the
// workers' own and the kernel's count of core holders. Neither may exceed KERN_CORES.
static void test_cores(Cpu *c)
{
    memset(g_core_use, 0, sizeof g_core_use);
    g_core_clash = g_running = g_run_max = 0;
    kern_core_stats_reset();
    uint32_t h[CORE_WORKERS];
    for (int i = 0; i < CORE_WORKERS; i++)
        h[i] = spawn(c, fn.core_worker, (uint64_t)i, DEFAULT_PRIO);
    for (uint32_t t : h)
        join(c, t);
    int holders = kern_core_stats().max_holders;
    unsigned cpus = (unsigned)plat_cpu_count();
    int checked = !cfg_bool("ZYQ_FREE_CORES", 0);
    // The lower bound, that all cores were really in use at once, is required only when the host
    // has more CPUs than KERN_CORES; on a smaller host the threads may never overlap that far.
    int ok = g_run_max <= KERN_CORES && holders <= KERN_CORES && !g_core_clash &&
             (cpus <= KERN_CORES || g_run_max >= KERN_CORES);
    const char *verdict = !checked ? "not checked (ZYQ_FREE_CORES is set)" : ok ? "ok" : "FAIL";
    printf("virtual cores: %d threads x %d runs on %u host CPUs: at most %d running guest code at "
           "once, at most %d core holders (kernel count), %d core-number clashes: %s\n",
           CORE_WORKERS, CORE_ROUNDS, cpus, g_run_max, holders, g_core_clash, verdict);
    if (checked)
        probe_check(&tally, ok, "  FAIL: virtual cores");
}

static void test_lifted_ticks(Cpu *c)
{
    uint64_t calls = hostfn_calls(), start = rt_ticks();
    uint32_t h[TICK_THREADS];
    for (int i = 0; i < TICK_THREADS; i++)
        h[i] = spawn(c, fn.tick_worker, (uint64_t)i, DEFAULT_PRIO);
    for (uint32_t t : h)
        join(c, t);
    uint64_t end = rt_ticks(), host_calls = hostfn_calls() - calls;
    char stub_at[96], symbol_at[96];
    printf("lifted GetSystemTick: %d guest threads x %d calls of %s -> %s:\n", TICK_THREADS,
           TICK_CALLS, ldr_describe(tick_stub, stub_at, sizeof stub_at),
           ldr_describe(ldr_symbol(GET_SYSTEM_TICK), symbol_at, sizeof symbol_at));
    int monotonic = 1;
    for (int i = 0; i < TICK_THREADS; i++) {
        const TickRun *r = &tick_runs[i];
        // The host's tick readings before the first spawn and after the last join enclose every
        // guest reading. The strict comparison of first and last also demands that the clock
        // advanced during the 1000 calls.
        int inside = r->first >= start && r->first < r->last && r->last <= end;
        monotonic &= inside && !r->bad;
        printf("  thread %d: ticks %llu .. %llu, %ld out of order, inside the host's rt_ticks "
               "window: %s\n",
               i, (unsigned long long)r->first, (unsigned long long)r->last, r->bad,
               inside ? "yes" : "NO");
    }
    // Each thread's entry is itself one host-function call, so 4 are expected. If the tick
    // function were served by the host, its 4000 calls would be added and the count would be 4004.
    int lifted = host_calls == TICK_THREADS;
    printf("  monotonic per thread: %s; host-function calls meanwhile %llu (the %d thread "
           "entries): %s\n",
           monotonic ? "ok" : "FAIL", (unsigned long long)host_calls, TICK_THREADS,
           lifted ? "all ticks came from lifted code" : "FAIL");
    probe_check(&tally, monotonic && lifted, "  FAIL: lifted GetSystemTick");
}

// Takes the place of the real process exit while installed, so ExitProcess returns to the probe,
// which can then report how often and with which code it was reached.
static void exit_hook(int code)
{
    exit_calls++;
    exit_code = (unsigned)code;
}

static void test_exit_process(Cpu *c)
{
    svc_test_exit_hook = exit_hook;
    svc(c, SVC_EXIT_PROCESS);
    svc_test_exit_hook = NULL;
    probe_check(&tally, exit_calls == 1 && exit_code == 0,
                "  FAIL: ExitProcess reached the exit %d times with code %u", exit_calls,
                exit_code);
    printf("ExitProcess: exit path reached once with code %u\n", exit_code);
}

// Runs on the guest main thread. The check of the main thread's fresh stack comes first and
// ExitProcess last.
static void probe_main(Cpu *c)
{
    test_main_thread(c);
    test_lock(c);
    test_cv_wake_order(c);
    test_cv_key_order(c);
    test_arbiter(c);
    test_events(c);
    test_cores(c);
    test_fibers(c);
    test_exit(c);
    test_lifted_ticks(c);
    test_exit_process(c);
    fflush(stdout);
}

// --- the host platform -------------------------------------------------------------------------

typedef struct PlatShared {
    PlatMutex m;
    PlatCond cond;
    int value;
} PlatShared;

static void plat_worker(void *arg)
{
    PlatShared *s = (PlatShared *)arg;
    plat_mutex_lock(&s->m);
    s->value = 1;
    plat_cond_broadcast(&s->cond);
    while (s->value != 2)
        plat_cond_wait(&s->cond, &s->m);
    s->value = 3;
    plat_mutex_unlock(&s->m);
}

static void platform_thread(void)
{
    PlatShared s = {};
    PlatThread *t = plat_thread_new(plat_worker, &s, "probe-kernel plat");
    if (!probe_check(&tally, t != NULL, "  FAIL: plat_thread_new"))
        return;
    plat_mutex_lock(&s.m);
    // The loop repeats on a wakeup that did not bring value to 1, and gives up when the wait
    // returns 0, its timeout result, after 5 s.
    while (s.value != 1 && plat_cond_wait_ns(&s.cond, &s.m, 5000 * MS)) {
    }
    int started = s.value;
    s.value = 2;
    plat_cond_broadcast(&s.cond);
    plat_mutex_unlock(&s.m);
    probe_check(&tally, started == 1, "  FAIL: plat thread did not start (%d)", started);
    plat_thread_join(t);
    probe_check(&tally, s.value == 3, "  FAIL: plat thread did not finish (%d)", s.value);
}

// Compares instead of subtracting, since a 64-bit difference does not fit the int that qsort
// expects.
static int by_value(const void *a, const void *b)
{
    uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
    return x < y ? -1 : x > y;
}

static void platform_sleep(void)
{
    enum { SLEEPS = 21 };
    uint64_t over[SLEEPS];
    for (int i = 0; i < SLEEPS; i++) {
        uint64_t start = plat_now_ns();
        plat_sleep_ns(MS);
        uint64_t took = plat_now_ns() - start;
        // A sleep may last longer than asked but must not end early.
        probe_check(&tally, took >= MS, "  FAIL: plat_sleep_ns(1 ms) returned after %llu ns",
                    (unsigned long long)took);
        over[i] = took > MS ? took - MS : 0;
    }
    qsort(over, SLEEPS, sizeof *over, by_value);
    // With 21 sorted samples, index 10 is the median and index 20 the maximum. Only the median is
    // judged, because a single delay by the host's scheduler can stretch one sleep.
    double median = (double)over[10] / 1e6, max = (double)over[20] / 1e6;
    printf("  plat_sleep_ns(1 ms) overshoot: median %.3f ms, max %.3f ms\n", median, max);
    probe_check(&tally, median < 0.5,
                "  FAIL: plat_sleep_ns(1 ms) median overshoot %.3f ms (want < 0.5)", median);
}

static void test_platform(void)
{
    platform_thread();
    PlatMutex m;
    PlatCond cond;
    plat_mutex_init(&m);
    plat_cond_init(&cond);
    plat_mutex_lock(&m);
    uint64_t start = plat_now_ns();
    // Nobody signals this condition, so the wait has to return 0 for a timeout. It asks for 2 ms
    // and accepts anything from 1 ms up.
    int r = plat_cond_wait_ns(&cond, &m, 2 * MS);
    uint64_t took = plat_now_ns() - start;
    plat_mutex_unlock(&m);
    probe_check(&tally, r == 0 && took >= MS, "  FAIL: plat_cond_wait_ns timeout");
    // The mutex was unlocked just above, so trylock must succeed. That also shows that the timed
    // wait gave the mutex back in a usable state.
    probe_check(&tally, plat_mutex_trylock(&m) != 0, "  FAIL: plat_mutex_trylock");
    plat_mutex_unlock(&m);
    platform_sleep();
}

// Registers the functions, loads the game's modules, checks the host platform and then runs
// probe_main as the guest main thread. Returns 0 when no check failed and 1 otherwise, as the
// process's verdict.
int probe_kernel(void)
{
    register_functions();
    ldr_load(rt_config()->exefs);
    tick_stub = ldr_plt_stub("main", GET_SYSTEM_TICK);
    // The tick test needs both the stub in main and the symbol it leads to. Without them the probe
    // ends here as failed, before it runs a single check.
    if (!tick_stub || !ldr_symbol(GET_SYSTEM_TICK)) {
        printf("probe-kernel: FAILED (no PLT stub for %s in main)\n", GET_SYSTEM_TICK);
        fflush(stdout);
        return 1;
    }
    test_platform();
    kern_run_on_guest_main(probe_main);
    RtStats stats = rt_stats();
    printf("stats: %llu SVCs, %llu threads, %llu host calls\n", (unsigned long long)stats.svcs,
           (unsigned long long)stats.threads, (unsigned long long)stats.host_calls);
    if (tally.failures)
        printf("probe-kernel: FAILED (%u failures)\n", tally.failures);
    else
        printf("probe-kernel: passed\n");
    fflush(stdout);
    return tally.failures ? 1 : 0;
}
