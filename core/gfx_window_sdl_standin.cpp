// A stand-in for the Vulkan answers of the SDL window (runtime/gfx_window_sdl), which is not built
// yet, so that the Vulkan device comes up without a window: the instance gets the surface
// extension that the swapchain extension builds on, and every queue family counts as able to
// present. Without a window, its pixel density is 1 unless a test says otherwise. The window
// unit replaces this file.
#include "core/gfx_window_sdl_standin.h"
#include "runtime/gfx.h"
#include "runtime/vk.h"

static double density = 1;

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

double gfx_window_sdl_density(void)
{
    double d;
    __atomic_load(&density, &d, __ATOMIC_ACQUIRE);
    return d;
}

void gfx_window_test_density(double d)
{
    __atomic_store(&density, &d, __ATOMIC_RELEASE);
}
