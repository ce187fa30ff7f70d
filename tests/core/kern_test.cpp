// The kernel's basics: guest threads and their cores, the common clock and system events.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "runtime/platform/platform.h"
#include "tests/support/child.h"

// Exercises what binding a Cpu to a host thread gives it: a guest identity and one of a limited
// number of cores, which it can give up and take back by token. The other cases cover the clock,
// system events and running a body on the guest main thread. Cases that bind do so on a thread of
// their own, so the test runner's thread stays a host thread. Those that depend on the
// process-wide core counts or on an environment variable run in a child process.
TEST(KernCoreThreads, AGuestThreadGivesItsCoreUpOnceAndTakesItBack)
{
    std::thread([] {
        Cpu cpu = {};
        EXPECT_EQ(kern_cpu(), nullptr) << "a new thread is no guest thread";
        uint64_t none = kern_core_away();
        EXPECT_EQ(none, 0u) << "a host thread has no core to give up";
        kern_bind_thread(&cpu);
        EXPECT_EQ(kern_cpu(), &cpu);
        EXPECT_TRUE(kern_core_held());
        uint64_t token = kern_core_away();
        EXPECT_NE(token, 0u);
        EXPECT_FALSE(kern_core_held());
        uint64_t again = kern_core_away();
        EXPECT_EQ(again, 0u) << "the core is given up already";
        // Giving up can nest: the inner call got 0, so its return leaves the core away until the
        // outer token comes back.
        kern_core_back(&again);
        EXPECT_FALSE(kern_core_held()) << "a token of 0 does nothing";
        // Passed by pointer because the call zeroes the token; a second return with the same
        // variable would then do nothing.
        kern_core_back(&token);
        EXPECT_EQ(token, 0u);
        EXPECT_TRUE(kern_core_held());
        kern_bind_thread(nullptr);
        EXPECT_EQ(kern_cpu(), nullptr);
        EXPECT_FALSE(kern_core_held());
    }).join();
}

TEST(KernClock, ATestClockStandsInForTheMonotonicClock)
{
    uint64_t before = plat_now_ns();
    EXPECT_GE(kern_now_ns(), before);
    kern_test_clock(123456789);
    EXPECT_EQ(kern_now_ns(), 123456789u);
    EXPECT_EQ(kern_now_ns(), 123456789u);
    // 0 takes the test clock off again. Without this, later cases in the same process would see
    // time standing still.
    kern_test_clock(0);
    EXPECT_GE(kern_now_ns(), before);
}

TEST(KernSystemEvent, ClearModes)
{
    const uint64_t manual = 0x7010000100, automatic = 0x7010000200;
    kern_bind_system_event(nullptr, manual, KERN_EVENT_MANUAL_CLEAR);
    kern_bind_system_event(nullptr, automatic, KERN_EVENT_AUTO_CLEAR);
    EXPECT_EQ(kern_wait_system_event(manual, 0), 0);
    kern_signal_system_event(manual);
    kern_signal_system_event(automatic);
    EXPECT_EQ(kern_wait_system_event(manual, 0), 1);
    EXPECT_EQ(kern_wait_system_event(manual, 0), 1) << "a manual-clear event stays signalled";
    kern_clear_system_event(manual);
    EXPECT_EQ(kern_wait_system_event(manual, 0), 0);
    // A successful wait on an auto-clear event uses the signal up, so one signal gives 1 and then
    // 0.
    EXPECT_EQ(kern_wait_system_event(automatic, 0), 1);
    EXPECT_EQ(kern_wait_system_event(automatic, 0), 0) << "the wait cleared it";
    // Signalled first so that the new binding has something to wipe out; the event was clear
    // before this.
    kern_signal_system_event(manual);
    kern_bind_system_event(nullptr, manual, KERN_EVENT_MANUAL_CLEAR);
    EXPECT_EQ(kern_wait_system_event(manual, 0), 0) << "binding again makes it fresh";
}

