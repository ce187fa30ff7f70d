// Futex locks and condition variables.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"

// Checks the futex locks by their results and by the bits left in the lock word, which this helper
// reads atomically while other threads change it. In that word 0x80000000 marks an exclusive
// holder, 0x40000000 marks sleepers, and the low bits count shared holders. A zeroed PlatMutex or
// PlatCond is ready for use. The threaded cases keep plain variables under the lock, so a failure
// of exclusion shows up as a wrong count or an unequal pair.
static uint32_t word(PlatMutex *m)
{
    return __atomic_load_n(&m->word, __ATOMIC_SEQ_CST);
}

// Waits until cond() holds, failing the test after 10 s.
template <typename F>
static void wait_until(F cond)
{
    for (int i = 0; i < 10000 && !cond(); i++)
        plat_sleep_ms(1);
    // A failed ASSERT leaves this function alone; the calling test goes on with its next
    // statement.
    ASSERT_TRUE(cond());
}

TEST(PlatMutex, UncontendedExclusiveAndSharedWords)
{
    PlatMutex m = {};
    plat_mutex_lock(&m);
    EXPECT_EQ(word(&m), 0x80000000u);
    EXPECT_EQ(plat_mutex_trylock(&m), 0);
    EXPECT_EQ(plat_mutex_trylock_shared(&m), 0);
    plat_mutex_unlock(&m);
    EXPECT_EQ(word(&m), 0u);

    plat_mutex_lock_shared(&m);
    EXPECT_EQ(plat_mutex_trylock_shared(&m), 1);
    // Each shared holder adds 1 and no flag is set, so two holders give 2.
    EXPECT_EQ(word(&m), 2u);
    EXPECT_EQ(plat_mutex_trylock(&m), 0);
    plat_mutex_unlock_shared(&m);
    plat_mutex_unlock_shared(&m);
    EXPECT_EQ(word(&m), 0u);
    EXPECT_EQ(plat_mutex_trylock(&m), 1);
    plat_mutex_unlock(&m);
}

TEST(PlatMutexThreads, WriterBehindTwoReadersHoldsOffAThirdReader)
{
    PlatMutex m = {};
    plat_mutex_lock_shared(&m);
    plat_mutex_lock_shared(&m);

    std::atomic<bool> writer_in{false}, reader_in{false};
    std::thread writer([&] {
        plat_mutex_lock(&m);
        writer_in = true;
        plat_mutex_unlock(&m);
    });
    wait_until([&] { return (word(&m) & 0x40000000u) != 0; });
    // 0x40000000 for sleepers plus the two shared holders.
    EXPECT_EQ(word(&m), 0x40000002u) << "the writer marks sleepers and waits";

    // Sleepers are waiting: a reader may not slip in, neither by trying nor by waiting.
    EXPECT_EQ(plat_mutex_trylock_shared(&m), 0);
    std::thread reader([&] {
        plat_mutex_lock_shared(&m);
        reader_in = true;
        plat_mutex_unlock_shared(&m);
    });
    // Gives either thread time to get in if the lock let it.
    plat_sleep_ms(20);
    EXPECT_FALSE(writer_in);
    EXPECT_FALSE(reader_in);

    plat_mutex_unlock_shared(&m);
    plat_sleep_ms(5);
    EXPECT_FALSE(writer_in) << "one reader still holds the lock";
    plat_mutex_unlock_shared(&m); // the last reader wakes everybody
    writer.join();
    reader.join();
    EXPECT_TRUE(writer_in);
    EXPECT_TRUE(reader_in);
    EXPECT_EQ(word(&m), 0u);
}

TEST(PlatMutex, TrylockSharedFailsWhileSleepersBitIsSet)
{
    PlatMutex m = {};
    // Sets the sleepers bit by hand, with no holder and nobody asleep, to see how each trylock
    // treats that bit alone.
    m.word = 0x40000000u;
    EXPECT_EQ(plat_mutex_trylock_shared(&m), 0);
    EXPECT_EQ(plat_mutex_trylock(&m), 1) << "a writer only needs no holder";
    // 0x80000000 | 0x40000000: taking the lock leaves the sleepers bit set.
    EXPECT_EQ(word(&m), 0xC0000000u);
}

