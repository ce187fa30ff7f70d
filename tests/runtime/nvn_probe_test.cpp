// The NVN probe as the real program runs it, its child mode alone, and a run that meets a fault.
#include <stdio.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "runtime/gfx.h"
#include "runtime/modes.h"
#include "tests/support/child.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"

static const std::string ZYQ = test_build_dir() + "/runtime/zyq";

TEST(ProbeNvnThreads, TheProgramPassesEveryCheckWithItsTwoChildren)
{
    ChildResult r = run_program({ZYQ, "--probe-nvn"}, {}, "", 300);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    const std::regex expected(
        "fatal stub nvnSyncGetNvRmSyncNVX          child exit 70: FATAL: NVN "
        "nvnSyncGetNvRmSyncNVX is not implemented\n"
        "fatal stub nvnTextureGetNvRmSurfaceNVX    child exit 70: FATAL: NVN "
        "nvnTextureGetNvRmSurfaceNVX is not implemented\n"
        "probe-nvn: passed \\([0-9]+ checks: 74 object cases, 46 op kinds recorded and parsed, 537 "
        "procs resolved, 6 side effects on the [a-z ]+ back end, 2 fatal stubs in child "
        "processes\\)\n");
    EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
}

TEST(ProbeNvnThreads, AChildWhoseEntryReturnsSaysSoAndEndsWithZero)
{
    ChildResult r =
        run_program({ZYQ, "--probe-nvn"}, {"ZYQ_PROBE_NVN_CHILD=nvnDeviceGetProcAddress"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "child nvnDeviceGetProcAddress: the call returned\n");
}

TEST(ProbeNvnThreads, AChildOfAnUnknownEntryEndsAsAFatalError)
{
    ChildResult r = run_program({ZYQ, "--probe-nvn"}, {"ZYQ_PROBE_NVN_CHILD=nvnNoSuchProc"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 70) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("FATAL: probe-nvn: no proc nvnNoSuchProc"), std::string::npos)
        << r.out << r.err;
}

// The null back end with one fault: its completed fence value never moves.
static uint64_t fence_never_done(void)
{
    return 0;
}

// Run by AFailedCheckIsReportedAndEndsWithStatus1 as a program of its own: the probe re-runs it
// (with the same command line) for its children, which take the child branch of probe_nvn.
TEST(ProbeNvn, DISABLED_OnABackEndWhoseFenceNeverCompletes)
{
    static GfxBackend broken = gfx_null_backend;
    broken.fence_done = fence_never_done;
    rec_wrap(&broken);
    int status = probe_nvn();
    fflush(stdout);
    _exit(status);
}

TEST(ProbeNvnThreads, AFailedCheckIsReportedAndEndsWithStatus1)
{
    ChildResult r =
        run_program({test_program_path(), "--gtest_also_run_disabled_tests",
                     "--gtest_filter=ProbeNvn.DISABLED_OnABackEndWhoseFenceNeverCompletes"},
                    {}, "", 300);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "  FAIL: one submit advances the fence once ("), 1u) << r.out;
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("\nprobe-nvn: FAILED \\([0-9]+ of [0-9]+ checks\\)\n")))
        << r.out;
    EXPECT_EQ(
        count_of(r.out, "child exit 70: FATAL: NVN nvnSyncGetNvRmSyncNVX is not implemented\n"), 1u)
        << "the children still run: " << r.out;
}
