// Threads, processors, priorities and CPU time.
#include <atomic>
#include <signal.h>
#include <string.h>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"

namespace
{
// Starts threads through the platform calls and checks their records, names, processors, priority
// and CPU clocks. A Seen links a test to the thread running record_thread: the thread stores its
// id, name and alternate stack size, waits for release and sets done last. name and alt_size are
// not atomic, so they are read after a join. A test sets release beforehand when the thread need
// not be held, and its Seen must outlive the thread.
struct Seen {
    std::atomic<int> tid{0};
    char name[32] = {};
    size_t alt_size = 0;
    std::atomic<bool> release{false};
    std::atomic<bool> done{false};
};
} // namespace

static void record_thread(void *arg)
{
    Seen *s = (Seen *)arg;
    s->tid = plat_thread_id();
    pthread_getname_np(pthread_self(), s->name, sizeof s->name);
    stack_t ss;
    // SS_DISABLE means that the thread has no alternate stack; alt_size then stays 0 and the test
    // fails.
    if (sigaltstack(NULL, &ss) == 0 && !(ss.ss_flags & SS_DISABLE))
        s->alt_size = ss.ss_size;
    while (!s->release)
        plat_sleep_ms(1);
    s->done = true;
}

TEST(PlatThreads, NameIsCutToFifteenCharactersAndStateIsRecorded)
{
    Seen seen;
    seen.release = true;
    PlatThread *t = plat_thread_new(record_thread, &seen, "abcdefghijklmnopqrst");
    ASSERT_NE(t, nullptr);
    // Linux thread names hold 16 bytes with the closing zero, which leaves 15 characters.
    EXPECT_STREQ(t->name, "abcdefghijklmno");
    plat_thread_join(t);
    EXPECT_STREQ(seen.name, "abcdefghijklmno");
    EXPECT_GT(seen.tid.load(), 0);
    EXPECT_NE(seen.tid.load(), plat_thread_id());
    // A thread without one gets 64 KiB; a sanitizer may have given it its own already.
    EXPECT_GT(seen.alt_size, 0u) << "every thread has an alternate stack";
}

TEST(PlatThreads, RecordsTheKernelThreadId)
{
    Seen seen;
    PlatThread *t = plat_thread_new(record_thread, &seen, "tid");
    ASSERT_NE(t, nullptr);
    // The thread is still held by release here, so its record can be compared while it runs.
    while (!seen.tid)
        plat_sleep_ms(1);
    EXPECT_EQ(t->tid, seen.tid.load());
    seen.release = true;
    plat_thread_join(t);
}

TEST(PlatThreads, TimedJoinKeepsTheRecordUntilTheThreadEnds)
{
    Seen seen;
    PlatThread *t = plat_thread_new_ex(record_thread, &seen, "joiner", 256 * 1024);
    ASSERT_NE(t, nullptr);
    // The thread cannot end before release, so 20 ms pass and the answer is 0; t stays valid for
    // the second join.
    EXPECT_EQ(plat_thread_join_ns(t, 20000000), 0);
    EXPECT_FALSE(seen.done);
    seen.release = true;
    EXPECT_EQ(plat_thread_join_ns(t, 10000000000ull), 1);
    EXPECT_TRUE(seen.done);
}

TEST(PlatThreads, SpawnedThreadRuns)
{
    Seen seen;
    seen.release = true;
    ASSERT_EQ(plat_thread_spawn(record_thread, &seen, "", 0), 1);
    // A spawned thread has no record to join. done is the last thing it touches in seen, so seen
    // may go once it is set.
    while (!seen.done)
        plat_sleep_ms(1);
    EXPECT_GT(seen.tid.load(), 0);
}

TEST(PlatThreads, IdsAreCachedAndDistinct)
{
    EXPECT_EQ(plat_thread_id(), plat_thread_id());
    EXPECT_EQ(plat_process_id(), (int)getpid());
    EXPECT_EQ(plat_thread_id(), (int)gettid()) << "the gtest main thread is the process";
}

TEST(PlatCpu, CountsAndCores)
{
    int n = plat_cpu_count();
    EXPECT_GE(n, 1);
    uint64_t all = 0, first = 0;
    int cores = plat_cpu_cores(&all, &first);
    EXPECT_GE(cores, 1);
    EXPECT_LE(cores, n);
    // first has one bit for each core.
    EXPECT_EQ(__builtin_popcountll(first), cores);
    EXPECT_EQ(first & ~all, 0u) << "every first processor is in the affinity set";
}

TEST(PlatCpu, ThreadAffinityReturnsThePreviousMask)
{
    uint64_t all = 0, first = 0;
    plat_cpu_cores(&all, &first);
    // Keeps just the lowest set bit: 0b1100 & -0b1100 is 0b0100.
    uint64_t one = all & -all;
    uint64_t before = plat_thread_affinity(NULL, one);
    EXPECT_EQ(before, all);
    // Puts the old mask back, and its answer proves that the single processor had been in effect.
    EXPECT_EQ(plat_thread_affinity(NULL, before), one);
}

TEST(PlatPriorityThreads, LoweringIsAllowedAndReadBack)
{
    // Any process may raise its nice value; lowering it again needs privileges, so this runs in
    // a thread of its own.
    std::atomic<int> got{99};
    std::thread([&] {
        plat_thread_priority(PLAT_PRIO_LOWEST);
        got = plat_thread_priority_get();
    }).join();
    // Without the privilege to go back to 0 the process never renices (see may_renice).
    EXPECT_TRUE(got == PLAT_PRIO_LOWEST || got == PLAT_PRIO_NORMAL) << got;
}

TEST(PlatCpuTime, ThreadAndProcessClocksAdvance)
{
    PlatThreadQ *q = plat_thread_q_self();
    ASSERT_NE(q, nullptr);
    uint64_t a = plat_thread_q_ns(q);
    // volatile keeps the compiler from dropping the loop, which has to use up measurable CPU time.
    volatile uint64_t sink = 0;
    for (int i = 0; i < 20000000; i++)
        sink += (uint64_t)i;
    uint64_t b = plat_thread_q_ns(q);
    EXPECT_GT(b, a);
    EXPECT_EQ(q->last, b);
    EXPECT_EQ(plat_thread_q_ns(NULL), 0u);
    // The caller owns the record and frees it.
    free(q);
    EXPECT_GT(plat_process_cpu_ns(), 0u);
    EXPECT_GT(plat_thread_cpu_ns((uint32_t)plat_thread_id()), 0u);
    // Far above the highest thread id Linux gives out, so no such thread exists and the answer is
    // 0.
    EXPECT_EQ(plat_thread_cpu_ns(0x7FFFFFF0u), 0u);
}
