// The layout and pipeline objects of our own compute passes (FSR 1, FSR 3's preparation and alpha
// passes, the ASTC decoder): each pass binds one push-descriptor set and a few push constants.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

// A push-descriptor set layout of n bindings 0..n-1 (one descriptor each, compute stage, of the
// given types) and a pipeline layout of that set with push_bytes of push constants; 0 when either
// could not be made (what was made stays in *dsl / *layout for the caller to destroy).
int vk_compute_layout(VkDevice dev, const VkDescriptorType *types, uint32_t n, uint32_t push_bytes,
                      VkDescriptorSetLayout *dsl, VkPipelineLayout *layout);
// A compute pipeline of the embedded SPIR-V words (entry point "main"); null on failure.
VkPipeline vk_compute_pipeline(VkDevice dev, VkPipelineLayout layout, const uint32_t *code,
                               size_t bytes);
