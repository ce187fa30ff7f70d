// A stand-in for the SDL window (runtime/gfx_window_sdl), which is not built yet: no window
// thread and no event pump. The window is created on the first wsys_open, on the calling thread,
// and the window-system calls run on whichever thread makes them; its pixel density is 1 unless
// a test says otherwise. The Vulkan instance gets the surface extensions of every window system
// the loader offers, and every queue family counts as able to present. This file goes away with
// the issue that builds the window.
#include "core/gfx_window_sdl_standin.h"

#include <string.h>

#include <atomic>

#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>

#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"

static std::atomic<double> density{1};
static PlatMutex g_win_lock;
static SDL_Window *g_win;
static int g_video; // 0 not tried, 1 up, -1 failed

void gfx_window_sdl_standin_set_refresh_hz(double hz)
{
    gfx_window_set_refresh(hz);
}

// The surface extensions SDL may ask for, whichever video driver it picks.
static const char *const SURFACE_EXTS[] = {VK_KHR_SURFACE_EXTENSION_NAME, "VK_KHR_xlib_surface",
                                           "VK_KHR_xcb_surface", "VK_KHR_wayland_surface"};

int gfx_window_vk_extensions(const char **out, int max)
{
    VkExtensionProperties props[256];
    uint32_t n = 256;
    if (vkEnumerateInstanceExtensionProperties(NULL, &n, props) < 0)
        n = 0;
    int got = 0;
    for (const char *want : SURFACE_EXTS)
        for (uint32_t i = 0; i < n && got < max; i++)
            if (!strcmp(props[i].extensionName, want)) {
                out[got++] = want;
                break;
            }
    return got;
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

static int video_up(void)
{
    if (!g_video) {
        g_video = -1;
        if (!SDL_Init(SDL_INIT_VIDEO))
            rt_log("gfx: SDL video init failed (%s)", SDL_GetError());
        else if (!SDL_Vulkan_LoadLibrary(NULL))
            rt_log("gfx: SDL cannot load Vulkan (%s)", SDL_GetError());
        else
            g_video = 1;
    }
    return g_video == 1;
}

int wsys_open(void)
{
    plat_mutex_lock(&g_win_lock);
    if (!g_win && video_up()) {
        int w = 0, h = 0;
        gfx_cfg_window_size(&w, &h);
        g_win = SDL_CreateWindow("Zyq Recomp", w, h,
                                 SDL_WINDOW_VULKAN | SDL_WINDOW_HIGH_PIXEL_DENSITY |
                                     SDL_WINDOW_RESIZABLE);
        if (!g_win)
            rt_log("gfx: SDL_CreateWindow failed (%s)", SDL_GetError());
        else
            SDL_SyncWindow(g_win);
    }
    int ok = g_win != NULL;
    plat_mutex_unlock(&g_win_lock);
    return ok;
}

SDL_Window *gfx_window_sdl(void)
{
    return g_win;
}

VkSurfaceKHR wsys_surface(VkInstance instance)
{
    VkSurfaceKHR s = VK_NULL_HANDLE;
    if (g_win && !SDL_Vulkan_CreateSurface(g_win, instance, NULL, &s)) {
        rt_log("gfx: SDL_Vulkan_CreateSurface failed (%s)", SDL_GetError());
        s = VK_NULL_HANDLE;
    }
    return s;
}

void wsys_client_size(int *w, int *h)
{
    *w = *h = 0;
    if (g_win)
        SDL_GetWindowSizeInPixels(g_win, w, h);
}

int wsys_minimized(void)
{
    return g_win && (SDL_GetWindowFlags(g_win) & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED));
}

void wsys_resize(int w, int h)
{
    if (!g_win)
        return;
    SDL_SetWindowSize(g_win, w, h);
    SDL_SyncWindow(g_win);
}

void gfx_window_apply_settings(void) {}
