// GPU breadcrumbs: the marker words and their descriptions, and a device without buffer markers
// (lavapipe), on which every call does nothing.
#include <string>

#include <gtest/gtest.h>

#include "runtime/vk.h"
#include "tests/support/vulkan_device.h"

// Pins down the 32-bit marker words, their translation into text, and the silence of the marker
// calls when the device cannot write markers. A word holds a code in its top 4 bits and the low 28
// bits of a running number below, so code 1 with number 5 gives 0x10000005. The description test
// builds most of its words with vk_crumb_value, which ties packing and unpacking together. The
// last test needs a started device and runs in a child.
TEST(VkCrumbs, MarkerWords)
{
    EXPECT_EQ(vk_crumb_value(VK_CRUMB_SUBMIT, 5), 0x10000005u);
    EXPECT_EQ(vk_crumb_value(VK_CRUMB_PRESENT, (1ull << 28) + 5), 0x60000005u)
        << "only the low 28 bits of the number";
    EXPECT_EQ(vk_crumb_value(VK_CRUMB_PRESENT_END, ~0ull), 0x7FFFFFFFu);
    EXPECT_EQ(vk_crumb_value(VK_CRUMB_ASTC, 0), 0x50000000u);
}

TEST(VkCrumbs, Descriptions)
{
    // The last two words are written by hand to reach the edges. Code 0 with number 7 reads
    // "nothing 7", unlike the all-zero word, and code 8 lies past PRESENT_END (7), so the whole
    // word is printed in hex.
    const struct {
        uint32_t word;
        const char *text;
    } cases[] = {
        {0, "nothing yet"},
        {vk_crumb_value(VK_CRUMB_SUBMIT, 3), "the start of a part of submission 3"},
        {vk_crumb_value(VK_CRUMB_SUBMIT_END, 3), "the end of submission 3"},
        {vk_crumb_value(VK_CRUMB_UPLOAD, 9), "the start of upload batch 9"},
        {vk_crumb_value(VK_CRUMB_UPLOAD_END, 9), "the end of upload batch 9"},
        {vk_crumb_value(VK_CRUMB_ASTC, 2), "ASTC decode chunk 2"},
        {vk_crumb_value(VK_CRUMB_PRESENT, 12), "the start of present 12"},
        {vk_crumb_value(VK_CRUMB_PRESENT_END, 12), "the end of present 12"},
        {0x00000007, "nothing 7"},
        {0x80000001, "unknown code 0x80000001"},
    };
    for (const auto &c : cases) {
        char text[96];
        vk_crumb_describe(c.word, text, sizeof text);
        EXPECT_STREQ(text, c.text) << std::hex << c.word;
    }
}

TEST(VkCrumbsThreads, OffWithoutBufferMarkers)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        VkCtx *c = vk_ctx();
        ASSERT_EQ(c->has_buffer_marker, 0);
        VkCommandPoolCreateInfo pool_info = {};
        pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pool_info.queueFamilyIndex = c->gfx_family;
        VkCommandPool pool;
        ASSERT_EQ(vkCreateCommandPool(c->device, &pool_info, NULL, &pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo cb_info = {};
        cb_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        cb_info.commandPool = pool;
        cb_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cb_info.commandBufferCount = 1;
        VkCommandBuffer cb;
        ASSERT_EQ(vkAllocateCommandBuffers(c->device, &cb_info, &cb), VK_SUCCESS);
        VkCommandBufferBeginInfo begin = {};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cb, &begin);
        // A real recording command buffer and a null handle are both passed, since without buffer
        // markers the call must return before it uses the handle.
        vk_crumb(cb, VK_CRUMB_SUBMIT, 1);
        vk_crumb(VK_NULL_HANDLE, VK_CRUMB_SUBMIT_END, 1);
        vkEndCommandBuffer(cb);
        vk_crumbs_report();
        // Destroying the pool also frees its command buffer, and it has to happen while the device
        // still exists, so before vk_shutdown.
        vkDestroyCommandPool(c->device, pool, NULL);
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(r.err.find("breadcrumbs"), std::string::npos) << r.err;
}
