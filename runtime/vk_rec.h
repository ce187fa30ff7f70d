// The deferred command recorder (runtime/vk_rec): Vulkan commands recorded through these
// functions go, while the recorder records the command buffer, into its ring with copies of the
// arrays they point to and are issued in order by the "vk recorder" thread; otherwise they are
// called at once. No result and no failure reach the caller, and the caller's arrays need not
// outlive the call.
#pragma once

#include <vulkan/vulkan.h>

// The commands of the same names, with their arguments.
void rc_vkCmdSetCullMode(VkCommandBuffer cb, VkCullModeFlags mode);
void rc_vkCmdSetFrontFace(VkCommandBuffer cb, VkFrontFace face);
void rc_vkCmdSetPrimitiveTopology(VkCommandBuffer cb, VkPrimitiveTopology topology);
void rc_vkCmdSetDepthTestEnable(VkCommandBuffer cb, VkBool32 on);
void rc_vkCmdSetDepthWriteEnable(VkCommandBuffer cb, VkBool32 on);
void rc_vkCmdSetDepthCompareOp(VkCommandBuffer cb, VkCompareOp op);
void rc_vkCmdSetStencilTestEnable(VkCommandBuffer cb, VkBool32 on);
void rc_vkCmdSetStencilOp(VkCommandBuffer cb, VkStencilFaceFlags faces, VkStencilOp fail,
                          VkStencilOp pass, VkStencilOp depth_fail, VkCompareOp compare);
void rc_vkCmdSetDepthBiasEnable(VkCommandBuffer cb, VkBool32 on);
void rc_vkCmdSetRasterizerDiscardEnable(VkCommandBuffer cb, VkBool32 on);
void rc_vkCmdSetPrimitiveRestartEnable(VkCommandBuffer cb, VkBool32 on);
void rc_vkCmdBindPipeline(VkCommandBuffer cb, VkPipelineBindPoint bind_point, VkPipeline pipeline);
void rc_vkCmdBlitImage(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkImage dst,
                       VkImageLayout dst_layout, uint32_t n, const VkImageBlit *regions,
                       VkFilter filter);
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

// The extended dynamic state, through the device's functions: a one-flag setter (depth clamp,
// alpha to coverage), the polygon mode, and the per-attachment blend enables, equations and
// write masks from attachment first on.
typedef void(VKAPI_PTR *RecBoolFn)(VkCommandBuffer cb, VkBool32 on);
void rec_vertex_input(PFN_vkCmdSetVertexInputEXT fn, VkCommandBuffer cb, uint32_t n_bindings,
                      const VkVertexInputBindingDescription2EXT *bindings, uint32_t n_attributes,
                      const VkVertexInputAttributeDescription2EXT *attributes);
void rec_bool(RecBoolFn fn, VkCommandBuffer cb, VkBool32 on);
void rec_polygon_mode(PFN_vkCmdSetPolygonModeEXT fn, VkCommandBuffer cb, VkPolygonMode mode);
void rec_blend_enable(PFN_vkCmdSetColorBlendEnableEXT fn, VkCommandBuffer cb, uint32_t first,
                      uint32_t count, const VkBool32 *enables);
void rec_blend_equation(PFN_vkCmdSetColorBlendEquationEXT fn, VkCommandBuffer cb, uint32_t first,
                        uint32_t count, const VkColorBlendEquationEXT *equations);
void rec_write_mask(PFN_vkCmdSetColorWriteMaskEXT fn, VkCommandBuffer cb, uint32_t first,
                    uint32_t count, const VkColorComponentFlags *masks);
// A push of descriptor writes through push (the device's vkCmdPushDescriptorSetKHR), recorded
// the same way with the writes and their buffer and image information copied.
void rec_push(PFN_vkCmdPushDescriptorSetKHR push, VkCommandBuffer cb,
              VkPipelineBindPoint bind_point, VkPipelineLayout layout, uint32_t set, uint32_t count,
              const VkWriteDescriptorSet *writes);
