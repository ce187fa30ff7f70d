// Test cases on the null back end. The back end of a process is fixed by its first use, so a
// case chooses it in a child process before anything asks for one.
#pragma once

#include <functional>
#include <string>

#include "runtime/host.h"
#include "tests/support/child.h"

// Makes the null back end the one the back-end choice takes.
inline void use_null_gpu(void)
{
    rt_config_edit()->gpu = "null";
}

// Runs body in a child on the null back end, ending with the test result; the child's result.
inline ChildResult run_on_null_gpu(const std::function<void()> &body)
{
    return run_in_child([&] {
        use_null_gpu();
        body();
        exit_with_test_result();
    });
}

// The same, where the child must pass; returns what it wrote to standard error.
inline std::string on_null_gpu(const std::function<void()> &body)
{
    return in_passing_child([&] {
        use_null_gpu();
        body();
    });
}
