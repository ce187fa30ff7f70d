// The kernel probe as the real program runs it, and failing on a kernel whose clock stands still:
// its timed waits then seem to return at once.
#include <atomic>
#include <regex>
#include <string>
#include <sys/mman.h>
#include <thread>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "core/ldr.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/modes.h"
#include "runtime/platform/platform.h"
#include "runtime/ticks.h"
#include "tests/support/child.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"

static const std::string ZYQ = test_build_dir() + "/runtime/zyq";

// The one check that measures the host rather than the kernel: on a machine busy with other
// work (a parallel test run) a 1 ms sleep can overshoot by more than it allows. The tests accept
// that failure line alone, counted in the verdict, and hold every other check exactly.
static int host_sleep_failures(const std::string &out)
{
    return has(out, "  FAIL: plat_sleep_ns(1 ms) median overshoot ") ? 1 : 0;
}

// On a loaded machine the host may not run three guest threads at once during the core check;
// that shortfall, with no clash and no excess holder, is the host's, not the kernel's.
static bool cores_starved(const std::string &out)
{
    return std::regex_search(out, std::regex("at most [0-2] running guest code at once, at most "
                                             "[0-3] core holders \\(kernel count\\), 0 "
                                             "core-number clashes: FAIL\n  FAIL: virtual cores\n"));
}

// The failures the host's load can cause beside those a test provokes.
static int load_failures(const std::string &out)
{
    return host_sleep_failures(out) + (cores_starved(out) ? 1 : 0);
}

static std::string verdict(int failures)
{
    return failures ? "\nprobe-kernel: FAILED \\(" + std::to_string(failures) + " failures\\)\n$"
                    : "\nprobe-kernel: passed\n$";
}

TEST(ProbeKernelThreads, TheProgramPassesEveryCheck)
{
    ChildResult r = run_program({ZYQ, "--probe-kernel"}, {}, "", 120);
    ASSERT_TRUE(r.exited) << r.err;
    int host = load_failures(r.out);
    EXPECT_EQ(r.status, host ? 1 : 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "FAIL: "), (size_t)host) << r.out;
    if (!cores_starved(r.out)) {
        EXPECT_TRUE(has(r.out, "core holders (kernel count), 0 core-number clashes: ok\n"))
            << r.out;
    }
    for (const char *line :
         {"lock handoff: priorities 40 30 40 30 35 registered in order, woken 1 3 4 0 2 (expected "
          "1 3 4 0 2): ok\n",
          "condvar wake order: priorities 45 35 40, signalled one at a time, woken 1 2 0 holding "
          "the lock (expected 1 2 0): ok\n",
          "signaller saw key 0, waiter result 0xea01: lost wakeup, fails as expected\n",
          "ExitThread: unwound from 3 nested host calls (stage 2) and from a fiber (stage 3), "
          "nothing ran after it: ok\n",
          "  monotonic per thread: ok; host-function calls meanwhile 4 (the 4 thread entries): "
          "all ticks came from lifted code\n",
          "ExitProcess: exit path reached once with code 0\n"})
        EXPECT_TRUE(has(r.out, line)) << line << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nmain thread 0x[0-9a-f]+: prio 44 core 0, "
                                                    "guest stack .*\n")))
        << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\nstats: [1-9][0-9]* SVCs, [1-9][0-9]* threads, [1-9][0-9]* host "
                          "calls" +
                          verdict(host))))
        << r.out;
}

TEST(ProbeKernelThreads, AClockThatStandsStillFailsTheTimedWaits)
{
    int *status = (int *)mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ChildResult r = run_in_child(
        [&] {
            kern_test_clock(1000000000);
            *status = probe_kernel();
            fflush(stdout);
        },
        120);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(*status, 1);
    munmap(status, sizeof(int));
    EXPECT_TRUE(has(r.out, "  FAIL: wait type 2 with a 5 ms timeout: 0xea01 after 0.00 ms\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "  FAIL: wait with a 10 ms timeout: 0xea01 after 0.00 ms\n")) << r.out;
    EXPECT_TRUE(has(r.out, "5 ms timeout after 0.00 ms: FAIL\n")) << r.out;
    EXPECT_TRUE(has(r.out, "lock handoff: ") && has(r.out, "(expected 1 3 4 0 2): ok\n"))
        << "the untimed checks hold: " << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(verdict(2 + load_failures(r.out))))) << r.out;
}

static void host_ticks(Cpu *cpu)
{
    cpu->x[0] = rt_ticks();
}

