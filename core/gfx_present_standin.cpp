// A stand-in for presentation (runtime/gfx_present: start-up, the per-frame present, thumbnails
// and the saved exit), which is not built yet, so that the Vulkan device and the back end's
// present thread link: nothing reaches a window, so of presentation's Vulkan objects only FSR
// 1's (made by whoever recorded an upscale) are released before the device goes, a blitted
// picture is dropped at once and there is never a pair or a queued picture to flip. This file
// goes away with the issues that build presentation.
#include <stdio.h>

#include "runtime/fs_host.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"
#include "runtime/vk_fsr.h"

void gfx_window_release_vk(void)
{
    VkCtx *c = vk_ctx();
    if (!c)
        return;
    vk_queue_lock();
    vkDeviceWaitIdle(c->device);
    vk_queue_unlock();
    vk_fsr_release();
}

int vk_present_blit_pair(VkImage, VkImageLayout, VkFormat, int, int, const int *)
{
    return 0;
}

void vk_present_wait_drawn(void) {}

void vk_present_flip(void) {}

void vk_thumbs_frame(uint64_t) {}

void gfx_exit_saved(const char *why)
{
    rt_log("gfx: %s; exiting", why);
    fs_save_flush();
    vk_pipeline_save();
    gfx_exit_log();
    fflush(stdout);
    plat_exit(0);
}
