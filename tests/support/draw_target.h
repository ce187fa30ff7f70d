// A render target of the case's own for draws replayed from op streams, outside the guest's
// textures: an RGBA8 image in the general layout with its view and a host buffer it is copied to.
// Through the replay's handler table, OP_CLEAR_COLOR opens a pass on it (cleared to black) and
// OP_CLEAR_DS closes the pass and copies the image out.
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

#include "runtime/tex.h"
#include "runtime/vk.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_rec.h"

namespace draw_target
{

// The case's target: an image in the general layout, its view, and a host buffer it is copied
// to when the pass closes.
struct Target {
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    VkBuffer out = VK_NULL_HANDLE;
    VmaAllocation out_alloc = nullptr;
    uint32_t *pixels = nullptr;
};

inline Target target;
inline uint32_t SIZE = 16;

// Makes the target of size x size pixels; false when it cannot be made.
inline bool target_make(uint32_t size)
{
    SIZE = size;
    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {SIZE, SIZE, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    if (vmaCreateImage(vk_ctx()->vma, &ii, &ai, &target.image, &target.alloc, nullptr) !=
        VK_SUCCESS)
        return false;
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = target.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ii.format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(vk_ctx()->device, &vi, NULL, &target.view) != VK_SUCCESS)
        return false;
    VkCommandBuffer cb = vk_upload_begin();
    VkImageMemoryBarrier2 b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = target.image;
    b.subresourceRange = vi.subresourceRange;
    VkDependencyInfo di = {};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &di);
    vk_upload_end();
    vk_upload_flush(1);
    target.pixels = (uint32_t *)vk_staging(SIZE * SIZE * 4, &target.out, &target.out_alloc);
    return target.pixels != nullptr;
}

inline void target_free()
{
    vkDestroyImageView(vk_ctx()->device, target.view, NULL);
    vmaDestroyImage(vk_ctx()->vma, target.image, target.alloc);
    vmaDestroyBuffer(vk_ctx()->vma, target.out, target.out_alloc);
    target = Target{};
}

// OP_CLEAR_COLOR opens the case's pass, cleared to black.
inline void pass_open(VkExec *ex, uint32_t, const void *)
{
    VkRenderingAttachmentInfo ca = {};
    ca.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    ca.imageView = target.view;
    ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    ca.clearValue.color = {{0, 0, 0, 1}};
    VkRenderingInfo ri = {};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {SIZE, SIZE}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    rc_vkCmdBeginRendering(ex->cb, &ri);
    ex->recorded++;
    ex->in_pass = 1;
    ex->pass_w = ex->pass_h = SIZE;
    ex->pass_ncolor = 1;
    ex->color[0] = VkExecTarget{};
    ex->color[0].image = target.image;
    ex->color[0].nvn_format = NVN_FORMAT_RGBA8;
    ex->color[0].width = ex->color[0].height = SIZE;
    ex->pipe.color_fmt[0] = NVN_FORMAT_RGBA8;
    ex->rt_resolved = 1; // the case's target stands in for resolved ones
    ex->dirty = VK_EXEC_DIRTY_ALL;
}

// OP_CLEAR_DS closes it and copies the image out.
inline void pass_close(VkExec *ex, uint32_t, const void *)
{
    rc_vkCmdEndRendering(ex->cb);
    ex->in_pass = 0;
    ex->color[0] = VkExecTarget{};
    ex->rt_resolved = 0;
    rec_memory_barrier(ex->cb, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                       VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                       VK_ACCESS_2_TRANSFER_READ_BIT);
    VkBufferImageCopy region = {};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {SIZE, SIZE, 1};
    rc_vkCmdCopyImageToBuffer(ex->cb, target.image, VK_IMAGE_LAYOUT_GENERAL, target.out, 1,
                              &region);
    rec_memory_barrier(ex->cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    ex->recorded += 4;
}

// Puts the two handlers into the replay's table.
inline void install()
{
    vk_exec_handlers[OP_CLEAR_COLOR] = pass_open;
    vk_exec_handlers[OP_CLEAR_DS] = pass_close;
}

} // namespace draw_target
