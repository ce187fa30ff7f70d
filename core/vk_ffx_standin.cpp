// A stand-in for the built-in FidelityFX effects (runtime/vk_ffx), which are not built yet: the
// device counts as able to run them and the upscaler context is made, but no upscale can be
// recorded, so FSR 3 turns itself off at its first upscale and the game's own pictures stay. It
// makes no Vulkan object. The effects' unit replaces this file.
#include "runtime/vk_ffx.h"

int vk_ffx_usable(const VkCtx *, const char **why)
{
    *why = "";
    return 1;
}

int vk_ffx_up_create(VkCtx *, uint32_t, uint32_t, uint32_t, uint32_t)
{
    return 1;
}

void vk_ffx_up_destroy(void) {}

int vk_ffx_up_check(VkCtx *)
{
    return 0;
}

int vk_ffx_up_dispatch(VkCommandBuffer, const VkFfxUpscale *)
{
    return 0;
}

int vk_ffx_live(void)
{
    return 0;
}

int vk_ffx_probe(VkCtx *)
{
    return 0;
}
