// The deferred command recorder (runtime/vk_rec): recorded Vulkan commands. Each takes the
// arguments of the Vulkan command of its name. When the recorder is live and records the command
// buffer, the command and copies of the arrays it points to go to the recorder's ring, and the
// "vk recorder" thread issues them later in order; otherwise the Vulkan command is called at
// once. Nothing fails towards the caller, and the caller's arrays need not outlive the call.
#pragma once

#include <vulkan/vulkan.h>

void rc_vkCmdBindPipeline(VkCommandBuffer cb, VkPipelineBindPoint bind_point, VkPipeline pipeline);
void rc_vkCmdCopyBuffer(VkCommandBuffer cb, VkBuffer src, VkBuffer dst, uint32_t n,
                        const VkBufferCopy *regions);
void rc_vkCmdCopyBufferToImage(VkCommandBuffer cb, VkBuffer src, VkImage dst, VkImageLayout layout,
                               uint32_t n, const VkBufferImageCopy *regions);
void rc_vkCmdCopyImageToBuffer(VkCommandBuffer cb, VkImage src, VkImageLayout layout, VkBuffer dst,
                               uint32_t n, const VkBufferImageCopy *regions);
void rc_vkCmdDispatch(VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z);
void rc_vkCmdFillBuffer(VkCommandBuffer cb, VkBuffer dst, VkDeviceSize offset, VkDeviceSize size,
                        uint32_t value);
void rc_vkCmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo *dependency);
void rc_vkCmdPushConstants(VkCommandBuffer cb, VkPipelineLayout layout, VkShaderStageFlags stages,
                           uint32_t offset, uint32_t size, const void *values);
void rc_vkCmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 stage, VkQueryPool pool,
                             uint32_t query);
// A push of descriptor writes through push (the device's vkCmdPushDescriptorSetKHR), recorded
// the same way with the writes and their buffer and image information copied.
void rec_push(PFN_vkCmdPushDescriptorSetKHR push, VkCommandBuffer cb,
              VkPipelineBindPoint bind_point, VkPipelineLayout layout, uint32_t set, uint32_t count,
              const VkWriteDescriptorSet *writes);
