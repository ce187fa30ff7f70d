// Environment variables.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"

// Checks reading, replacing and removing variables against the C library's own environment. A
// value needs room for its terminating zero: "abc" fits in 4 bytes, while 3 give 0, the same
// answer as for an empty or unset variable.
TEST(PlatEnv, GetCopiesValuesThatFitWithRoomForTheZero)
{
    const struct {
        const char *value; // NULL: unset
        size_t cap;
        size_t want;
    } cases[] = {
        {"abc", 8, 3}, {"abc", 4, 3}, {"abc", 3, 0}, {"", 8, 0}, {NULL, 8, 0},
    };
    for (const auto &c : cases) {
        if (c.value)
            setenv("ZYQ_TEST_ENV", c.value, 1);
        else
            unsetenv("ZYQ_TEST_ENV");
        char out[8] = "keep";
        size_t n = plat_getenv("ZYQ_TEST_ENV", out, c.cap);
        EXPECT_EQ(n, c.want) << (c.value ? c.value : "(unset)") << " cap " << c.cap;
        // The buffer is compared only when something was copied.
        if (c.want) {
            EXPECT_STREQ(out, c.value);
        }
    }
    unsetenv("ZYQ_TEST_ENV");
}

TEST(PlatEnv, SetReplacesAndNullRemoves)
{
    EXPECT_EQ(plat_setenv("ZYQ_TEST_ENV", "one"), 1);
    EXPECT_EQ(plat_setenv("ZYQ_TEST_ENV", "two"), 1);
    EXPECT_STREQ(getenv("ZYQ_TEST_ENV"), "two");
    EXPECT_EQ(plat_setenv("ZYQ_TEST_ENV", NULL), 1);
    EXPECT_EQ(getenv("ZYQ_TEST_ENV"), nullptr);
    // A name cannot contain an equals sign.
    EXPECT_EQ(plat_setenv("BAD=NAME", "x"), 0);
}
