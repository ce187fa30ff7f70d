// The layout and pipeline objects of our own compute passes.
#include "runtime/vk_compute.h"

// vk_compute_layout fills a stack array of this many slots, so it refuses a layout of nine
// bindings before writing anything.
enum { MAX_BINDINGS = 8 };

int vk_compute_layout(VkDevice dev, const VkDescriptorType *types, uint32_t n, uint32_t push_bytes,
                      VkDescriptorSetLayout *dsl, VkPipelineLayout *layout)
{
    if (n > MAX_BINDINGS)
        return 0;
    VkDescriptorSetLayoutBinding b[MAX_BINDINGS] = {};
    for (uint32_t i = 0; i < n; i++) {
        b[i].binding = i;
        b[i].descriptorType = types[i];
        b[i].descriptorCount = 1;
        b[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo dl = {};
    dl.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    // With this flag the descriptors are pushed into the command buffer, so no pool or set has to
    // be allocated. The device must have VK_KHR_push_descriptor enabled.
    dl.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    dl.bindingCount = n;
    dl.pBindings = b;
    if (vkCreateDescriptorSetLayout(dev, &dl, NULL, dsl) != VK_SUCCESS)
        return 0;
    // The range is part of the layout whatever push_bytes is, and Vulkan requires a size above
    // zero that is a multiple of 4.
    VkPushConstantRange range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes};
    VkPipelineLayoutCreateInfo pl = {};
    pl.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pl.setLayoutCount = 1;
    pl.pSetLayouts = dsl;
    pl.pushConstantRangeCount = 1;
    pl.pPushConstantRanges = &range;
    return vkCreatePipelineLayout(dev, &pl, NULL, layout) == VK_SUCCESS;
}

VkPipeline vk_compute_pipeline(VkDevice dev, VkPipelineLayout layout, const uint32_t *code,
                               size_t bytes)
{
    VkShaderModuleCreateInfo sm = {};
    sm.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    sm.codeSize = bytes;
    sm.pCode = code;
    VkShaderModule module;
    if (vkCreateShaderModule(dev, &sm, NULL, &module) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    VkComputePipelineCreateInfo cp = {};
    cp.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    cp.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    cp.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cp.stage.module = module;
    cp.stage.pName = "main";
    cp.layout = layout;
    VkPipeline pipe = VK_NULL_HANDLE;
    // pipe is set back to null on failure, so callers can judge the result by the handle alone.
    if (vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &cp, NULL, &pipe) != VK_SUCCESS)
        pipe = VK_NULL_HANDLE;
    // The module is needed only while the pipeline is being created, so it is destroyed on success
    // and failure alike.
    vkDestroyShaderModule(dev, module, NULL);
    return pipe;
}
