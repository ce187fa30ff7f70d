// The start-up self-test on the lifted-code fixture, in the test program (whose unwind table is
// a realistic one), and as the real program's mode.
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/lifted_standin.h"
#include "core/mem.h"
#include "runtime/modes.h"
#include "tests/support/child.h"
#include "tests/support/lifted.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"

// The self-test in a child of the test program, on the lifted-code fixture: the report and the
// status.
static ChildResult selftest_on_the_fixture(const std::function<void()> &setup = [] {})
{
    return run_in_child([&] {
        mem_init();
        lifted_link();
        setup();
        int status = selftest();
        fflush(stdout);
        _exit(status);
    });
}

TEST(Selftest, EveryLayerOnTheLiftedFixture)
{
    ChildResult r = selftest_on_the_fixture();
    ASSERT_TRUE(r.exited);
    char layout[128], dispatch[96], module[128], fnhook[64];
    snprintf(layout, sizeof layout,
             "layout: 1 modules\n  lifted   base %#llx  size    0x10000  end %#llx\n",
             (unsigned long long)LIFTED_BASE, (unsigned long long)(LIFTED_BASE + LIFTED_SIZE));
    snprintf(dispatch, sizeof dispatch, "dispatch: 1 modules linked, table covers %#llx-",
             (unsigned long long)LIFTED_ADD);
    snprintf(module, sizeof module, "  lifted          3 functions, first %#llx, last %#llx: ok\n",
             (unsigned long long)LIFTED_ADD, (unsigned long long)LIFTED_CALL_X8);
    snprintf(fnhook, sizeof fnhook, " written for %#llx\n", (unsigned long long)LIFTED_TWICE);
    const char *lines[] = {
        "cpu: build x86-64-v3, processor x86-64-v",
        layout,
        dispatch,
        module,
        "  total           3 functions\n",
        "fnhook: ",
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
    EXPECT_EQ(r.status, 0);
}

// A broken layout entry fails its check: the report names it, the other checks still run, and
// the summary and the status say that the self-test failed.
TEST(Selftest, AFailedCheckIsReportedAndEndsWithStatus1)
{
    ChildResult r =
        selftest_on_the_fixture([] { rt_layout_add("empty", LIFTED_BASE + 0x100000, 0); });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(count_of(r.out, "  FAIL: "), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, "  FAIL: empty has size 0\n"), 1u) << r.out;
    EXPECT_EQ(
        count_of(r.out, "memory: heap, physical memory, stack move, QueryMemory, GetInfo: ok\n"),
        1u)
        << r.out;
    EXPECT_EQ(count_of(r.out, "selftest: FAILED (1 failures)\n"), 1u) << r.out;
    EXPECT_EQ(r.status, 1);
}

// Of two layout entries of one name, the linked module is compared with the last.
TEST(Selftest, TheLastLayoutEntryOfANameCounts)
{
    for (bool right_last : {true, false}) {
        ChildResult r = run_in_child([right_last] {
            mem_init();
            if (right_last)
                rt_layout_add("lifted", LIFTED_BASE - 0x100000, LIFTED_SIZE);
            lifted_link();
            if (!right_last)
                rt_layout_add("lifted", LIFTED_BASE - 0x100000, LIFTED_SIZE);
            int status = selftest();
            fflush(stdout);
            _exit(status);
        });
        EXPECT_EQ(count_of(r.out, "  FAIL: lifted: linked base/size differ from the layout\n"),
                  right_last ? 0u : 1u)
            << r.out;
        EXPECT_EQ(count_of(r.out,
                           "first " + hex(LIFTED_ADD) + ", last " + hex(LIFTED_CALL_X8) + ": ok\n"),
                  right_last ? 1u : 0u);
    }
}

// The real program, on the stand-in for the lifted game code that it links: every check passes.
TEST(Selftest, TheProgramOnTheStandInForTheGameCode)
{
    ChildResult r = run_program({test_build_dir() + "/runtime/zyq", "--selftest"});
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