TEST(PlatMutexThreads, ExcludesUnderContention)
{
    PlatMutex m = {};
    // Deliberately not atomic: without exclusion, simultaneous increments would get lost and the
    // sum would fall short of 160000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                plat_mutex_lock(&m);
                counter++;
                plat_mutex_unlock(&m);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 8 * 20000);
    EXPECT_EQ(word(&m), 0u);
}

TEST(PlatMutexThreads, ReadersAndWritersShareConsistently)
{
    PlatMutex m = {};
    // Equal whenever no writer is inside the lock, so a reader that sees them differ has
    // overlapped a writer.
    long a = 0, b = 0;
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; i++) {
                plat_mutex_lock(&m);
                a++;
                b++;
                plat_mutex_unlock(&m);
            }
        });
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; i++) {
                plat_mutex_lock_shared(&m);
                if (a != b)
                    torn = true;
                plat_mutex_unlock_shared(&m);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(torn);
    EXPECT_EQ(a, 20000);
}

TEST(PlatCond, ZeroTimeoutReturnsAtOnceWithTheMutexHeld)
{
    PlatMutex m = {};
    PlatCond c = {};
    plat_mutex_lock(&m);
    uint64_t t0 = plat_now_ns();
    // The answer 0 means that the time ran out.
    EXPECT_EQ(plat_cond_wait_ns(&c, &m, 0), 0);
    EXPECT_LT(plat_now_ns() - t0, 1000000000ull);
    EXPECT_EQ(word(&m) & 0x80000000u, 0x80000000u) << "the mutex is held again";
    plat_mutex_unlock(&m);
}

TEST(PlatCond, TimesOutWithoutSignal)
{
    PlatMutex m = {};
    PlatCond c = {};
    plat_mutex_lock(&m);
    uint64_t t0 = plat_now_ns();
    EXPECT_EQ(plat_cond_wait_ns(&c, &m, 20000000), 0);
    // 20 ms were asked for; the bound leaves 1 ms of tolerance.
    EXPECT_GE(plat_now_ns() - t0, 19000000ull);
    plat_mutex_unlock(&m);
}

TEST(PlatCondThreads, SignalAndBroadcastWakeWaiters)
{
    PlatMutex m = {};
    PlatCond c = {};
    int ready = 0, woken = 0;
    std::vector<std::thread> waiters;
    for (int t = 0; t < 3; t++)
        waiters.emplace_back([&] {
            plat_mutex_lock(&m);
            // ready is tested under the mutex and again after each wake. A waiter that arrives
            // after the broadcast finds it set and does not wait for a signal that has already
            // gone.
            while (!ready)
                plat_cond_wait(&c, &m);
            woken++;
            plat_mutex_unlock(&m);
        });
    // Makes it likely that the waiters are asleep by now; the result does not depend on it.
    plat_sleep_ms(10);
    plat_mutex_lock(&m);
    ready = 1;
    plat_cond_broadcast(&c);
    plat_mutex_unlock(&m);
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(woken, 3);

    int flag = 0;
    std::thread signaller([&] {
        plat_sleep_ms(10);
        plat_mutex_lock(&m);
        flag = 1;
        plat_cond_signal(&c);
        plat_mutex_unlock(&m);
    });
    plat_mutex_lock(&m);
    // Starts at 1 so that the last check also holds when the signaller gets the mutex first and
    // the loop never waits.
    int signalled = 1;
    // Ends when the flag is set or when a wait of 10 s times out, so a lost signal fails the test
    // instead of hanging it.
    while (!flag && signalled)
        signalled = plat_cond_wait_ns(&c, &m, 10000000000ull);
    plat_mutex_unlock(&m);
    signaller.join();
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(signalled, 1);
}
