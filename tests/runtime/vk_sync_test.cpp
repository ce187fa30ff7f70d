// Submission, timeline and completion on lavapipe: values grow by one per submission and keep
// growing across a restart, callbacks run on the completion thread in the order they were added
// once their value is reached (also when added for a value already complete), a fence wait
// returns once those callbacks have run, reserved values are waited for, values never handed out
// are not, and GPU timestamps around recorded submissions reach the performance report.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/perf.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"
#include "runtime/vk_exec.h"
#include "tests/support/guest_texture.h"
#include "tests/support/op_stream.h"
#include "tests/support/vk_memory.h"
#include "tests/support/vulkan_device.h"

namespace
{

struct Seen {
    std::mutex lock;
    std::vector<int> order;
    std::vector<uint64_t> done_at_call; // vk_sync_fence_done while the callback ran
    std::atomic<uint64_t> thread{0};
};

Seen seen;

void note(void *arg)
{
    std::lock_guard<std::mutex> g(seen.lock);
    seen.order.push_back((int)(intptr_t)arg);
    seen.done_at_call.push_back(vk_sync_fence_done());
    seen.thread = plat_thread_id();
}

std::vector<int> order_seen()
{
    std::lock_guard<std::mutex> g(seen.lock);
    return seen.order;
}

// Polls until n callbacks have run or a second has passed.
bool callbacks_reach(size_t n)
{
    for (int i = 0; i < 1000; i++) {
        if (order_seen().size() >= n)
            return true;
        plat_sleep_ms(1);
    }
    return false;
}

} // namespace

TEST(VkSyncThreads, CallbacksRunInTheirOrderOnceTheirValueIsReached)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t first = vk_sync_submit(nullptr, 0);
        EXPECT_EQ(vk_sync_submit(nullptr, 0), first + 1);
        EXPECT_EQ(vk_sync_fence_wait(first + 2, 0), 0) << "never issued";
        vk_completion_add(first + 2, note, (void *)1);
        vk_completion_add(first, note, (void *)2); // reached, but added after the first
        ASSERT_EQ(vk_sync_fence_wait(first + 1, WAIT_FOREVER), 1);
        EXPECT_TRUE(order_seen().empty()) << "the first callback waits for its value";
        uint64_t third = vk_sync_submit(nullptr, 0);
        ASSERT_EQ(vk_sync_fence_wait(third, WAIT_FOREVER), 1);
        EXPECT_EQ(order_seen(), (std::vector<int>{1, 2}));
        EXPECT_NE(seen.thread, plat_thread_id()) << "never on the submitting thread";
        EXPECT_GE(vk_sync_fence_done(), third);
        vk_completion_add(third + 1, note, (void *)3);
        memory_teardown();
        EXPECT_EQ(order_seen(), (std::vector<int>{1, 2, 3})) << "shutdown runs what is left";
    });
    EXPECT_TRUE(ran_clean(r));
}

