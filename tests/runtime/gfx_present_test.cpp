// The queue lock: recursive for its holder, exclusive against every other thread.
#include <atomic>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"
#include "runtime/vk.h"

namespace
{

std::atomic<int> taken;

void take_queue(void *)
{
    vk_queue_lock();
    taken = 1;
    vk_queue_unlock();
}

} // namespace

TEST(VkQueueLockThreads, RecursiveForItsHolderExclusiveForOthers)
{
    vk_queue_lock();
    vk_queue_lock();
    PlatThread *t = plat_thread_new(take_queue, NULL, "queue user");
    vk_queue_unlock();
    plat_sleep_ms(30);
    EXPECT_EQ(taken.load(), 0) << "still held once";
    vk_queue_unlock();
    plat_thread_join(t);
    EXPECT_EQ(taken.load(), 1);
}
