// A stand-in for the deferred command recorder (runtime/vk_rec), which is not built yet: every
// recorded command is the Vulkan command, called at once. The recorder unit replaces this file.
#include "runtime/vk_rec.h"

void rc_vkCmdBindPipeline(VkCommandBuffer cb, VkPipelineBindPoint bind_point, VkPipeline pipeline)
{
    vkCmdBindPipeline(cb, bind_point, pipeline);
}

void rc_vkCmdCopyBuffer(VkCommandBuffer cb, VkBuffer src, VkBuffer dst, uint32_t n,
                        const VkBufferCopy *regions)
{
    vkCmdCopyBuffer(cb, src, dst, n, regions);
}

void rc_vkCmdCopyBufferToImage(VkCommandBuffer cb, VkBuffer src, VkImage dst, VkImageLayout layout,
                               uint32_t n, const VkBufferImageCopy *regions)
{
    vkCmdCopyBufferToImage(cb, src, dst, layout, n, regions);
}

void rc_vkCmdCopyImageToBuffer(VkCommandBuffer cb, VkImage src, VkImageLayout layout, VkBuffer dst,
                               uint32_t n, const VkBufferImageCopy *regions)
{
    vkCmdCopyImageToBuffer(cb, src, layout, dst, n, regions);
}

void rc_vkCmdDispatch(VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z)
{
    vkCmdDispatch(cb, x, y, z);
}

void rc_vkCmdFillBuffer(VkCommandBuffer cb, VkBuffer dst, VkDeviceSize offset, VkDeviceSize size,
                        uint32_t value)
{
    vkCmdFillBuffer(cb, dst, offset, size, value);
}

void rc_vkCmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo *dependency)
{
    vkCmdPipelineBarrier2(cb, dependency);
}

void rc_vkCmdPushConstants(VkCommandBuffer cb, VkPipelineLayout layout, VkShaderStageFlags stages,
                           uint32_t offset, uint32_t size, const void *values)
{
    vkCmdPushConstants(cb, layout, stages, offset, size, values);
}

void rc_vkCmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 stage, VkQueryPool pool,
                             uint32_t query)
{
    vkCmdWriteTimestamp2(cb, stage, pool, query);
}

void rec_push(PFN_vkCmdPushDescriptorSetKHR push, VkCommandBuffer cb,
              VkPipelineBindPoint bind_point, VkPipelineLayout layout, uint32_t set, uint32_t count,
              const VkWriteDescriptorSet *writes)
{
    push(cb, bind_point, layout, set, count, writes);
}