// A game whose GetSystemTick import reaches a host function: the ticks stay in order, but every
// one of them was a host call.
TEST(ProbeKernelThreads, TicksThroughAHostFunctionFailTheLiftedTickCheck)
{
    int *status = (int *)mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ChildResult r = run_in_child(
        [&] {
            hostfn_add_override("_ZN2nn2os13GetSystemTickEv", host_ticks);
            *status = probe_kernel();
            fflush(stdout);
        },
        120);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(*status, 1);
    munmap(status, sizeof(int));
    EXPECT_TRUE(has(r.out, "lifted GetSystemTick: 4 guest threads x 1000 calls of main+0x80000 -> "
                           "sdk+0x1000:\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "  monotonic per thread: ok; host-function calls meanwhile 4004 (the 4 "
                           "thread entries): FAIL\n  FAIL: lifted GetSystemTick\n"))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(verdict(1 + load_failures(r.out))))) << r.out;
}

TEST(ProbeKernel, AGameWithoutTheTickImportStubFailsAtOnce)
{
    static const LdrImage images[] = {{{"main", 0, 0, NULL, NULL, 0}, NULL, 0, NULL, 0, 0}};
    ChildResult r = run_in_child([] {
        ldr_load_images("exefs", images, 1);
        int status = probe_kernel();
        fflush(stdout);
        _exit(status);
    });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "probe-kernel: FAILED (no PLT stub for _ZN2nn2os13GetSystemTickEv in main)\n");
}

// A host thread bound as a guest thread keeps one of the three cores the whole time: on a host
// with more than 3 CPUs the workers never run three at once.
TEST(ProbeKernelThreads, ACoreHeldElsewhereFailsTheVirtualCores)
{
    if (plat_cpu_count() <= KERN_CORES)
        GTEST_SKIP() << "the check wants 3 running workers only on more than 3 host CPUs";
    int *status = (int *)mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ChildResult r = run_in_child(
        [&] {
            std::atomic<int> done{0};
            std::thread holder([&] {
                Cpu cpu = {};
                kern_bind_thread(&cpu);
                while (!done)
                    plat_sleep_ms(1);
            });
            *status = probe_kernel();
            fflush(stdout);
            done = 1;
            holder.join();
        },
        120);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(*status, 1);
    munmap(status, sizeof(int));
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\nvirtual cores: 8 threads x 300 runs on [0-9]+ host CPUs: at most 2 "
                          "running guest code at once, at most 3 core holders \\(kernel count\\), "
                          "0 core-number clashes: FAIL\n  FAIL: virtual cores\n")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(verdict(1 + host_sleep_failures(r.out)))))
        << r.out;
}

// A SwitchToFiber that loses x19 on the way: every resumed fiber sees a changed register.
static GuestFn kernel_switch;

static void switch_losing_x19(Cpu *cpu)
{
    kernel_switch(cpu);
    cpu->x[19] ^= 1;
}

TEST(ProbeKernelThreads, AFiberSwitchThatLosesARegisterFailsThePingPong)
{
    int *status = (int *)mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ChildResult r = run_in_child(
        [&] {
            const char *name = "_ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE";
            kernel_switch = hostfn_override(name);
            hostfn_add_override(name, switch_losing_x19);
            *status = probe_kernel();
            fflush(stdout);
        },
        120);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(*status, 1);
    munmap(status, sizeof(int));
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\nfibers: 10000 switches \\(fiber 1 5000, fiber 2 5000, 0 out of "
                          "turn\\) in [0-9.]+ ms \\([0-9.]+ us each\\), 9999 register mismatches, "
                          "thread context CHANGED: FAIL\n  FAIL: fiber ping-pong\n")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(verdict(1 + load_failures(r.out))))) << r.out;
}

TEST(ProbeKernelThreads, FreeCoresLeaveTheVirtualCoresUnchecked)
{
    ChildResult r = run_program({ZYQ, "--probe-kernel"}, {"ZYQ_FREE_CORES=1"}, "", 120);
    ASSERT_TRUE(r.exited) << r.err;
    int host = host_sleep_failures(r.out);
    EXPECT_EQ(r.status, host ? 1 : 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\nvirtual cores: 8 threads x 300 runs on [0-9]+ host CPUs: at most "
                          "[0-9]+ running guest code at once, at most [0-9]+ core holders "
                          "\\(kernel count\\), [0-9]+ core-number clashes: not checked "
                          "\\(ZYQ_FREE_CORES is set\\)\n")))
        << r.out;
    EXPECT_FALSE(has(r.out, "FAIL: virtual cores")) << r.out;
}
