// The NVN probe as the real program runs it, and its child mode alone.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child.h"

static const char ZYQ[] = ZYQ_BUILD_DIR "/runtime/zyq";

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
        "probe-nvn: passed \\(803 checks: 74 object cases, 46 op kinds recorded and parsed, 537 "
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
