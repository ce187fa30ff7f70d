// The texture layout probe as the real program runs it, and over a table with a wrong row.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/nvn_tex_probe.h"
#include "tests/support/child.h"
#include "tests/support/test_paths.h"

TEST(ProbeNvnTex, TheProgramPassesEveryCase)
{
    ChildResult r = run_program({test_build_dir() + "/runtime/zyq", "--probe-nvn-tex"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "probe-nvn-tex: passed (133 cases)\n");
    EXPECT_EQ(r.err.find("FAIL"), std::string::npos) << r.err;
}

// A wrong expectation stops the probe at that row with its failure line and status 1.
TEST(ProbeNvnTex, TheFirstMismatchIsReportedAndEndsWithStatus1)
{
    ChildResult r = run_in_child([] {
        LayoutCase cases[LAYOUT_CASES];
        memcpy(cases, layout_cases, sizeof cases);
        cases[5].size += 512;
        cases[7].h += 1; // after the first mismatch: never reached
        int status = probe_nvn_tex_over(cases, LAYOUT_CASES);
        fflush(stdout);
        _exit(status);
    });
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "probe-nvn-tex: FAIL size case 5 format=0x25 40x16: got 6144 expected 6656\n");
}
