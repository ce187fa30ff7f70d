// A stand-in for the SDL window (runtime/gfx_window_sdl), which is not built yet: no window has
// measured the display's refresh rate, its pixel density is 1 unless a test says otherwise, and
// the Vulkan device comes up without a window (the instance gets the surface extension that the
// swapchain extension builds on, and every queue family counts as able to present). This file
// goes away with the issue that builds the window.
#include "core/gfx_window_sdl_standin.h"

#include <atomic>

#include "runtime/gfx.h"
#include "runtime/vk.h"

static std::atomic<double> refresh_hz;
static std::atomic<double> density{1};

double gfx_window_refresh_hz(void)
{
    return refresh_hz.load(std::memory_order_relaxed);
}

void gfx_window_sdl_standin_set_refresh_hz(double hz)
{
    refresh_hz.store(hz, std::memory_order_relaxed);
}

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
    return density.load(std::memory_order_acquire);
}

void gfx_window_test_density(double d)
{
    density.store(d, std::memory_order_release);
}
