// The graphics object size probe as the real program runs it: every layout fits and the guest
// memory's write watch, freeze and thaw behave, with the informative lines in their order.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child.h"

TEST(ProbeGfxAbi, TheProgramPassesEveryCheck)
{
    ChildResult r = run_program({ZYQ_BUILD_DIR "/runtime/zyq", "--probe-gfx-abi"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "write-watch: heap page written once: 1 reported at +0x5000\n"
              "write-watch: second call: 0 reported\n"
              "write-watch: three pages written, max 2: 2 then 1\n"
              "write-watch: frozen region thawed by a write (reported once) and by mem_thaw "
              "(held)\n"
              "write-watch: region with reserved holes frozen and thawed by a write\n"
              "write-watch: whole region refrozen without a query, and a new hole seen at the "
              "next freeze\n"
              "write-watch: alias page written once: reported once, then not\n"
              "gfx-abi: 28 layouts fit (tightest queue_builder_t, 0 bytes spare), cmd_t inline "
              "fields at +0x20/+0x28, NVNtextureView 16 bytes\n"
              "probe-gfx-abi: passed\n");
    EXPECT_EQ(r.err.find("FAIL"), std::string::npos) << r.err;
}
