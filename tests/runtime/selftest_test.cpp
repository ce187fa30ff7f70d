// The start-up self-test on the lifted-code fixture, in the test program (whose unwind table is
// a realistic one), and as the real program's mode.
#include <stdio.h>
#include <string>

#include <gtest/gtest.h>

#include "core/lifted_standin.h"
#include "runtime/host.h"
#include "tests/support/child.h"
#include "tests/support/lifted.h"

static size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(Selftest, EveryLayerOnTheLiftedFixture)
{
    ChildResult r = run_in_child([] {
        lifted_link();
        int status = selftest();
        fflush(stdout);
        _exit(status);
    });
    ASSERT_TRUE(r.exited);
    const char *lines[] = {
        "cpu: build x86-64-v3, processor x86-64-v",
        "layout: 1 modules\n  lifted   base 0x7100000000  size    0x10000  end 0x7100010000\n",
        "dispatch: 1 modules linked, table covers 0x7100001000-",
        "  lifted          3 functions, first 0x7100001000, last 0x7100001080: ok\n",
        "  total           3 functions\n",
        "fnhook: ",
        " written for 0x7100001040\n",
        "lookup: ",
        "memory: heap, physical memory, stack move, QueryMemory, GetInfo: ok\n",
        "unwind table: ",
        "process: working set ",
    };
    for (const char *line : lines)
        EXPECT_EQ(count_of(r.out, line), 1u) << line << "\n" << r.out;
    // The fixture lies at the addresses its assembly names, above the kernel region and outside
    // the module window: those are the only failures.
    EXPECT_EQ(count_of(r.out, "  FAIL: "), 2u) << r.out;
    EXPECT_EQ(count_of(r.out, "  FAIL: lifted reaches into the kernel region\n"), 1u);
    EXPECT_EQ(count_of(r.out, "  FAIL: lifted is not inside the reserved module window\n"), 1u);
    EXPECT_EQ(count_of(r.out, "selftest: FAILED (2 failures)\n"), 1u) << r.out;
    EXPECT_EQ(r.status, 1);
}

// Of two layout entries of one name, the linked module is compared with the last.
TEST(Selftest, TheLastLayoutEntryOfANameCounts)
{
    for (bool right_last : {true, false}) {
        ChildResult r = run_in_child([right_last] {
            if (right_last)
                rt_layout_add("lifted", 0x7000000000, 0x10000);
            lifted_link();
            if (!right_last)
                rt_layout_add("lifted", 0x7000000000, 0x10000);
            int status = selftest();
            fflush(stdout);
            _exit(status);
        });
        EXPECT_EQ(count_of(r.out, "  FAIL: lifted: linked base/size differ from the layout\n"),
                  right_last ? 0u : 1u)
            << r.out;
        EXPECT_EQ(count_of(r.out, "first 0x7100001000, last 0x7100001080: ok\n"),
                  right_last ? 1u : 0u);
    }
}

// The real program, on the stand-in for the lifted game code that it links: every check passes.
TEST(Selftest, TheProgramOnTheStandInForTheGameCode)
{
    ChildResult r = run_program({ZYQ_BUILD_DIR "/runtime/zyq", "--selftest"});
    ASSERT_TRUE(r.exited);
    const unsigned long long base = LIFTED_STANDIN_BASE, size = LIFTED_STANDIN_SIZE;
    const unsigned long long first = LIFTED_STANDIN_FIRST;
    char layout[160], dispatch[96], module[96], total[64], fnhook[64];
    snprintf(layout, sizeof layout,
             "layout: 1 modules\n  standin  base %#llx  size %#10llx  end %#llx\n", base, size,
             base + size);
    snprintf(dispatch, sizeof dispatch, "dispatch: 1 modules linked, table covers %#llx-", first);
    snprintf(module, sizeof module, "  %-8s %8d functions, first %#llx, last ", "standin",
             LIFTED_STANDIN_FUNCTIONS, first);
    snprintf(total, sizeof total, "  total    %8d functions\n", LIFTED_STANDIN_FUNCTIONS);
    snprintf(fnhook, sizeof fnhook, "fnhook: %d sites, 1 written for ", LIFTED_STANDIN_FUNCTIONS);
    const char *lines[] = {
        "cpu: build x86-64-v3, processor x86-64-v",
        layout,
        dispatch,
        module,
        total,
        fnhook,
        "lookup: ",
        "memory: heap, physical memory, stack move, QueryMemory, GetInfo: ok\n",
        "unwind table: ",
        "process: working set ",
        "selftest: passed (0 failures)\n",
    };
    for (const char *line : lines)
        EXPECT_EQ(count_of(r.out, line), 1u) << line << "\n" << r.out;
    EXPECT_EQ(count_of(r.out, "FAIL"), 0u) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
}
