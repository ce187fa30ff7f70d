// ASTC decodes on the compute decoder of the Vulkan device in one upload batch: the blocks from a
// staging buffer into a fresh RGBA8 image of some levels, with the decoder's own read-back of the
// texels and a copy of the image's levels back to the host. The device must be up.
#pragma once

#include <string.h>

#include <vector>

#include "runtime/vk.h"
#include "runtime/vk_rec.h"

// The caller gives each level's size and none is derived here, so they have to follow the mip
// chain of level 0: under an 8 x 8 level 0, level 1 is 4 x 4.
struct AstcGpuLevel {
    uint32_t width, height;
    VkDeviceSize src; // where its blocks start in the block buffer
};

struct AstcGpuResult {
    // What vk_astc_record returned; it stays 0, with both vectors empty, when the image can't be
    // created.
    int recorded = 0;
    std::vector<uint8_t> decoder_out, image_out; // all levels, one after the other
};

namespace astc_gpu_detail
{

// Returns the mapped memory of a new staging buffer with every byte set to fill. The caller owns
// buf and alloc and destroys them.
inline void *host_buffer(VkDeviceSize size, uint8_t fill, VkBuffer *buf, VmaAllocation *alloc)
{
    void *p = vk_staging(size, buf, alloc);
    memset(p, fill, size);
    return p;
}

// A global memory barrier: it orders accesses to buffers and images alike but changes no image
// layout, which is left to to_general.
inline void barrier(VkCommandBuffer cb, VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                    VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access)
{
    VkMemoryBarrier2 mb = {};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = src_stage;
    mb.srcAccessMask = src_access;
    mb.dstStageMask = dst_stage;
    mb.dstAccessMask = dst_access;
    VkDependencyInfo di = {};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    rc_vkCmdPipelineBarrier2(cb, &di);
}

inline void to_general(VkCommandBuffer cb, VkImage image, uint32_t levels)
{
    VkImageMemoryBarrier2 ib = {};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    ib.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
    ib.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    ib.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    // The undefined old layout lets the driver drop the contents, which is fine only because the
    // image is fresh. GENERAL then serves both the copies into the image and the copy out of it,
    // so one transition is enough.
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = image;
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, 1};
    VkDependencyInfo di = {};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &ib;
    rc_vkCmdPipelineBarrier2(cb, &di);
}

} // namespace astc_gpu_detail

// Decodes the levels (level 0 first, each smaller than the one before) from blocks, of which
// only the first src_size bytes reach the device's source buffer.
inline AstcGpuResult astc_gpu_decode(const std::vector<uint8_t> &blocks, VkDeviceSize src_size,
                                     const std::vector<AstcGpuLevel> &levels, uint32_t bw,
                                     uint32_t bh, bool srgb)
{
    using namespace astc_gpu_detail;
    VkCtx *c = vk_ctx();
    AstcGpuResult result;
    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
    // Level 0 sets the extent, so levels must not be empty.
    ii.extent = {levels[0].width, levels[0].height, 1};
    ii.mipLevels = (uint32_t)levels.size();
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
               VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage image;
    VmaAllocation image_alloc;
    if (vmaCreateImage(c->vma, &ii, &ai, &image, &image_alloc, NULL) != VK_SUCCESS)
        return result;
    // Both outputs hold the levels packed without gaps, 4 bytes a texel: 8 x 8 and 4 x 4 take 256
    // + 64 = 320 bytes.
    VkDeviceSize out_bytes = 0;
    for (const AstcGpuLevel &l : levels)
        out_bytes += (VkDeviceSize)l.width * l.height * 4;
    VkBuffer src, decoded, copied;
    VmaAllocation src_alloc, decoded_alloc, copied_alloc;
    // A src_size below blocks.size() cuts the blocks short; one above it leaves the zero fill
    // after them.
    memcpy(host_buffer(src_size, 0, &src, &src_alloc), blocks.data(),
           src_size < blocks.size() ? src_size : blocks.size());
    vmaFlushAllocation(c->vma, src_alloc, 0, VK_WHOLE_SIZE);
    // The two outputs start with different fills, so a texel that neither path writes differs
    // between them instead of matching by accident.
    uint8_t *decoded_map = (uint8_t *)host_buffer(out_bytes, 0x5A, &decoded, &decoded_alloc);
    uint8_t *copied_map = (uint8_t *)host_buffer(out_bytes, 0xA5, &copied, &copied_alloc);
    std::vector<VkAstcRegion> regions;
    std::vector<VkBufferImageCopy> copies;
    VkDeviceSize at = 0;
    for (uint32_t i = 0; i < levels.size(); i++) {
        regions.push_back({levels[i].src, levels[i].width, levels[i].height, 1, i, 0, {0, 0, 0}});
        VkBufferImageCopy copy = {};
        // Each level starts where the one before ended: with 8 x 8 and 4 x 4 the offsets are 0 and
        // 256. The row length stays 0, which Vulkan reads as tightly packed rows.
        copy.bufferOffset = at;
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
        copy.imageExtent = {levels[i].width, levels[i].height, 1};
        copies.push_back(copy);
        at += (VkDeviceSize)levels[i].width * levels[i].height * 4;
    }
    VkCommandBuffer cb = vk_upload_begin();
    to_general(cb, image, (uint32_t)levels.size());
    result.recorded = vk_astc_record(cb, src, src_size, regions.data(), (int)regions.size(), bw, bh,
                                     srgb, image, VK_IMAGE_ASPECT_COLOR_BIT, decoded);
    // The copy out must see the texels copied into the image, so those writes are made visible to
    // transfer reads first.
    barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
            VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    rc_vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_GENERAL, copied, (uint32_t)copies.size(),
                              copies.data());
    // Makes the copied bytes available to the host, which reads them through the mappings.
    barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
            VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    vk_upload_end();
    // The mappings are read and the buffers destroyed right after this, so the device has to be
    // done with the batch by then.
    vk_upload_flush(1);
    // Memory that is not host-coherent needs this before the host reads it, as the source needed
    // its flush after the memcpy.
    vmaInvalidateAllocation(c->vma, decoded_alloc, 0, VK_WHOLE_SIZE);
    vmaInvalidateAllocation(c->vma, copied_alloc, 0, VK_WHOLE_SIZE);
    // The results are copied out before the buffers go, since the mappings end with them.
    result.decoder_out.assign(decoded_map, decoded_map + out_bytes);
    result.image_out.assign(copied_map, copied_map + out_bytes);
    vmaDestroyBuffer(c->vma, src, src_alloc);
    vmaDestroyBuffer(c->vma, decoded, decoded_alloc);
    vmaDestroyBuffer(c->vma, copied, copied_alloc);
    vk_defer_image(image, image_alloc);
    return result;
}
