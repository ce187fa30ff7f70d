// A stand-in for the presentation start-up (runtime/gfx_present), which is not built yet, so
// that the Vulkan device and the window link: nothing presents yet, so of presentation's Vulkan
// objects only FSR 1's (made by whoever recorded an upscale) are released before the device
// goes; the window's state (focus, refresh rate, the window settings) is kept as presentation
// keeps it, and the exit road flushes what exists. This file goes away with the issue that
// builds presentation start-up.
#include <stdio.h>

#include <atomic>

#include "core/cfg.h"
#include "runtime/fs_host.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/ov_system.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"
#include "runtime/vk_fsr.h"

enum { OE_MSG_FOCUS_STATE_CHANGED = 15 };

static std::atomic<int> g_dirty;
static std::atomic<int> g_focused{1};
static std::atomic<int> g_focus_msgs;
static std::atomic<uint32_t> g_rate_mhz;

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

void gfx_window_mark_dirty(void)
{
    g_dirty.store(1, std::memory_order_release);
}

void gfx_window_focus_changed(int in)
{
    g_focused.store(in, std::memory_order_release);
    if (oe_set_focus(in))
        oe_push_message(OE_MSG_FOCUS_STATE_CHANGED);
    g_focus_msgs.fetch_add(1, std::memory_order_acq_rel);
}

int gfx_window_focused(void)
{
    return g_focused.load(std::memory_order_acquire);
}

int gfx_window_focus_messages(void)
{
    return g_focus_msgs.load(std::memory_order_acquire);
}

void gfx_window_set_refresh(double hz)
{
    uint32_t mhz = (uint32_t)(hz * 1000 + 0.5);
    if (g_rate_mhz.exchange(mhz, std::memory_order_acq_rel) != mhz)
        rt_log("gfx: monitor refresh rate %.3f Hz", hz);
}

double gfx_window_refresh_hz(void)
{
    return g_rate_mhz.load(std::memory_order_acquire) / 1000.0;
}

int gfx_cfg_fullscreen(void)
{
    return cfg_bool("ZYQ_FULLSCREEN");
}

static int parse_size(const char *text, int *w, int *h)
{
    return text && sscanf(text, "%dx%d", w, h) == 2;
}

void gfx_cfg_window_size(int *w, int *h)
{
    *w = 0;
    *h = 0;
    if (parse_size(cfg_get("ZYQ_WINDOW_SIZE"), w, h) && *w >= 640 && *w <= 7680 && *h >= 360 &&
        *h <= 4320)
        return;
    *w = 0;
    *h = 0;
    const CfgMeta *m = cfg_meta("WINDOW_SIZE");
    if (m)
        parse_size(m->def, w, h);
}

void gfx_exit_saved(const char *why)
{
    rt_log("gfx: %s; exiting", why);
    fs_save_flush();
    vk_pipeline_save();
    plat_exit(0);
}

void gfx_window_closed(void)
{
    gfx_exit_saved("window closed");
}
