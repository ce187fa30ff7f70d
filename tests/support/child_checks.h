// What the tests of the service overrides check of a child run, and how they run one: a body
// under chosen settings that ends with its assertions' result, and the child's status and
// output.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/guest_arena.h"
#include "tests/support/settings.h"
#include "tests/support/text.h"

// Runs body in a child with exactly these settings (see run_with_settings); the child's status
// is 1 when an assertion in it failed.
template <typename F>
ChildResult run_case(const std::vector<Setting> &settings, F body)
{
    return run_with_settings(settings, [&] {
        body();
        exit_with_test_result();
    });
}

inline void expect_child_passed(const ChildResult &r)
{
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The child ended through rt_fatal with a message that begins with message.
inline void expect_child_fatal(const ChildResult &r, const std::string &message)
{
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 70) << r.out << r.err;
    EXPECT_NE(r.err.find("FATAL: " + message), std::string::npos) << r.err;
}
