// A stand-in for the deferred command recorder (runtime/vk_rec), which is not built yet: every
// command is recorded at once into the command buffer it names. The recorder replaces this file.
#include "runtime/vk_rec.h"

// Passes recording calls straight through to Vulkan, so the command buffer must already be in the
// recording state, and commands land in it in the order of the calls. The rc_ wrappers call the
// core command in their name; the rec_ wrappers take the entry point as their first argument and
// call it without a null check. Nothing is kept between calls: repeated state is not filtered out,
// and arrays and structs passed by pointer need to live only until the wrapper returns.
void rc_vkCmdSetCullMode(VkCommandBuffer cb, VkCullModeFlags mode)
{
    vkCmdSetCullMode(cb, mode);
}

void rc_vkCmdSetFrontFace(VkCommandBuffer cb, VkFrontFace face)
{
    vkCmdSetFrontFace(cb, face);
}

void rc_vkCmdSetPrimitiveTopology(VkCommandBuffer cb, VkPrimitiveTopology topology)
{
    vkCmdSetPrimitiveTopology(cb, topology);
}

void rc_vkCmdSetDepthTestEnable(VkCommandBuffer cb, VkBool32 on)
{
    vkCmdSetDepthTestEnable(cb, on);
}

void rc_vkCmdSetDepthWriteEnable(VkCommandBuffer cb, VkBool32 on)
{
    vkCmdSetDepthWriteEnable(cb, on);
}

void rc_vkCmdSetDepthCompareOp(VkCommandBuffer cb, VkCompareOp op)
{
    vkCmdSetDepthCompareOp(cb, op);
}

void rc_vkCmdSetStencilTestEnable(VkCommandBuffer cb, VkBool32 on)
{
    vkCmdSetStencilTestEnable(cb, on);
}

// The order follows Vulkan: pass comes before depth_fail. The three operations share one type, so
// swapping two of them at a call still compiles and only shows in the picture.
void rc_vkCmdSetStencilOp(VkCommandBuffer cb, VkStencilFaceFlags faces, VkStencilOp fail,
                          VkStencilOp pass, VkStencilOp depth_fail, VkCompareOp compare)
{
    vkCmdSetStencilOp(cb, faces, fail, pass, depth_fail, compare);
}

void rc_vkCmdSetDepthBiasEnable(VkCommandBuffer cb, VkBool32 on)
{
    vkCmdSetDepthBiasEnable(cb, on);
}

void rc_vkCmdSetRasterizerDiscardEnable(VkCommandBuffer cb, VkBool32 on)
{
    vkCmdSetRasterizerDiscardEnable(cb, on);
}

void rc_vkCmdSetPrimitiveRestartEnable(VkCommandBuffer cb, VkBool32 on)
{
    vkCmdSetPrimitiveRestartEnable(cb, on);
}

// Replaces the whole vertex input state rather than adding to it: a binding or attribute left out
// of this call is no longer set from an earlier one.
void rec_vertex_input(PFN_vkCmdSetVertexInputEXT fn, VkCommandBuffer cb, uint32_t n_bindings,
                      const VkVertexInputBindingDescription2EXT *bindings, uint32_t n_attributes,
                      const VkVertexInputAttributeDescription2EXT *attributes)
{
    fn(cb, n_bindings, bindings, n_attributes, attributes);
}

// One wrapper serves the commands whose only argument besides the command buffer is a switch; fn
// alone decides which state changes.
void rec_bool(RecBoolFn fn, VkCommandBuffer cb, VkBool32 on)
{
    fn(cb, on);
}

void rec_polygon_mode(PFN_vkCmdSetPolygonModeEXT fn, VkCommandBuffer cb, VkPolygonMode mode)
{
    fn(cb, mode);
}

// Entry i of enables belongs to colour attachment first + i, so first 2 and count 3 read three
// entries and set attachments 2, 3 and 4. The equations and write masks below are indexed the same
// way.
void rec_blend_enable(PFN_vkCmdSetColorBlendEnableEXT fn, VkCommandBuffer cb, uint32_t first,
                      uint32_t count, const VkBool32 *enables)
{
    fn(cb, first, count, enables);
}

void rec_blend_equation(PFN_vkCmdSetColorBlendEquationEXT fn, VkCommandBuffer cb, uint32_t first,
                        uint32_t count, const VkColorBlendEquationEXT *equations)
{
    fn(cb, first, count, equations);
}

void rec_write_mask(PFN_vkCmdSetColorWriteMaskEXT fn, VkCommandBuffer cb, uint32_t first,
                    uint32_t count, const VkColorComponentFlags *masks)
{
    fn(cb, first, count, masks);
}

void rc_vkCmdBindPipeline(VkCommandBuffer cb, VkPipelineBindPoint bind_point, VkPipeline pipeline)
{
    vkCmdBindPipeline(cb, bind_point, pipeline);
}

void rc_vkCmdBlitImage(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkImage dst,
                       VkImageLayout dst_layout, uint32_t n, const VkImageBlit *regions,
                       VkFilter filter)
{
    vkCmdBlitImage(cb, src, src_layout, dst, dst_layout, n, regions, filter);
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

// The sizes are counts of workgroups, not of texels or invocations; a zero in one of them runs no
// shader.
void rc_vkCmdDispatch(VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z)
{
    vkCmdDispatch(cb, x, y, z);
}

void rc_vkCmdFillBuffer(VkCommandBuffer cb, VkBuffer dst, VkDeviceSize offset, VkDeviceSize size,
                        uint32_t value)
{
    vkCmdFillBuffer(cb, dst, offset, size, value);
}

// The barrier arrays behind the pointer are read during the call, so a caller may build the whole
// dependency on its stack.
void rc_vkCmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo *dependency)
{
    vkCmdPipelineBarrier2(cb, dependency);
}

// The bytes are copied into the command buffer here; changing values afterwards does not affect
// commands already recorded.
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

// The descriptors go into the command buffer itself, so no descriptor set has to be allocated or
// kept alive. The buffers, images and views they name must still outlive the execution.
void rec_push(PFN_vkCmdPushDescriptorSetKHR push, VkCommandBuffer cb,
              VkPipelineBindPoint bind_point, VkPipelineLayout layout, uint32_t set, uint32_t count,
              const VkWriteDescriptorSet *writes)
{
    push(cb, bind_point, layout, set, count, writes);
}
