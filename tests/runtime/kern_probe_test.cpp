// The kernel probe as the real program runs it, and failing on a kernel whose clock stands still:
// its timed waits then seem to return at once.
#include <regex>
#include <string>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "runtime/host.h"
#include "runtime/modes.h"
#include "tests/support/child.h"

static const char ZYQ[] = ZYQ_BUILD_DIR "/runtime/zyq";

static bool has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

TEST(ProbeKernelThreads, TheProgramPassesEveryCheck)
{
    ChildResult r = run_program({ZYQ, "--probe-kernel"}, {}, "", 120);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "FAIL")) << r.out;
    for (const char *line :
         {"lock handoff: priorities 40 30 40 30 35 registered in order, woken 1 3 4 0 2 (expected "
          "1 3 4 0 2): ok\n",
          "condvar wake order: priorities 45 35 40, signalled one at a time, woken 1 2 0 holding "
          "the lock (expected 1 2 0): ok\n",
          "signaller saw key 0, waiter result 0xea01: lost wakeup, fails as expected\n",
          "ExitThread: unwound from 3 nested host calls (stage 2), nothing ran after it: ok\n",
          "ExitProcess: exit path reached once with code 0\n"})
        EXPECT_TRUE(has(r.out, line)) << line << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nmain thread 0x[0-9a-f]+: prio 44 core 0, "
                                                    "guest stack .*\n")))
        << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\nstats: [1-9][0-9]* SVCs, [1-9][0-9]* threads, [1-9][0-9]* host "
                          "calls\nprobe-kernel: passed\n$")))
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
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nprobe-kernel: FAILED \\(2 failures\\)\n$")))
        << r.out;
}
