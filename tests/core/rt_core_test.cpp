// Fatal errors and knobs of the runtime core.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "core/cfg.h"
#include "core/kern.h"
#include "core/rt_core.h"
#include "tests/support/child.h"
#include "tests/support/settings.h"

// Checks the runtime core by its visible effects: exit status, error text and return values.
// Whatever ends the process or moves the clock runs in a child, so the test process goes on, while
// the knob cases run in the test process itself and so clear the settings first.
TEST(RtFatal, PrintsTheMessageAndEndsWithStatus70)
{
    ChildResult r = run_in_child([] { rt_fatal("pool %d is %s", 3, "broken"); });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 70);
    EXPECT_EQ(r.err, "FATAL: pool 3 is broken\n");
}

TEST(RtKnob, TheSettingElseTheDefaultText)
{
    clear_setting_variables();
    // /dev/null is no directory, so this path cannot exist and no file adds a setting.
    cfg_load("/dev/null/zyq.ini");
    struct Case {
        const char *value, *default_text;
        int want;
    } cases[] = {
        {nullptr, "1", 1}, {"0", "1", 0},    {"7", "0", 7},     {"-2", "0", -2},
        {"", "3", 3},      {"fast", "3", 3}, {nullptr, "x", 0}, {nullptr, nullptr, 0},
    };
    for (const Case &c : cases) {
        if (c.value)
            setenv("ZYQ_KNOB_CASE", c.value, 1);
        else
            unsetenv("ZYQ_KNOB_CASE");
        EXPECT_EQ(rt_knob("KNOB_CASE", c.default_text), c.want)
            << (c.value ? c.value : "(unset)") << " / "
            << (c.default_text ? c.default_text : "(null)");
    }
    unsetenv("ZYQ_KNOB_CASE");
    cfg_set("ZYQ_KNOB_CASE", "5");
    EXPECT_EQ(rt_knob("KNOB_CASE", "1"), 5) << "a value set at run time counts too";
}

TEST(RtAb, HalvesOfTheSetSecondsOnTheKernelClock)
{
    // The result is the parity of whole periods elapsed: 1.5 s over 1 s is period 1, so 1; 2 s is
    // period 2, so 0; 4 s over 3 s is period 1.
    struct Case {
        const char *seconds;
        uint64_t at_ns;
        int want;
    } cases[] = {
        {nullptr, 1500000000, 0}, {"0", 1500000000, 0}, {"1", 500000000, 0},
        {"1", 1500000000, 1},     {"1", 2000000000, 0}, {"3", 4000000000, 1},
    };
    for (const Case &c : cases) {
        ChildResult r = run_with_settings({{"ZYQ_AB", c.seconds ? c.seconds : ""}}, [&] {
            kern_test_clock(c.at_ns);
            exit(rt_ab() == c.want ? 0 : 1);
        });
        EXPECT_TRUE(r.exited && r.status == 0)
            << (c.seconds ? c.seconds : "(unset)") << " at " << c.at_ns << ": " << r.err;
    }
}
