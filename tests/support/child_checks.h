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
