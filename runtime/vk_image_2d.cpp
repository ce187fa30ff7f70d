/*
 * Creates an image and binds its memory in one allocator call; format, size, layers and usage come
 * from the caller, the rest is fixed, and the image starts in the undefined layout, so its first
 * use needs a transition.
 */
#include "runtime/vk_image_2d.h"

VkResult vk_image_2d(VmaAllocator vma, VkFormat format, uint32_t w, uint32_t h, uint32_t layers,
                     VkImageUsageFlags usage, VkImage *image, VmaAllocation *alloc)
{
    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = {w, h, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = layers;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = usage;
    ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    return vmaCreateImage(vma, &ii, &ai, image, alloc, NULL);
}
