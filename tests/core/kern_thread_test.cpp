// The kernel's threads and synchronisation objects beyond what the kernel probe checks: a
// signalled condition-key waiter that outlasts its timeout while it waits for the lock, the
// bounds of the calls, and calls from a thread that is no guest thread.
#include <string>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "core/kern_thread.h"
#include "core/mem.h"
#include "core/rt_core.h"
#include "core/svc.h"
#include "runtime/hostfn.h"
#include "runtime/platform/platform.h"
#include "tests/support/child.h"

// Runs kernel calls from bodies on the guest main thread, since waits are refused to a thread that
// is no guest thread. Bodies start further threads by the guest address of a registered host
// function, on stacks they allocate themselves. A started thread is joined, which waits for its
// end and closes its handle, before its stack is freed. In the main case the two threads meet in
// one lock word and one key word, and the waiter's findings are read after the join.
enum : uint64_t { MS = 1000000, STACK = 0x10000 };

// The key waiter's timeout: long enough that the signal always comes before it, however slowly a
// loaded machine runs the test's two threads, for the case is about what happens once signalled.
enum : uint64_t { KEY_TIMEOUT = 1000 * MS };

// The lock word is 0 when free, otherwise the owner's handle, with KERN_LOCK_WAITERS added while
// others wait for it.
static uint32_t lock_word, key_word;
static struct {
    uint32_t result;
    int held;
} key_seen;

