/*
 * Checks the two pools that recycle objects: GeneratorPool, which lends records in a fixed order
 * and takes them back together on Reset or Trim, and ObjectPool, which takes objects back one by
 * one. Reuse is recognised by comparing addresses in the first case and by counting calls of the
 * factory in the second. The last test shares one ObjectPool between threads.
 */
#include "Vantor/GeneratorPool.h"
#include "Vantor/ObjectPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace
{

using Vantor::GeneratorPool;
using Vantor::ObjectPool;

// Keeps the records in the order they were handed out, so that two runs can be compared position
// by position.
std::vector<int *> AllocateMany(GeneratorPool<int> &pool, int count)
{
    std::vector<int *> records;
    for (int i = 0; i < count; ++i)
        records.push_back(pool.Allocate());
    return records;
}

TEST(VantorGeneratorPool, HandsOutTheSameRecordsAgainAfterAReset)
{
    // The pool grows by 200 records at a time, so the counts lie just below, on and just above the
    // end of a chunk, with 1000 filling five chunks.
    for (int count : {1, 199, 200, 201, 1000}) {
        SCOPED_TRACE(count);
        GeneratorPool<int> pool(1000, 200);
        const std::vector<int *> first = AllocateMany(pool, count);
        EXPECT_EQ(std::set<int *>(first.begin(), first.end()).size(), first.size());
        pool.Reset();
        EXPECT_EQ(AllocateMany(pool, count), first);
    }
}

TEST(VantorGeneratorPool, GrowsOnlyWhenAUserNeedsMoreThanAnyBefore)
{
    // Chunks hold two records. Three records need two chunks and seven need four, so the second
    // round uses up the old chunks before it adds new ones.
    GeneratorPool<int> pool(1, 2);
    const std::vector<int *> small = AllocateMany(pool, 3);
    pool.Reset();
    const std::vector<int *> large = AllocateMany(pool, 7);
    EXPECT_EQ(std::vector<int *>(large.begin(), large.begin() + 3), small);
    EXPECT_EQ(std::set<int *>(large.begin(), large.end()).size(), large.size());
    pool.Reset();
    EXPECT_EQ(AllocateMany(pool, 7), large);
}

TEST(VantorGeneratorPool, TrimKeepsTheFirstChunksAndFreesTheRest)
{
    GeneratorPool<int> pool(1, 2);
    const std::vector<int *> large = AllocateMany(pool, 9);
    // Nine records need five chunks of two, hence 10. Trim counts in chunks, so keeping two leaves
    // room for 4 records, and the fifth allocation below brings the capacity to 6.
    EXPECT_EQ(pool.Capacity(), 10u);
    pool.Trim(2);
    EXPECT_EQ(pool.Capacity(), 4u);
    // What is kept is handed out again from the first record; what a user needs beyond it is
    // made anew.
    const std::vector<int *> again = AllocateMany(pool, 5);
    EXPECT_EQ(std::vector<int *>(again.begin(), again.begin() + 4),
              std::vector<int *>(large.begin(), large.begin() + 4));
    EXPECT_EQ(pool.Capacity(), 6u);
    // A pool keeps one chunk whatever it is asked.
    pool.Trim(0);
    EXPECT_EQ(pool.Capacity(), 2u);
    EXPECT_EQ(pool.Allocate(), large[0]);
}

TEST(VantorObjectPool, KeepsReleasedObjectsUpToItsLimit)
{
    struct Case {
        int limit;
        int kept; // of three released objects
    };
    // A limit of -1 keeps all three objects, so a negative value means no limit here, while 0
    // keeps none.
    for (const Case c : {Case{1, 1}, Case{0, 0}, Case{2, 2}, Case{-1, 3}}) {
        SCOPED_TRACE(c.limit);
        int made = 0;
        ObjectPool<int> pool([&made] { return std::make_unique<int>(++made); }, c.limit);
        std::vector<std::unique_ptr<int>> objects;
        for (int i = 0; i < 3; ++i)
            objects.push_back(pool.Allocate());
        ASSERT_EQ(made, 3);
        for (auto &object : objects)
            pool.Release(std::move(object));

        for (int i = 0; i < 3; ++i)
            objects[i] = pool.Allocate();
        // The first round makes three objects, and the second makes one for each that was not
        // kept. With a limit of 1 that is 3 + 3 - 1 = 5.
        EXPECT_EQ(made, 3 + 3 - c.kept);
    }
}

TEST(VantorObjectPoolThreads, NeverLendsOneObjectToTwoThreadsAtOnce)
{
    struct Lendable {
        std::atomic<bool> lent{false};
    };
    // With room for a single kept object, the eight threads compete for the same slot.
    ObjectPool<Lendable> pool([] { return std::make_unique<Lendable>(); }, 1);
    std::atomic<int> doubleLends{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                std::unique_ptr<Lendable> object = pool.Allocate();
                // The exchange returns the earlier value, so true means that another thread still
                // holds this object.
                if (object->lent.exchange(true))
                    ++doubleLends;
                // The mark must be cleared before the release. Afterwards another thread may
                // already hold the object and would count a false double lend.
                object->lent = false;
                pool.Release(std::move(object));
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(doubleLends, 0);
}

} // namespace
