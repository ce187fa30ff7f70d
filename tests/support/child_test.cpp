// What a test learns of its child beyond the child's own checks: memory the child lost, and a
// thread started in a test that ThreadSanitizer never runs.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/child.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_LEAK__)
static const bool leaks_are_checked = true;
#elif defined(__has_feature)
static const bool leaks_are_checked =
    __has_feature(address_sanitizer) || __has_feature(leak_sanitizer);
#else
static const bool leaks_are_checked = false;
#endif

// Blocks that nothing points at once the function has returned, in a frame below the caller's
// stack, which the leak check does not scan.
[[gnu::noinline]] static void lose_memory(void)
{
    for (int i = 0; i < 8; i++) {
        char *volatile block = (char *)malloc(100);
        block[0] = (char)i;
        block = nullptr;
    }
}

static void start_a_thread(void)
{
    std::thread thread([] {});
    thread.join();
}

// The failures the statement reports, as one text, and how many there were.
template <typename F>
static std::string failures_of(F statement, int *count)
{
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        statement();
    }
    std::string text;
    for (int i = 0; i < results.size(); i++)
        text += std::string(results.GetTestPartResult(i).message()) + "\n";
    *count = results.size();
    return text;
}

TEST(ChildLeaks, MemoryLostInAChildFailsTheTest)
{
    if (!leaks_are_checked)
        GTEST_SKIP() << "only a build with LeakSanitizer checks what a child lost";
    struct Case {
        const char *name;
        void (*run)(int *status);
    } cases[] = {
        {"a body that returns",
         [](int *status) { *status = run_in_child([] { lose_memory(); }).status; }},
        {"a body that ends with its test result",
         [](int *status) {
             ChildResult r = run_in_child([] {
                 lose_memory();
                 exit_with_test_result();
             });
             *status = r.status;
         }},
    };
    const int want_status[] = {CHILD_LEAKED, 1};
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        int status = -1, count = 0;
        std::string failures = failures_of([&] { cases[i].run(&status); }, &count);
        EXPECT_EQ(status, want_status[i]);
        EXPECT_EQ(count, 1) << failures;
        EXPECT_NE(failures.find("the child leaked memory"), std::string::npos) << failures;
        EXPECT_NE(failures.find("lose_memory"), std::string::npos) << failures;
    }
}

TEST(ChildLeaks, AChildThatKeepsItsMemoryPasses)
{
    if (!leaks_are_checked)
        GTEST_SKIP() << "only a build with LeakSanitizer checks what a child lost";
    // Still reachable through this when the child ends: not a leak.
    [[maybe_unused]] static char *kept;
    ChildResult r = run_in_child([] { kept = (char *)malloc(100); });
    EXPECT_EQ(r.status, 0) << r.err;
    in_passing_child([] { kept = (char *)malloc(100); });
}

// This suite has no label "threads": its children start processes, never threads.
TEST(ChildThreadless, AThreadInTheChildFailsTheTest)
{
    int signal = 0, count = 0;
    std::string failures =
        failures_of([&] { signal = run_in_child(start_a_thread).signal; }, &count);
    EXPECT_EQ(signal, SIGSYS);
    EXPECT_EQ(count, 1) << failures;
    EXPECT_NE(failures.find("must end in \"Threads\""), std::string::npos) << failures;
}

TEST(ChildThreadless, ProcessesInTheChildPass)
{
    ChildResult r = run_in_child([] {
        ChildResult program = run_program({"/bin/sh", "-c", "echo started"});
        fputs(program.out.c_str(), stdout);
        fflush(stdout);
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "started\n");
}

TEST(ChildThreads, TheChildOfALabelledTestMayStartThreads)
{
    ChildResult r = run_in_child(start_a_thread);
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
}
