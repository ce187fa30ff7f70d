// A stand-in for the exit road and the thumbnails of presentation (runtime/gfx_present), which
// are not built yet: the exit flushes what exists (save data, the pipeline cache, the replay
// queue's statistics) and ends the program; no thumbnail is ever taken. This file goes away with
// the issue that builds screenshots, thumbnails and the exit road.
#include "runtime/fs_host.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"

void gfx_exit_saved(const char *why)
{
    rt_log("gfx: %s; exiting", why);
    fs_save_flush();
    vk_pipeline_save();
    gfx_exit_log();
    plat_exit(0);
}

void gfx_window_closed(void)
{
    gfx_exit_saved("window closed");
}

void vk_thumbs_frame(uint64_t) {}
