// The replay's view cache on lavapipe with the validation layer on: repeated requests share a
// view, block views are views of their own, and every view of an image goes, deferred, with it.
#include <set>

#include <gtest/gtest.h>

#include "tests/support/vk_memory.h"
#include "tests/support/vulkan_device.h"

namespace
{

// A registry-like colour image: 4 levels and 2 layers, sampled and renderable.
VkTexImage target_image(VmaAllocation *alloc)
{
    VkTexImage t = {};
    t.format = VK_FORMAT_R8G8B8A8_UNORM;
    t.type = VK_IMAGE_TYPE_2D;
    t.view_type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    t.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    t.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    t.width = t.height = 64;
    t.depth = 1;
    t.levels = 4;
    t.layers = 2;
    t.samples = 1;
    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = t.type;
    ii.format = t.format;
    ii.extent = {t.width, t.height, 1};
    ii.mipLevels = t.levels;
    ii.arrayLayers = t.layers;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = t.usage;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    EXPECT_EQ(vmaCreateImage(vk_ctx()->vma, &ii, &ai, &t.image, alloc, NULL), VK_SUCCESS);
    return t;
}

VkImageView target(const VkTexImage &t, uint32_t level, uint32_t base, int blocks)
{
    return vk_exec_target_view(&t, t.format, VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_ASPECT_COLOR_BIT,
                               level, base, 1, blocks);
}

// The image goes as the registry destroys it: its views first, then the image, all deferred.
void image_gone(const VkTexImage &t, VmaAllocation alloc)
{
    vk_texture_lock();
    vk_exec_image_gone(t.image);
    vk_texture_unlock();
    vk_defer_image(t.image, alloc);
}

} // namespace

TEST(VkExecViewsThreads, RequestsShareViewsAndTheImageTakesAllOfThemAlong)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        vk_texture_lock();
        vk_exec_image_gone(VK_NULL_HANDLE);
        vk_texture_unlock();
        EXPECT_EQ(vk_mem_deferred_count(), 0) << "no view was ever requested";

        VmaAllocation a, b;
        VkTexImage one = target_image(&a), two = target_image(&b);
        VkImageView v = target(one, 1, 0, 0);
        ASSERT_NE(v, VK_NULL_HANDLE);
        EXPECT_EQ(target(one, 1, 0, 0), v) << "the same request, the same view";
        VkImageView blocks = target(one, 1, 0, 1);
        EXPECT_NE(blocks, v) << "a block view is a view of its own";
        EXPECT_EQ(target(one, 1, 0, 1), blocks);
        VkImageView layer1 = target(one, 1, 1, 0);
        EXPECT_NE(layer1, v);
        EXPECT_NE(layer1, blocks);
        VkImageView other = target(two, 1, 0, 0);
        EXPECT_NE(other, v) << "another image, another view";

        vk_mem_collect();
        int before = vk_mem_deferred_count();
        vk_upload_begin(); // holds the deferred objects until its batch is done
        image_gone(one, a);
        EXPECT_EQ(vk_mem_deferred_count(), before + 4) << "three views and the image";
        vk_upload_end();
        vk_upload_flush(1);

        // Its former keys make new views; the other image keeps its own.
        VmaAllocation c;
        VkTexImage again = target_image(&c);
        VkImageView fresh = target(again, 1, 0, 0);
        EXPECT_NE(fresh, VK_NULL_HANDLE);
        EXPECT_EQ(target(two, 1, 0, 0), other);
        vk_upload_begin();
        image_gone(again, c);
        image_gone(two, b);
        EXPECT_EQ(vk_mem_deferred_count(), 4) << "two views and two images";
        vk_upload_end();
        vk_upload_flush(1);
        vk_mem_collect();
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// The last few views found are kept aside from the map: more keys than that list holds, asked
// in turns, keep their views, and an image that goes takes its views out of the list too, so a
// request for the same image handle right after (its destruction is still deferred) makes a new
// view rather than answering with the one on its way out.
TEST(VkExecViewsThreads, RecentViewsKeepTheirKeysAndLeaveWithTheirImage)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        VmaAllocation a;
        VkTexImage one = target_image(&a);
        VkImageView v[2][4] = {};
        for (uint32_t level = 0; level < 4; level++)
            for (uint32_t layer = 0; layer < 2; layer++) {
                v[layer][level] = target(one, level, layer, 0);
                ASSERT_NE(v[layer][level], VK_NULL_HANDLE);
            }
        for (int round = 0; round < 3; round++)
            for (uint32_t level = 0; level < 4; level++)
                for (uint32_t layer = 0; layer < 2; layer++)
                    EXPECT_EQ(target(one, level, layer, 0), v[layer][level])
                        << "level " << level << " layer " << layer;
        std::set<VkImageView> distinct(&v[0][0], &v[0][0] + 8);
        EXPECT_EQ(distinct.size(), 8u) << "every key has a view of its own";

        vk_upload_begin(); // the image and its views stay alive, deferred
        vk_texture_lock();
        vk_exec_image_gone(one.image);
        vk_texture_unlock();
        VkImageView after = target(one, 3, 1, 0);
        EXPECT_NE(after, VK_NULL_HANDLE);
        EXPECT_NE(after, v[1][3]) << "a view of an image that went was answered";
        image_gone(one, a);
        vk_upload_end();
        vk_upload_flush(1);
        vk_mem_collect();
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}
