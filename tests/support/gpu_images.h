// Images on the test device for the tests and benchmarks of the present's scalers: RGBA8 images
// filled from and read back to host pixels, and one-shot command buffers submitted under the
// queue lock. The device is up (vk_init) before any of these runs.
#pragma once

#include <string.h>

#include <functional>
#include <vector>

#include "runtime/vk.h"

struct GpuImage {
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation alloc = VK_NULL_HANDLE;
    uint32_t w = 0, h = 0;
};

// An image of the format (RGBA8 unless given), usable for transfers too.
inline GpuImage gpu_image(uint32_t w, uint32_t h, VkImageUsageFlags usage,
                          VkFormat format = VK_FORMAT_R8G8B8A8_UNORM)
{
    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = {w, h, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    GpuImage g;
    g.w = w;
    g.h = h;
    if (vmaCreateImage(vk_ctx()->vma, &ii, &ai, &g.image, &g.alloc, NULL) != VK_SUCCESS)
        g.image = VK_NULL_HANDLE;
    return g;
}

inline void gpu_image_free(GpuImage &g)
{
    if (g.image)
        vmaDestroyImage(vk_ctx()->vma, g.image, g.alloc);
    g = GpuImage();
}

// A host-visible buffer of n bytes, mapped at *ptr.
struct GpuBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation alloc = VK_NULL_HANDLE;
    uint8_t *ptr = nullptr;
};

inline GpuBuffer gpu_host_buffer(VkDeviceSize n)
{
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = n;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    GpuBuffer b;
    VmaAllocationInfo info = {};
    if (vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &b.buffer, &b.alloc, &info) == VK_SUCCESS)
        b.ptr = (uint8_t *)info.pMappedData;
    return b;
}

inline void gpu_buffer_free(GpuBuffer &b)
{
    if (b.buffer)
        vmaDestroyBuffer(vk_ctx()->vma, b.buffer, b.alloc);
    b = GpuBuffer();
}

// Records with record into a new command buffer, submits it and waits for it; 1 when it ran.
inline int gpu_run(const std::function<void(VkCommandBuffer)> &record)
{
    VkCtx *c = vk_ctx();
    VkCommandPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pi.queueFamilyIndex = c->gfx_family;
    VkCommandPool pool;
    if (vkCreateCommandPool(c->device, &pi, NULL, &pool) != VK_SUCCESS)
        return 0;
    VkCommandBufferAllocateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ci.commandPool = pool;
    ci.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ci.commandBufferCount = 1;
    VkCommandBuffer cb;
    vkAllocateCommandBuffers(c->device, &ci, &cb);
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    record(cb);
    vkEndCommandBuffer(cb);
    VkFenceCreateInfo fi = {};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence;
    vkCreateFence(c->device, &fi, NULL, &fence);
    VkCommandBufferSubmitInfo cs = {};
    cs.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cs.commandBuffer = cb;
    VkSubmitInfo2 si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cs;
    vk_queue_lock();
    VkResult r = vkQueueSubmit2(c->gfx_queue, 1, &si, fence);
    vk_queue_unlock();
    if (r == VK_SUCCESS)
        r = vkWaitForFences(c->device, 1, &fence, VK_TRUE, 60000000000ull);
    vkDestroyFence(c->device, fence, NULL);
    vkDestroyCommandPool(c->device, pool, NULL);
    return r == VK_SUCCESS;
}

// A layout change of the whole image that waits for and makes visible every earlier access.
inline void gpu_image_layout(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to)
{
    VkImageMemoryBarrier2 b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dep = {};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &dep);
}

inline VkBufferImageCopy gpu_whole_copy(const GpuImage &g)
{
    VkBufferImageCopy r = {};
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {g.w, g.h, 1};
    return r;
}

// Fills the image with w x h RGBA pixels and leaves it in layout.
inline int gpu_image_fill(const GpuImage &g, const std::vector<uint8_t> &rgba, VkImageLayout layout)
{
    GpuBuffer b = gpu_host_buffer(rgba.size());
    if (!b.ptr)
        return 0;
    memcpy(b.ptr, rgba.data(), rgba.size());
    vmaFlushAllocation(vk_ctx()->vma, b.alloc, 0, VK_WHOLE_SIZE);
    int ok = gpu_run([&](VkCommandBuffer cb) {
        gpu_image_layout(cb, g.image, VK_IMAGE_LAYOUT_UNDEFINED,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkBufferImageCopy r = gpu_whole_copy(g);
        vkCmdCopyBufferToImage(cb, b.buffer, g.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
        gpu_image_layout(cb, g.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, layout);
    });
    gpu_buffer_free(b);
    return ok;
}

// The image's pixels (of `bytes` bytes each), read from layout (which it keeps); empty when the
// read failed.
inline std::vector<uint8_t> gpu_image_read(const GpuImage &g, VkImageLayout layout,
                                           size_t bytes = 4)
{
    size_t n = (size_t)g.w * g.h * bytes;
    GpuBuffer b = gpu_host_buffer(n);
    if (!b.ptr)
        return {};
    int ok = gpu_run([&](VkCommandBuffer cb) {
        gpu_image_layout(cb, g.image, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy r = gpu_whole_copy(g);
        vkCmdCopyImageToBuffer(cb, g.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, b.buffer, 1, &r);
        gpu_image_layout(cb, g.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, layout);
    });
    std::vector<uint8_t> out;
    if (ok) {
        vmaInvalidateAllocation(vk_ctx()->vma, b.alloc, 0, VK_WHOLE_SIZE);
        out.assign(b.ptr, b.ptr + n);
    }
    gpu_buffer_free(b);
    return out;
}

// Records a linear-filtered blit of the crop {x, y, w, h} of src (in the general layout) into
// the rectangle (dx, dy, dw, dh) of dst (in transfer-destination layout): the present's own
// scaling when FSR does not run.
inline void gpu_bilinear_blit(VkCommandBuffer cb, VkImage src, const int *crop, VkImage dst, int dx,
                              int dy, int dw, int dh)
{
    VkImageBlit blit = {};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[0] = {crop[0], crop[1], 0};
    blit.srcOffsets[1] = {crop[0] + crop[2], crop[1] + crop[3], 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.dstOffsets[0] = {dx, dy, 0};
    blit.dstOffsets[1] = {dx + dw, dy + dh, 1};
    vkCmdBlitImage(cb, src, VK_IMAGE_LAYOUT_GENERAL, dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                   &blit, VK_FILTER_LINEAR);
}