// Takes the free lock, waits on the key up to KEY_TIMEOUT, notes whether it holds the lock on
// return.
static void key_waiter(Cpu *)
{
    uint32_t me = kern_cur_handle();
    uint32_t free_word = 0;
    ASSERT_TRUE(__atomic_compare_exchange_n(&lock_word, &free_word, me, 0, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE));
    key_seen.result = kern_key_wait((uint64_t)(uintptr_t)&lock_word, (uint64_t)(uintptr_t)&key_word,
                                    me, KEY_TIMEOUT);
    // The waiters bit is masked out because the lock is just as much held when someone else is
    // queued.
    key_seen.held = (__atomic_load_n(&lock_word, __ATOMIC_ACQUIRE) & ~KERN_LOCK_WAITERS) == me;
    uint32_t mine = me;
    // The plain swap to 0 succeeds only if the word is exactly this handle. With the waiters bit
    // set it fails, and the kernel has to release the lock so that a waiter gets it.
    if (!__atomic_compare_exchange_n(&lock_word, &mine, 0, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        kern_lock_release((uint64_t)(uintptr_t)&lock_word);
}

static void returns_at_once(Cpu *) {}

static const uint64_t key_waiter_fn = hostfn_register("kern test key waiter", key_waiter);
static const uint64_t returns_fn = hostfn_register("kern test returns at once", returns_at_once);

static uint32_t start_thread(uint64_t entry, void *stack)
{
    uint32_t h = 0;
    // The kernel is given the top of the stack, base plus 0x10000, as it grows downwards. 44 is
    // the priority.
    EXPECT_EQ(kern_thread_create(entry, 0, (uint64_t)(uintptr_t)stack + STACK, 44, -2, &h), 0u);
    EXPECT_EQ(kern_thread_start(h), 0u);
    return h;
}

static void join(uint32_t h)
{
    int32_t index = -1;
    // A thread's handle becomes signalled when the thread ends; the limit of 10 seconds makes a
    // stuck thread fail the test rather than hang it.
    EXPECT_EQ(kern_wait_sync(&h, 1, 10000 * MS, &index), 0u);
    EXPECT_EQ(kern_close_handle(h), 0u);
}

static void signalled_waiter_outlasts_its_timeout(Cpu *)
{
    lock_word = key_word = 0;
    // Starting values that the final checks reject, in case the waiter never reports.
    key_seen = {0xFFFFFFFF, 0};
    void *stack = mem_kernel_alloc(STACK, 16);
    uint32_t h = start_thread(key_waiter_fn, stack);
    // Polls for up to about 5 seconds until the waiter is parked on the key; a signal sent earlier
    // would find nobody to wake.
    for (int i = 0; i < 5000 && kern_thread_state(h) != KERN_STATE_KEY; i++)
        kern_thread_sleep(MS);
    ASSERT_EQ(kern_thread_state(h), KERN_STATE_KEY);
    uint32_t me = kern_cur_handle();
    uint32_t free_word = 0;
    // Succeeds because waiting on the key gave up the lock that the waiter took first. Holding it
    // now is what forces the signalled waiter to queue.
    ASSERT_TRUE(__atomic_compare_exchange_n(&lock_word, &free_word, me, 0, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE));
    EXPECT_EQ(kern_key_signal((uint64_t)(uintptr_t)&key_word, 1), 0u);
    EXPECT_EQ(kern_thread_state(h), KERN_STATE_LOCK) << "signalled, it waits for the held lock";
    EXPECT_EQ(lock_word, me | KERN_LOCK_WAITERS);
    // Sleeps 1100 ms against a timeout of 1000 ms that began even before the signal, so it has
    // certainly run out.
    kern_thread_sleep(KEY_TIMEOUT + 100 * MS);
    EXPECT_EQ(kern_thread_state(h), KERN_STATE_LOCK) << "its timeout ended with the signal";
    // Hands the lock to the queued waiter, whose key wait then returns 0 with the lock held.
    EXPECT_EQ(kern_lock_release((uint64_t)(uintptr_t)&lock_word), 0u);
    join(h);
    EXPECT_EQ(key_seen.result, 0u);
    EXPECT_TRUE(key_seen.held);
    EXPECT_EQ(lock_word, 0u);
    EXPECT_EQ(key_word, 0u);
    mem_kernel_free(stack, STACK);
}

TEST(KernThreadThreads, ASignalledKeyWaiterTakesTheLockPastItsTimeout)
{
    kern_run_on_guest_main(signalled_waiter_outlasts_its_timeout);
}

static void bounds(Cpu *)
{
    uint32_t h = 0;
    EXPECT_EQ(kern_thread_create(returns_fn, 0, 0, 64, -2, &h), 0xE001u) << "priority 64";
    EXPECT_EQ(kern_thread_create(returns_fn, 0, 0, -1, -2, &h), 0xE001u) << "priority -1";
    uint32_t many[65] = {};
    int32_t index = -1;
    // The count is judged before the handles: all 65 are 0, yet the result is 0xEE01, not that of
    // an invalid handle.
    EXPECT_EQ(kern_wait_sync(many, 65, 0, &index), 0xEE01u) << "65 handles";
    EXPECT_EQ(kern_wait_sync(many, 1, 0, &index), KERN_INVALID_HANDLE) << "handle 0";
    uint64_t id = 0;
    EXPECT_EQ(kern_thread_id(0x3FF, &id), KERN_INVALID_HANDLE);
    EXPECT_EQ(kern_cancel_sync(0x3FF), KERN_INVALID_HANDLE);
    EXPECT_EQ(kern_lock_wait(0x3FF, (uint64_t)(uintptr_t)&lock_word, 1), KERN_INVALID_HANDLE);
    EXPECT_EQ(kern_event_readable(0x3FF), 0u);

    void *stack = mem_kernel_alloc(STACK, 16);
    h = start_thread(returns_fn, stack);
    // The handle is still open, so this is a wrong state and not an invalid handle, whether or not
    // the thread has ended by now.
    EXPECT_EQ(kern_thread_start(h), KERN_INVALID_STATE) << "a second start";
    join(h);
    EXPECT_EQ(kern_thread_state(h), KERN_STATE_INVALID) << "closed and ended: gone";
    mem_kernel_free(stack, STACK);

    // A thread that never started goes with its handle.
    EXPECT_EQ(kern_thread_create(returns_fn, 0, 0, 44, -2, &h), 0u);
    // A thread that was created but not started reports this state too, so it does not show that a
    // thread has begun.
    EXPECT_EQ(kern_thread_state(h), KERN_STATE_RUNNING);
    EXPECT_EQ(kern_close_handle(h), 0u);
    EXPECT_EQ(kern_thread_state(h), KERN_STATE_INVALID);
}

TEST(KernThreadThreads, CallsOutsideTheirBoundsFailWithTheirResult)
{
    kern_run_on_guest_main(bounds);
}

TEST(KernThread, AWaitFromAHostThreadOrAnUnknownCallIsFatal)
{
    ChildResult r = run_in_child([] {
        uint32_t h = 1;
        int32_t index;
        kern_wait_sync(&h, 1, 0, &index);
    });
    EXPECT_EQ(r.status, RT_FATAL_STATUS);
    EXPECT_NE(r.err.find("kern: WaitSynchronization from a thread that is no guest thread"),
              std::string::npos)
        << r.err;

    r = run_in_child([] {
        Cpu cpu = {};
        // Set only so that the message has a known address to name.
        cpu.pc = 0x1234;
        rt_svc(&cpu, 0x99);
    });
    EXPECT_EQ(r.status, RT_FATAL_STATUS);
    EXPECT_NE(r.err.find("svc #0x99 at 0x1234: this kernel has no such supervisor call"),
              std::string::npos)
        << r.err;
}
