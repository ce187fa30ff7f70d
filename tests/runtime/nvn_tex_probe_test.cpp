// The texture layout probe as the real program runs it.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child.h"

TEST(ProbeNvnTex, TheProgramPassesEveryCase)
{
    ChildResult r = run_program({ZYQ_BUILD_DIR "/runtime/zyq", "--probe-nvn-tex"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "probe-nvn-tex: passed (133 cases)\n");
    EXPECT_EQ(r.err.find("FAIL"), std::string::npos) << r.err;
}
