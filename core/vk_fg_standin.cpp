// A stand-in for frame generation (runtime/vk_fg), which is not built yet: neither AMD's
// library nor the built-in interpolation ever runs, so presentation owns a plain swapchain and
// shows the game's pictures one by one. The frame-generation unit replaces this file.
#include "runtime/vk.h"

int vk_fg_active(void)
{
    return 0;
}

int vk_fg_wanted(void)
{
    return 0;
}

void vk_fg_shutdown(VkCtx *) {}

int vk_fg_swapchain(VkCtx *, VkSwapchainCreateInfoKHR *, VkSwapchainKHR *)
{
    return 0;
}

int vk_fg_frame(VkCtx *, VkCommandBuffer, const VkFsrFrame *, const int *)
{
    return 0;
}

VkResult vk_fg_images(VkDevice device, VkSwapchainKHR sc, uint32_t *n, VkImage *images)
{
    return vkGetSwapchainImagesKHR(device, sc, n, images);
}

VkResult vk_fg_acquire(VkDevice device, VkSwapchainKHR sc, uint64_t timeout, VkSemaphore sem,
                       VkFence fence, uint32_t *index)
{
    return vkAcquireNextImageKHR(device, sc, timeout, sem, fence, index);
}

VkResult vk_fg_present(VkQueue queue, const VkPresentInfoKHR *info)
{
    return vkQueuePresentKHR(queue, info);
}

void vk_fg_count_present(void) {}

void vk_fg_own_room(int) {}

int vk_fg_own_wanted(VkCtx *)
{
    return 0;
}

VkImage vk_fg_generate(VkCtx *, VkCommandBuffer, const VkFsrFrame *, VkImage, VkFormat, int, int)
{
    return VK_NULL_HANDLE;
}

void vk_fg_own_lost(void) {}

void vk_fg_own_release(void) {}

void vk_fg_release(VkCtx *) {}
