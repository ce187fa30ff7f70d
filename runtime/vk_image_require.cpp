// Image memory requirements without an image to keep: the requirements of an image like the one
// described, read from one made for the purpose and destroyed at once.
#include "runtime/vk.h"

VkResult vk_image_requirements(VkDevice device, const VkImageCreateInfo *info,
                               VkMemoryRequirements *requirements)
{
    VkImage image;
    VkResult r = vkCreateImage(device, info, NULL, &image);
    if (r != VK_SUCCESS)
        return r;
    vkGetImageMemoryRequirements(device, image, requirements);
    vkDestroyImage(device, image, NULL);
    return VK_SUCCESS;
}
