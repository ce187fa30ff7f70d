// Runs a test case in a child process, for cases that must end the process.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ChildResult {
    bool exited = false; // ended through exit (status is valid)
    int status = -1;
    int signal = 0; // the signal that ended it, when it did not exit
    bool timed_out = false;
    std::string out; // what it wrote to standard output
    std::string err; // what it wrote to standard error
};

// The status of a child whose body returned but lost memory, LeakSanitizer's own at exit.
constexpr int CHILD_LEAKED = 23;

// Forks, runs body in the child with its standard output and error on pipes, and ends the child
// with status 0 when body returns (CHILD_LEAKED where LeakSanitizer is built in and found memory
// lost). A child still running after timeout_s seconds is killed. The test fails when the child
// reports a leak, and, in a test without the ctest label "threads", when the child starts a
// thread: the kernel ends it with SIGSYS.
ChildResult run_in_child(const std::function<void()> &body, int timeout_s = 60);

// Ends a child of run_in_child whose body ran test assertions: status 1 when one failed in the
// child or it lost memory, else 0, after flushing the failures it printed to standard output.
[[noreturn]] void exit_with_test_result(void);

// Whether the child wrote text to its standard error.
bool logged(const ChildResult &r, const std::string &text);

// Runs body in a child that ends with the test result (exit_with_test_result); the test fails
// unless the child passed. Returns what the child wrote to standard error.
std::string in_passing_child(const std::function<void()> &body, int timeout_s = 60);

// Runs a program (argv[0] is its path) with env added to the environment, and standard error
// sent to stderr_file when one is named.
ChildResult run_program(const std::vector<std::string> &argv,
                        const std::vector<std::string> &env = {},
                        const std::string &stderr_file = "", int timeout_s = 60);

// Runs the program exe from a hard link (or, across file systems, a copy) in dir/bin, for a
// program that works with files beside itself.
ChildResult run_program_from(const std::string &dir, const std::string &exe,
                             const std::vector<std::string> &args,
                             const std::vector<std::string> &env = {}, int timeout_s = 60);

// The path of the running test program.
std::string test_program_path();

// Runs one test case of this test program again, from a hard link in dir, so that the program
// sees dir as its own folder. Cases meant to run only this way are named DISABLED_... so the
// ordinary run skips them. dir must be on the file system of the build folder.
ChildResult run_test_case_from(const std::string &dir, const std::string &test,
                               const std::vector<std::string> &env = {},
                               const std::string &stderr_file = "");
