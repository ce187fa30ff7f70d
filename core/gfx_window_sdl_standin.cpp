// A stand-in for the Vulkan answers of the SDL window (runtime/gfx_window_sdl), which is not built
// yet, so that the Vulkan device comes up without a window: the instance gets the surface
// extension that the swapchain extension builds on, and every queue family counts as able to
// present. The window unit replaces this file.
#include "runtime/vk.h"

int gfx_window_vk_extensions(const char **out, int max)
{
    if (max <= 0)
        return 0;
    out[0] = VK_KHR_SURFACE_EXTENSION_NAME;
    return 1;
}

int gfx_window_vk_presentable(VkInstance, VkPhysicalDevice, uint32_t)
{
    return 1;
}
