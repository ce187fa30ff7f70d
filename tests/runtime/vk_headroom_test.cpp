// VRAM headroom: the block and budget arithmetic as tables, and the "vk headroom" thread on
// lavapipe keeping a block ahead of an allocation made on another thread.
#include <string>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"
#include "runtime/sizes.h"
#include "runtime/vk.h"
#include "tests/support/vulkan_device.h"

TEST(VkHeadroom, BlockSize)
{
    EXPECT_EQ(vk_headroom_block(GiB), 128 * MiB) << "an eighth of a heap of 1 GiB";
    EXPECT_EQ(vk_headroom_block(GiB + 1), 256 * MiB);
    EXPECT_EQ(vk_headroom_block(512 * MiB), 64 * MiB);
    EXPECT_EQ(vk_headroom_block(24 * GiB), 256 * MiB);
}

TEST(VkHeadroom, RoomInTheBudget)
{
    const struct {
        uint64_t budget, usage, block;
        int room;
    } cases[] = {
        {1000 * MiB, 400 * MiB, 256 * MiB, 0}, // 850 MiB is below 912 MiB
        {2000 * MiB, 400 * MiB, 256 * MiB, 1},
        {0, 0, 256 * MiB, 0},                    // no budget known
        {10000 * MiB, 7988 * MiB, 256 * MiB, 1}, // 8500 MiB exactly
        {10000 * MiB, 7988 * MiB + 1, 256 * MiB, 0},
        {8 * GiB, 8 * GiB, 256 * MiB, 0}, // a full heap
    };
    for (const auto &c : cases)
        EXPECT_EQ(vk_headroom_room(c.budget, c.usage, c.block), c.room)
            << c.budget / MiB << " MiB budget, " << c.usage / MiB << " MiB used";
}

// The test's allocation makes the allocator's first block of a memory type; the thread then
// keeps the next one ahead.
TEST(VkHeadroomThreads, TheThreadKeepsABlockAhead)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        VkCtx *c = vk_ctx();
        VkBufferCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = 1 << 20;
        info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        VmaAllocationCreateInfo alloc = {};
        alloc.usage = VMA_MEMORY_USAGE_AUTO;
        VkBuffer buffer;
        VmaAllocation allocation;
        ASSERT_EQ(vmaCreateBuffer(c->vma, &info, &alloc, &buffer, &allocation, NULL), VK_SUCCESS);
        // The buffer's block, and the one made ahead of it.
        VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
        vmaGetHeapBudgets(c->vma, budgets);
        for (int i = 0; i < 1000 && budgets[0].statistics.blockCount < 2; i++) {
            plat_sleep_ms(10);
            vmaGetHeapBudgets(c->vma, budgets);
        }
        EXPECT_EQ(budgets[0].statistics.blockCount, 2u) << "no block was made ahead";
        vmaDestroyBuffer(c->vma, buffer, allocation);
        vk_shutdown();
        ASSERT_EQ(vk_init(), 1) << "the thread starts again with the next device";
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk: headroom: the next VMA block of each memory type in use is "
                              "allocated on a background thread (ZYQ_VRAM_HEADROOM=0 turns it "
                              "off)\n"),
              2u)
        << r.err;
    EXPECT_NE(r.err.find("vk: headroom: a 256 MiB block of memory type 0 allocated ahead (1 so "
                         "far; "),
              std::string::npos)
        << r.err;
}

TEST(VkHeadroomThreads, OffBySetting)
{
    ChildResult r = run_on_device({{"ZYQ_VRAM_HEADROOM", "0"}}, [] {
        EXPECT_EQ(vk_headroom_callbacks(), nullptr);
        ASSERT_EQ(vk_init(), 1);
        EXPECT_EQ(vk_selftest(), 0);
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(r.err.find("vk: headroom"), std::string::npos) << r.err;
}
