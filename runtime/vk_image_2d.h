// The plain images of our own passes, probes and stand-ins: 2D, one mip level, one sample,
// optimal tiling, in device memory.
#pragma once

#include <stdint.h>

#include <vk_mem_alloc.h>

// A 2D image of w x h and layers layers in format with usage, from vma; the result of
// vmaCreateImage, which leaves image and alloc null on failure.
VkResult vk_image_2d(VmaAllocator vma, VkFormat format, uint32_t w, uint32_t h, uint32_t layers,
                     VkImageUsageFlags usage, VkImage *image, VmaAllocation *alloc);
