// A stand-in for the built-in FidelityFX effects (runtime/vk_ffx), which are not built yet: no
// device can run them, so neither the built-in upscaler nor the built-in frame interpolation is
// ever made. The effects' unit replaces this file.
#include "runtime/vk_ffx.h"

int vk_ffx_usable(const VkCtx *, const char **why)
{
    *why = "the built-in effects, which this build does not carry yet";
    return 0;
}

int vk_ffx_up_create(VkCtx *, uint32_t, uint32_t, uint32_t, uint32_t)
{
    return 0;
}

int vk_ffx_up_check(VkCtx *)
{
    return 0;
}

int vk_ffx_fg_create(VkCtx *, uint32_t, uint32_t, uint32_t, uint32_t)
{
    return 0;
}

void vk_ffx_fg_destroy(void) {}

void vk_ffx_fg_lost(void) {}

int vk_ffx_fg_check(VkCtx *)
{
    return 0;
}

int vk_ffx_fg_fits(uint32_t, uint32_t, uint32_t, uint32_t)
{
    return 0;
}

VkImage vk_ffx_fg_record(VkCommandBuffer, const VkFsrFrame *, VkImage, VkFormat, int)
{
    return VK_NULL_HANDLE;
}
