// The stand-in for submission and completion keeps the promises the memory module relies on:
// values grow by one per submission, callbacks run on the completion thread in the order added
// once their value is reached, a fence wait returns once those callbacks have run, and a value
// never issued is not waited for.
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"
#include "tests/support/vk_memory.h"
#include "tests/support/vulkan_device.h"

namespace
{

struct Seen {
    std::vector<int> order;
    std::atomic<int> thread{0};
};

Seen seen;

void note(void *arg)
{
    seen.order.push_back((int)(intptr_t)arg);
    seen.thread = plat_thread_id();
}

} // namespace

TEST(VkSyncStandinThreads, CallbacksRunInTheirOrderOnceTheirValueIsReached)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t first = vk_sync_submit(nullptr, 0);
        EXPECT_EQ(vk_sync_submit(nullptr, 0), first + 1);
        EXPECT_EQ(vk_sync_fence_wait(first + 2, 0), 0) << "never issued";
        vk_completion_add(first + 2, note, (void *)1);
        vk_completion_add(first, note, (void *)2); // reached, but added after the first
        ASSERT_EQ(vk_sync_fence_wait(first + 1, WAIT_FOREVER), 1);
        EXPECT_TRUE(seen.order.empty()) << "the first callback waits for its value";
        uint64_t third = vk_sync_submit(nullptr, 0);
        ASSERT_EQ(vk_sync_fence_wait(third, WAIT_FOREVER), 1);
        EXPECT_EQ(seen.order, (std::vector<int>{1, 2}));
        EXPECT_NE(seen.thread, plat_thread_id()) << "never on the submitting thread";
        EXPECT_GE(vk_sync_fence_done(), third);
        vk_completion_add(third + 1, note, (void *)3);
        memory_teardown();
        EXPECT_EQ(seen.order, (std::vector<int>{1, 2, 3})) << "shutdown runs what is left";
    });
    EXPECT_TRUE(ran_clean(r));
}
