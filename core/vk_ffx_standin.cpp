// A stand-in for the built-in FidelityFX effects (runtime/vk_ffx), which are not built yet: no
// device can run them, so the program never makes the built-in upscaler or asks for the built-in
// frame interpolation. The frame-generation instance keeps only its sizes, and its "interpolated"
// picture is the frame it was given, so that frame generation's own pacing runs. The effects'
// unit replaces this file.
#include "runtime/vk_ffx.h"

// The frame-generation instance: display size (0 = none) and largest render size.
static uint32_t fg_w, fg_h, fg_rw, fg_rh;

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

int vk_ffx_fg_create(VkCtx *, uint32_t w, uint32_t h, uint32_t rw, uint32_t rh)
{
    fg_w = w;
    fg_h = h;
    fg_rw = rw;
    fg_rh = rh;
    return 1;
}

void vk_ffx_fg_destroy(void)
{
    fg_w = fg_h = fg_rw = fg_rh = 0;
}

void vk_ffx_fg_lost(void)
{
    fg_w = 0;
}

int vk_ffx_fg_check(VkCtx *)
{
    return 0;
}

int vk_ffx_fg_fits(uint32_t w, uint32_t h, uint32_t rw, uint32_t rh)
{
    return fg_w && fg_w == w && fg_h == h && rw <= fg_rw && rh <= fg_rh;
}

VkImage vk_ffx_fg_record(VkCommandBuffer, const VkFsrFrame *fr, VkImage win, VkFormat, int)
{
    return vk_ffx_fg_fits(fr->ow, fr->oh, fr->rw, fr->rh) ? win : VK_NULL_HANDLE;
}
