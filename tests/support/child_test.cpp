// What a test learns of its child beyond the child's own checks: a thread started in a test that
// ThreadSanitizer never runs.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/child.h"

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
