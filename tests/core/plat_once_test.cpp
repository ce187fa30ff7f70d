// Once-flags: the function runs once however many threads ask, and every caller returns only
// after it has finished.
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/plat_once.h"

// Checks that a once-flag runs its function a single time, holds back concurrent callers until it
// is done, and allows that function to start another flag. Each test has static flags of its own.
static PlatOnce flag;
static std::atomic<int> runs, finished;

static void slow_start(void)
{
    runs++;
    // Keeps the function running while other threads arrive, so one let through early would find
    // finished still 0.
    usleep(20000);
    finished.store(1);
}

TEST(PlatOnceThreads, RunsOnceAndEveryCallerWaitsForIt)
{
    std::atomic<int> early{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            plat_once(&flag, slow_start);
            if (!finished.load())
                early++;
        });
    for (auto &t : threads)
        t.join();
    plat_once(&flag, slow_start);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(early.load(), 0) << "a caller returned before the function finished";
}

static PlatOnce outer, inner;
// Records the calls as digits: outer makes it 1, inner 12; a second inner run would give 122.
static int order;

static void inner_start(void)
{
    order = order * 10 + 2;
}

static void outer_start(void)
{
    order = order * 10 + 1;
    plat_once(&inner, inner_start);
}

TEST(PlatOnce, AFunctionMayStartAnotherFlag)
{
    plat_once(&outer, outer_start);
    plat_once(&inner, inner_start);
    EXPECT_EQ(order, 12);
}
