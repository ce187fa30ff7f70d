// A stand-in for the per-frame present, the thumbnails and the saved exit of presentation
// (runtime/gfx_present), which are not built yet, so that the back end's present thread links:
// nothing reaches a window, so a blitted picture is dropped at once, there is never a pair or a
// queued picture to flip, and no thumbnail is taken. The exit saves what must survive and ends
// the process. This file goes away with the issue that builds the per-frame present.
#include <stdio.h>

#include "runtime/fs_host.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"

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
