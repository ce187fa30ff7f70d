// The deferred command recorder (runtime/vk_rec): Vulkan commands recorded through these
// functions go, while the recorder records the command buffer, into its ring with copies of the
// arrays they point to and are issued in order by the "vk recorder" thread; otherwise they are
// called at once. No result and no failure reach the caller, and the caller's arrays need not
// outlive the call. Handles are not kept alive: they must last until the submission completes.
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

// Parts, opened and closed by the submitting thread under its submission lock. rec_begin comes
// right after cb was begun: the first call starts the recorder (ZYQ_VK_RECORDER), and while the
// recorder is on, cb is recorded through the ring until the part ends.
void rec_begin(VkCommandBuffer cb);
// Ends the part of cb: 1 when the recorder thread wrote the breadcrumb (crumb, n) (none for crumb
// 0) and ended cb; 0 when the caller ends cb itself, the breadcrumb already written.
int rec_end_cb(VkCommandBuffer cb, int crumb, uint64_t n);
// Returns once every command recorded so far has been made; before anything writes into the
// part's command buffer other than through these functions.
void rec_drain(void);
// Ends a live part without ending its command buffer.
void rec_end(void);
// With the perf trace bit, logs the statistics line and zeroes the counters.
void rec_stats_log(void);

// The counters of the statistics line, and the ring's write position (in 64-bit words, only
// growing), as the submitting thread sees them.
typedef struct RecStats {
    uint64_t packets, words, drains, fallbacks, drain_ns, full_waits, parts, parts_on;
    uint64_t put;
} RecStats;
void rec_stats_read(RecStats *out);

// The commands of the same names, with their arguments.
void rc_vkCmdBeginQuery(VkCommandBuffer cb, VkQueryPool pool, uint32_t query,
                        VkQueryControlFlags flags);
void rc_vkCmdBeginRendering(VkCommandBuffer cb, const VkRenderingInfo *info);
void rc_vkCmdBindDescriptorSets(VkCommandBuffer cb, VkPipelineBindPoint bind_point,
                                VkPipelineLayout layout, uint32_t first, uint32_t count,
                                const VkDescriptorSet *sets, uint32_t n_offsets,
                                const uint32_t *offsets);
void rc_vkCmdBindIndexBuffer(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset,
                             VkIndexType type);
void rc_vkCmdBindVertexBuffers2(VkCommandBuffer cb, uint32_t first, uint32_t count,
                                const VkBuffer *buffers, const VkDeviceSize *offsets,
                                const VkDeviceSize *sizes, const VkDeviceSize *strides);
void rc_vkCmdBlitImage(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkImage dst,
                       VkImageLayout dst_layout, uint32_t n, const VkImageBlit *regions,
                       VkFilter filter);
void rc_vkCmdClearAttachments(VkCommandBuffer cb, uint32_t n_attachments,
                              const VkClearAttachment *attachments, uint32_t n_rects,
                              const VkClearRect *rects);
void rc_vkCmdClearColorImage(VkCommandBuffer cb, VkImage image, VkImageLayout layout,
                             const VkClearColorValue *color, uint32_t n,
                             const VkImageSubresourceRange *ranges);
void rc_vkCmdClearDepthStencilImage(VkCommandBuffer cb, VkImage image, VkImageLayout layout,
                                    const VkClearDepthStencilValue *value, uint32_t n,
                                    const VkImageSubresourceRange *ranges);
void rc_vkCmdCopyImage(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkImage dst,
                       VkImageLayout dst_layout, uint32_t n, const VkImageCopy *regions);
void rc_vkCmdCopyQueryPoolResults(VkCommandBuffer cb, VkQueryPool pool, uint32_t first,
                                  uint32_t count, VkBuffer dst, VkDeviceSize offset,
                                  VkDeviceSize stride, VkQueryResultFlags flags);
void rc_vkCmdDispatchIndirect(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset);
void rc_vkCmdDraw(VkCommandBuffer cb, uint32_t vertices, uint32_t instances, uint32_t first_vertex,
                  uint32_t first_instance);
void rc_vkCmdDrawIndexed(VkCommandBuffer cb, uint32_t indices, uint32_t instances,
                         uint32_t first_index, int32_t vertex_offset, uint32_t first_instance);
void rc_vkCmdDrawIndexedIndirect(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset,
                                 uint32_t draws, uint32_t stride);
void rc_vkCmdEndQuery(VkCommandBuffer cb, VkQueryPool pool, uint32_t query);
void rc_vkCmdEndRendering(VkCommandBuffer cb);
void rc_vkCmdResetQueryPool(VkCommandBuffer cb, VkQueryPool pool, uint32_t first, uint32_t count);
void rc_vkCmdResolveImage(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkImage dst,
                          VkImageLayout dst_layout, uint32_t n, const VkImageResolve *regions);
void rc_vkCmdSetBlendConstants(VkCommandBuffer cb, const float constants[4]);
void rc_vkCmdSetDepthBias(VkCommandBuffer cb, float constant, float clamp, float slope);
void rc_vkCmdSetScissorWithCount(VkCommandBuffer cb, uint32_t n, const VkRect2D *scissors);
void rc_vkCmdSetStencilCompareMask(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t mask);
void rc_vkCmdSetStencilReference(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t reference);
void rc_vkCmdSetStencilWriteMask(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t mask);
void rc_vkCmdSetViewportWithCount(VkCommandBuffer cb, uint32_t n, const VkViewport *viewports);
void rc_vkCmdWriteTimestamp(VkCommandBuffer cb, VkPipelineStageFlagBits stage, VkQueryPool pool,
                            uint32_t query);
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
// One global memory barrier from the source stages and accesses to the destination ones, through
// rc_vkCmdPipelineBarrier2.
void rec_memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags2 src_stage,
                        VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage,
                        VkAccessFlags2 dst_access);
// One layout change of level 0, layer 0 of a colour image, through rc_vkCmdPipelineBarrier2.
void rec_colour_barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to,
                        VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                        VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access);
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
// A push of bytes of descriptor data through a template.
void rec_push_tpl(PFN_vkCmdPushDescriptorSetWithTemplateKHR fn, VkCommandBuffer cb,
                  VkDescriptorUpdateTemplate tpl, VkPipelineLayout layout, uint32_t set,
                  const void *data, uint32_t bytes);
// An update of a descriptor set on the device, made in order with the commands of cb's part.
void rec_update_tpl(PFN_vkUpdateDescriptorSetWithTemplate fn, VkCommandBuffer cb, VkDevice dev,
                    VkDescriptorSet set, VkDescriptorUpdateTemplate tpl, const void *data,
                    uint32_t bytes);
// Transform feedback: binds the one buffer at binding 0; fn(cb, 0, 0, NULL, NULL) for
// vkCmdBeginTransformFeedbackEXT or vkCmdEndTransformFeedbackEXT.
void rec_xfb_bind(PFN_vkCmdBindTransformFeedbackBuffersEXT fn, VkCommandBuffer cb, VkBuffer b,
                  VkDeviceSize offset, VkDeviceSize size);
void rec_xfb_mark(PFN_vkCmdBeginTransformFeedbackEXT fn, VkCommandBuffer cb);
