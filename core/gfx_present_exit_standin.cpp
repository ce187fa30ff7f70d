// A stand-in for the thumbnails and the exit road of presentation (runtime/gfx_present), which
// are not built yet with its screenshots: no thumbnail is taken, and the exit flushes what exists
// and ends the process. This file goes away with the issue that builds screenshots, thumbnails
// and the exit road.
#include <stdio.h>

#include "runtime/fs_host.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"

void vk_thumbs_frame(uint64_t) {}

void gfx_exit_saved(const char *why)
{
    rt_log("gfx: %s; exiting", why);
    rec_stop_capture("the game ended");
    fs_save_flush();
    vk_pipeline_save();
    gfx_exit_log();
    fflush(stdout);
    plat_exit(0);
}

void gfx_window_closed(void)
{
    gfx_exit_saved("window closed");
}