// Many submissions from two threads while the GPU is held, so that every callback is added
// before its value completes: every value is handed out once, the callbacks come back in value
// order, each runs before its value counts as done, and a wait that returns has seen them all.
TEST(VkSyncThreads, FencesComeBackInOrderWithTheirCallbacks)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        const int per_thread = 200;
        std::vector<uint64_t> values[2];
        {
            Replayer rp;
            rp.close_gate();
            std::thread other([&] {
                for (int i = 0; i < per_thread; i++)
                    values[1].push_back(vk_sync_submit(nullptr, 0));
            });
            for (int i = 0; i < per_thread; i++) {
                uint64_t v = vk_sync_submit(nullptr, 0);
                values[0].push_back(v);
                vk_completion_add(v, note, (void *)(intptr_t)v);
            }
            other.join();
            EXPECT_TRUE(order_seen().empty()) << "nothing completes while the GPU is held";
            rp.open_gate();
        }
        std::vector<uint64_t> all = values[0];
        all.insert(all.end(), values[1].begin(), values[1].end());
        std::sort(all.begin(), all.end());
        for (size_t i = 1; i < all.size(); i++)
            ASSERT_EQ(all[i], all[i - 1] + 1) << "one value per submission";
        ASSERT_EQ(vk_sync_fence_wait(all.back(), WAIT_FOREVER), 1);
        std::lock_guard<std::mutex> g(seen.lock);
        ASSERT_EQ(seen.order.size(), (size_t)per_thread);
        for (size_t i = 0; i < seen.order.size(); i++) {
            EXPECT_EQ((uint64_t)seen.order[i], values[0][i]);
            EXPECT_LT(seen.done_at_call[i], values[0][i]) << "done advances after the callback";
        }
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// A round of the completion thread in which nothing is outstanding (done equals issued) runs
// the callbacks already due, without waiting for a later submission; order is still kept.
TEST(VkSyncThreads, CallbacksForCompleteValuesRunWithoutALaterSubmission)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t v = vk_sync_submit(nullptr, 0);
        ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        ASSERT_EQ(vk_sync_fence_done(), vk_sync_issued());
        vk_completion_add(v, note, (void *)1);
        EXPECT_TRUE(callbacks_reach(1)) << "a callback for a complete value runs promptly";
        vk_completion_add(v - 1, note, (void *)2);
        vk_completion_add(v, note, (void *)3);
        EXPECT_TRUE(callbacks_reach(3));
        EXPECT_EQ(order_seen(), (std::vector<int>{1, 2, 3}));
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// A reserved value is waited for until the submission that signals it; one beyond the reserved
// and issued values is refused at once.
TEST(VkSyncThreads, ReservedValuesAreWaitedForAndOthersAreNot)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t v = vk_sync_submit(nullptr, 0);
        uint64_t t0 = plat_now_ns();
        EXPECT_EQ(vk_sync_fence_wait(v + 1, 500000000), 0);
        EXPECT_LT(plat_now_ns() - t0, 400000000ull) << "refused at once";
        uint64_t a = vk_sync_reserve(), b = vk_sync_reserve();
        EXPECT_EQ(a, v + 1);
        EXPECT_EQ(b, v + 2);
        EXPECT_EQ(vk_sync_reserved(), b);
        EXPECT_EQ(vk_sync_issued(), v);
        std::atomic<int> waited{-1};
        std::thread waiter([&] { waited = vk_sync_fence_wait(b, WAIT_FOREVER); });
        plat_sleep_ms(20);
        EXPECT_EQ(waited, -1) << "a reserved value is waited for";
        EXPECT_EQ(vk_sync_submit(nullptr, 0), a);
        EXPECT_EQ(vk_sync_submit(nullptr, 0), b);
        waiter.join();
        EXPECT_EQ(waited, 1);
        EXPECT_EQ(vk_sync_submit(nullptr, 0), b + 1) << "reservations do not skip values";
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkSyncThreads, ARestartContinuesTheSequence)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        vk_sync_submit(nullptr, 0);
        uint64_t last = vk_sync_submit(nullptr, 0);
        memory_teardown();
        ASSERT_EQ(vk_init(), 1);
        EXPECT_EQ(vk_sync_submit(nullptr, 0), last + 1) << "a new semaphore, the same sequence";
        vk_sync_finish();
        EXPECT_EQ(vk_sync_fence_done(), last + 1) << "finish waits for everything issued";
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// With the performance trace on, every submission that recorded commands carries a timestamp
// pair whose reading reaches the report; empty submissions carry none.
TEST(VkSyncThreads, TimestampsOfRecordedSubmissionsReachTheReport)
{
    ChildResult r = run_on_device({}, [] {
        rt_trace |= RT_TRACE_PERF;
        ASSERT_EQ(vk_init(), 1);
        OpStream s;
        s.add(OP_BEGIN).add(OP_BARRIER, p_barrier{}).add(OP_END);
        uint64_t h = s.handle(), v = 0;
        for (int i = 0; i < 5; i++)
            v = vk_sync_submit(&h, 1);
        vk_sync_submit(nullptr, 0);
        ASSERT_EQ(vk_sync_fence_wait(v + 1, WAIT_FOREVER), 1);
        PerfGpu g;
        perf_gpu_read(&g);
        EXPECT_EQ(g.have_gpu, 1);
        EXPECT_EQ(g.gpu_parts + g.gpu_missed, 5u);
        EXPECT_EQ(g.gpu_missed, 0u);
        perf_gpu_read(&g);
        EXPECT_EQ(g.gpu_parts, 0u) << "the counters restart at each question";
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// While the GPU is held, every pair stays busy: past 1024 outstanding buffers the next ones run
// without timestamps and count as missed.
TEST(VkSyncThreads, BuffersBeyondTheTimestampRingRunWithoutTimestamps)
{
    ChildResult r = run_on_device({}, [] {
        rt_trace |= RT_TRACE_PERF;
        ASSERT_EQ(vk_init(), 1);
        OpStream s;
        s.add(OP_BEGIN).add(OP_BARRIER, p_barrier{}).add(OP_END);
        uint64_t h = s.handle();
        {
            Replayer rp;
            rp.close_gate();
            for (int i = 0; i < 1030; i++)
                vk_sync_submit(&h, 1);
            rp.open_gate();
        }
        PerfGpu g;
        perf_gpu_read(&g);
        EXPECT_EQ(g.gpu_parts, 1024u);
        EXPECT_EQ(g.gpu_missed, 6u);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// Command buffers are reset by the completion thread once the GPU is done with them, and only
// then: while a batch of submissions completes, the buffers of the batch held behind it stay as
// recorded, and a submission made as soon as the one before completed gets a buffer nobody is
// resetting, with and without the recorder thread. The validation layer reports a pool reset
// while its buffer is pending, and two threads in one pool at once.
TEST(VkSyncThreads, BuffersAreResetOnceTheGpuIsDoneWithThem)
{
    for (const char *recorder : {"0", "1"}) {
        ChildResult r = run_on_device({{"ZYQ_VK_RECORDER", recorder}}, [] {
            ASSERT_EQ(vk_init(), 1);
            pool_t *pool = guest_pool(1 * MiB);
            const uint32_t *words = (const uint32_t *)guest(pool->mem);
            auto fill = [&](int word, uint32_t v) {
                OpStream s =
                    one_op(OP_CLEAR_BUF, p_clear_buf{pool->mem + 4 * (uint64_t)word, 4, v, 0});
                uint64_t h = s.handle();
                return vk_sync_submit(&h, 1);
            };
            const int BATCH = 4, ROUNDS = 200;
            {
                QueueGate first;
                uint64_t v = 0;
                for (int i = 0; i < BATCH; i++)
                    v = fill(i, 0x100u + (uint32_t)i);
                QueueGate second;
                for (int i = BATCH; i < 2 * BATCH; i++)
                    fill(i, 0x100u + (uint32_t)i);
                first.open();
                ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
                plat_sleep_ms(20); // the completion thread resets the first batch's buffers
                EXPECT_EQ(words[BATCH - 1], 0x100u + BATCH - 1);
                EXPECT_EQ(words[BATCH], 0u) << "the second batch is held";
                second.open();
            }
            for (int i = 0; i < 2 * BATCH; i++)
                EXPECT_EQ(words[i], 0x100u + (uint32_t)i) << i;
            for (int i = 0; i < ROUNDS; i++) {
                int word = 2 * BATCH + i % BATCH;
                ASSERT_EQ(vk_sync_fence_wait(fill(word, (uint32_t)i), WAIT_FOREVER), 1);
                ASSERT_EQ(words[word], (uint32_t)i) << "round " << i;
            }
            vk_sync_shutdown();
            vk_exec_xfer_shutdown();
            vk_mem_shutdown();
            vk_shutdown();
        });
        EXPECT_TRUE(ran_clean(r)) << "ZYQ_VK_RECORDER=" << recorder;
    }
}

// ZYQ_WAIT_SITES=1: fence waits are counted by the code that waits and logged every 2 s.
TEST(VkSyncThreads, WaitSitesAreLoggedEveryTwoSeconds)
{
    ChildResult r = run_on_device({}, [] {
        setenv("ZYQ_WAIT_SITES", "1", 1); // the environment only, not the settings
        ASSERT_EQ(vk_init(), 1);
        vk_sync_fence_wait(vk_sync_submit(nullptr, 0), WAIT_FOREVER); // the period begins
        uint64_t t0 = plat_now_ns();
        while (plat_now_ns() - t0 < 2300000000ull) {
            vk_sync_fence_wait(vk_sync_submit(nullptr, 0), WAIT_FOREVER);
            plat_sleep_ms(50);
        }
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_GE(count_of(r.err, "vk: fence waits from 0x"), 1u) << r.err;
    EXPECT_TRUE(has(r.err, " waits, ")) << r.err;
    EXPECT_TRUE(has(r.err, " ms in 2.")) << "one line per site and period of just over 2 s";
}
