// The graphics object size probe as the real program runs it: every layout fits and the guest
// memory's write watch, freeze and thaw behave, with the informative lines in their order.
#include <stdio.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "core/mem.h"
#include "runtime/modes.h"
#include "tests/support/child.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"

TEST(ProbeGfxAbi, TheProgramPassesEveryCheck)
{
    ChildResult r = run_program({test_build_dir() + "/runtime/zyq", "--probe-gfx-abi"});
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

// Guest memory mapped where the probe expects a reserved hole of the alias region: the checks
// that look at the hole fail with their lines, every other check still runs, and the probe ends
// with status 1.
TEST(ProbeGfxAbi, AFailedCheckIsReportedAndEndsWithStatus1)
{
    ChildResult r = run_in_child([] {
        uint64_t hole = mem_layout().alias.base + 0x14000;
        if (mem_map_physical(hole, 0x4000) != 0)
            _exit(2);
        int status = probe_gfx_abi();
        fflush(stdout);
        _exit(status);
    });
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "  FAIL: a hole got committed\n"), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, "write-watch: alias page written once: reported once, then not\n"),
              1u)
        << "every check runs: " << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\nprobe-gfx-abi: FAILED \\([0-9]+ of [0-9]+ checks\\)\n$")))
        << r.out;
}