TEST(KernSystemEventThreads, ASignalFromAnotherThreadWakesTheWaiter)
{
    const uint64_t event = 0x7010000300;
    kern_bind_system_event(nullptr, event, KERN_EVENT_AUTO_CLEAR);
    // Neither result of a wait, 0 or 1, so a waiter that stored nothing cannot pass the check.
    std::atomic<int> woke{-1};
    std::atomic<bool> held_while_waiting{true};
    std::thread waiter([&] {
        Cpu cpu = {};
        kern_bind_thread(&cpu);
        woke = kern_wait_system_event(event, 60000000000ull);
        // Read once the wait has returned, so it tells whether the core was taken back, not what
        // happened during the wait.
        held_while_waiting = kern_core_held();
    });
    // Lets the waiter get into its wait first. If it is late, the check still holds: the event is
    // bound already and keeps the signal until a wait takes it.
    plat_sleep_ms(20);
    kern_signal_system_event(event);
    waiter.join();
    EXPECT_EQ(woke.load(), 1);
    EXPECT_TRUE(held_while_waiting) << "the core is taken back after the wait";
}

TEST(KernSystemEvent, UnboundEventsAreLogged)
{
    ChildResult r = run_in_child([] {
        kern_signal_system_event(0x1234);
        // With a timeout of 0 an unbound event gives 0, as an unsignalled one does; only the log
        // tells them apart.
        if (kern_wait_system_event(0x1234, 0) != 0)
            _exit(1);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "[host] kern: signal of system event 0x1234, which is not bound: dropped\n"
                     "[host] kern: wait on system event 0x1234, which is not bound\n");
}

TEST(KernHostTrackingThreads, TheHandleOfTheGuestThreadAndAPreemptionServed)
{
    std::thread([] {
        EXPECT_EQ(kern_cur_handle(), 0u) << "a host thread";
        Cpu cpu = {};
        kern_bind_thread(&cpu);
        EXPECT_EQ(kern_cur_handle(), 0u) << "a guest thread without a kernel record";
        KernThread t = {1, 0, 0x8012};
        // The handle is read through the Cpu's thread record, so it changes from 0 to 0x8012
        // without binding again.
        cpu.thread = &t;
        EXPECT_EQ(kern_cur_handle(), 0x8012u);
        kern_host_left(&t);
        EXPECT_EQ(t.preempt, 0u);
        kern_bind_thread(NULL);
        EXPECT_EQ(kern_cur_handle(), 0u);
    }).join();
}

// What the guest main thread's body saw of its thread, copied out for the checks.
static struct {
    // Read through after the call has returned, so the main thread's Cpu must outlive the run of
    // the body.
    Cpu *cpu;
    Cpu *bound;
    uint32_t handle;
    int held;
    int caller_thread;
    int thread;
    uint64_t x19_at_start;
} main_seen;

// Fills the record with plain writes. That is enough because kern_run_on_guest_main returns only
// after the body has ended, so the caller reads nothing while this runs.
static void note_main_thread(Cpu *cpu)
{
    main_seen.cpu = cpu;
    main_seen.bound = kern_cpu();
    main_seen.handle = kern_cur_handle();
    main_seen.held = kern_core_held();
    main_seen.thread = plat_thread_id();
    main_seen.x19_at_start = cpu->x[19];
    cpu->x[19] = 0x1919; // left behind: the next run starts from a zeroed record
}

TEST(KernGuestMainThreads, TheBodyRunsBoundToTheMainThreadAndTheCallWaitsForIt)
{
    // Two runs are needed: the first leaves 0x1919 in x19, and the second must still find 0 there.
    for (int run = 0; run < 2; run++) {
        // Cleared for each run, or the pointer from the first would satisfy the check even if the
        // second body never ran.
        main_seen = {};
        main_seen.caller_thread = plat_thread_id();
        kern_run_on_guest_main(note_main_thread);
        ASSERT_NE(main_seen.cpu, nullptr) << "the body has run when the call returns";
        EXPECT_EQ(main_seen.bound, main_seen.cpu);
        EXPECT_NE(main_seen.handle, 0u);
        EXPECT_TRUE(main_seen.held);
        EXPECT_NE(main_seen.thread, main_seen.caller_thread);
        EXPECT_EQ(kern_cpu(), nullptr) << "the caller stays a host thread";
        EXPECT_NE(main_seen.cpu->sp, 0u);
        // AArch64 wants sp to be a multiple of 16 when it is used to address memory.
        EXPECT_EQ(main_seen.cpu->sp % 16, 0u);
        EXPECT_NE(main_seen.cpu->tpidrro, 0u);
        EXPECT_EQ(main_seen.x19_at_start, 0u) << "run " << run;
    }
}

// Binds count threads at once, each holding its binding until all have tried; returns how many
// held a core together at the most, by the kernel's count.
static int bound_at_once(int count, int *numbers_seen)
{
    std::atomic<int> bound{0}, release{0};
    std::vector<std::thread> threads;
    std::atomic<int> seen{0};
    kern_core_stats_reset();
    for (int i = 0; i < count; i++)
        threads.emplace_back([&] {
            Cpu cpu = {};
            kern_bind_thread(&cpu);
            // One bit for each core number: cores 0, 1 and 2 set 1, 2 and 4, together 7.
            seen |= 1 << kern_core_number();
            bound++;
            // Holds the core while polling, so threads beyond the number of cores stay blocked in
            // kern_bind_thread until the release lets a holder end.
            while (!release)
                plat_sleep_ms(1);
            // ends bound: the thread's end gives the core up
        });
    // Gives the threads time to bind before the release; the greatest number of holders is only
    // reached while the early ones still hold theirs.
    plat_sleep_ms(50);
    // Must come before the joins, since the threads poll this flag and would otherwise never end.
    release = 1;
    for (auto &t : threads)
        t.join();
    // Counts also those that had to wait: with 5 threads on 3 cores, the last two bind only as
    // others end.
    EXPECT_EQ(bound.load(), count);
    EXPECT_EQ(kern_core_stats().holders, 0) << "every ended thread gave its core up";
    *numbers_seen = seen.load();
    return kern_core_stats().max_holders;
}

TEST(KernCoreThreads, AtMostThreeThreadsHoldACoreAndTheRestWaitInTurn)
{
    in_passing_child([] {
        int numbers = 0;
        EXPECT_EQ(bound_at_once(5, &numbers), KERN_CORES);
        EXPECT_EQ(numbers, 7) << "cores 0, 1 and 2";
        std::thread([] {
            Cpu cpu = {};
            EXPECT_EQ(kern_core_number(), -1);
            kern_bind_thread(&cpu);
            int core = kern_core_number();
            EXPECT_GE(core, 0);
            EXPECT_LT(core, KERN_CORES);
            uint64_t token = kern_core_away();
            EXPECT_EQ(kern_core_number(), -1);
            // Holds because the earlier threads have all been joined and this one has just given
            // its core up.
            EXPECT_EQ(kern_core_stats().holders, 0);
            kern_core_back(&token);
            kern_core_yield();
            EXPECT_TRUE(kern_core_held()) << "a yield takes a core again";
            kern_bind_thread(nullptr);
            EXPECT_EQ(kern_core_stats().holders, 0);
        }).join();
        exit_with_test_result();
    });
}

TEST(KernCoreThreads, FreeCoresLetEveryThreadHoldOne)
{
    in_passing_child([] {
        // Set before anything binds, and in the child, so that the other cases keep the limit on
        // cores.
        setenv("ZYQ_FREE_CORES", "1", 1);
        int numbers = 0;
        EXPECT_EQ(bound_at_once(5, &numbers), 5);
        exit_with_test_result();
    });
}
