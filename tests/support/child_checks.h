// What the tests of the service overrides check of a child run, and how they run one: a body
// under chosen settings that ends with its assertions' result, the child's status and output,
// and the guest address of a host record.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/settings.h"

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

// How often part stands in text.
inline int count_of(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// Guest pointers are host pointers: the address of a host record as a guest argument.
inline uint64_t guest(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}
