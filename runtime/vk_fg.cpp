// Frame generation: for every upscaled game frame presentation first shows a picture
// interpolated between the previous frame and this one, then the real frame. The built-in path
// has the built-in frame interpolation make that picture from the FSR 3 scene record; the path
// through AMD's frame-generation swapchain is not used in this build, so its swapchain hooks hand
// every call to the window's own swapchain. Also the counters the status queries read.
#include <string.h>

#include "core/cfg.h"
#include "core/kern.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/vk_ffx.h"
#include "runtime/vk_fsr3_amd.h"
#include "runtime/vk_fsr3_internal.h"

static const uint64_t PAIR_RECENT_NS = 500000000ull; // a pair this recent counts as running
static const uint64_t FPS_WINDOW_NS = 500000000ull;  // shortest window of the shown rate
static const uint32_t FG_SWAPCHAIN_QUEUES = 4;       // what AMD's swapchain needs

// The built-in path. Written by presentation; failed, no_room, shown and pair_ns are also read by
// the status queries from other threads, one word at a time.
static struct {
    int asked;        // usability was asked
    int usable;       // the device can run the built-in effects
    int failed;       // stays off until release
    int no_room;      // the swapchain has no room for the extra image
    int gap;          // the previous frame produced no pair
    uint64_t shown;   // pictures presented
    uint64_t pair_ns; // clock of the last interpolated picture, 0 = none
} O;

// AMD's frame generation: its first use marks it tried and failed, so it never runs.
static struct {
    int tried;
    int failed;
} G;

// The shown-rate window (vk_fg_shown_fps's caller only).
static uint64_t g_shown_t0;
static uint64_t g_shown_count;
static float g_shown_rate;

static int word(const int *w)
{
    return __atomic_load_n(w, __ATOMIC_RELAXED);
}

static void set_word(int *w, int v)
{
    __atomic_store_n(w, v, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------------------------------------
// The built-in path
// ---------------------------------------------------------------------------------------------

int vk_fg_own_wanted(VkCtx *c)
{
    if (vk_scene_aa_off() || !cfg_bool("ZYQ_FRAME_GEN") || !cfg_bool("ZYQ_FSR3") ||
        word(&O.failed) || vk_fg_wanted() || vk_fsr3_state() != VK_FSR_OK)
        return 0;
    if (!O.asked) {
        O.asked = 1;
        const char *why = "";
        O.usable = vk_ffx_usable(c, &why);
        if (!O.usable)
            rt_log("vk: the built-in frame generation does not run here: the device lacks %s", why);
    }
    return O.usable;
}

void vk_fg_own_room(int room)
{
    set_word(&O.no_room, !room);
}

// The record describes a fresh scene of the window texture's size in a format the interpolation
// reads.
static int frame_usable(const VkFsrFrame *fr, VkFormat fmt, int w, int h)
{
    if (!fr || !fr->valid || !fr->fresh)
        return 0;
    if (fr->ow == (uint32_t)w && fr->oh == (uint32_t)h &&
        (fmt == VK_FORMAT_R8G8B8A8_UNORM || fmt == VK_FORMAT_B8G8R8A8_UNORM))
        return 1;
    RT_LOG_ONCE("vk: frame generation waits: the window texture is %dx%d (format %d), the scene "
                "%ux%u",
                w, h, (int)fmt, fr->ow, fr->oh);
    return 0;
}

// A new instance for the scene's size; its first recording resets and shows nothing.
static void rebuild(VkCtx *c, VkCommandBuffer cb, const VkFsrFrame *fr, VkImage win, VkFormat fmt)
{
    // Render sizes may change later; the instance takes any up to the display size.
    uint32_t rw = fr->rw > fr->ow ? fr->rw : fr->ow;
    uint32_t rh = fr->rh > fr->oh ? fr->rh : fr->oh;
    vk_queue_lock();
    vkDeviceWaitIdle(c->device);
    int made = vk_ffx_fg_create(c, fr->ow, fr->oh, rw, rh);
    vk_queue_unlock();
    if (!made) {
        rt_log("vk: frame generation off: the built-in interpolation could not be set up");
        set_word(&O.failed, 1);
        return;
    }
    rt_log("vk: frame generation presents two pictures per frame: set fps_limit to about half the "
           "display rate");
    if (!vk_ffx_fg_record(cb, fr, win, fmt, 1))
        set_word(&O.failed, 1);
}

VkImage vk_fg_generate(VkCtx *c, VkCommandBuffer cb, const VkFsrFrame *fr, VkImage win,
                       VkFormat fmt, int w, int h)
{
    int usable = frame_usable(fr, fmt, w, h);
    int after_gap = O.gap;
    O.gap = !usable;
    if (!usable || word(&O.failed))
        return VK_NULL_HANDLE;
    if (!vk_ffx_fg_fits(fr->ow, fr->oh, fr->rw, fr->rh)) {
        rebuild(c, cb, fr, win, fmt);
        return VK_NULL_HANDLE;
    }
    VkImage picture = vk_ffx_fg_record(cb, fr, win, fmt, after_gap);
    if (!picture) {
        set_word(&O.failed, 1);
        return VK_NULL_HANDLE;
    }
    // After a gap the interpolation starts again from this frame: there is no pair to show yet.
    if (after_gap)
        return VK_NULL_HANDLE;
    __atomic_store_n(&O.pair_ns, kern_now_ns(), __ATOMIC_RELAXED);
    return picture;
}

void vk_fg_own_lost(void)
{
    vk_ffx_fg_lost();
    O.gap = 1;
}

void vk_fg_own_release(void)
{
    vk_ffx_fg_destroy();
    O.gap = 1;
    __atomic_store_n(&O.pair_ns, 0, __ATOMIC_RELAXED);
}

void vk_fg_count_present(void)
{
    __atomic_fetch_add(&O.shown, 1, __ATOMIC_RELAXED);
}

void vk_fg_release(VkCtx *c)
{
    if (G.tried)
        vk_fg_shutdown(c);
    vk_ffx_fg_destroy();
    memset(&G, 0, sizeof G);
    __atomic_store_n(&O.pair_ns, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&O.shown, 0, __ATOMIC_RELAXED);
    set_word(&O.failed, 0);
    set_word(&O.no_room, 0);
    O.asked = O.usable = O.gap = 0;
}

// ---------------------------------------------------------------------------------------------
// Status
// ---------------------------------------------------------------------------------------------

int vk_fg_running(void)
{
    uint64_t pair = __atomic_load_n(&O.pair_ns, __ATOMIC_RELAXED);
    uint64_t now = kern_now_ns();
    return pair != 0 && (now < pair || now - pair < PAIR_RECENT_NS);
}

float vk_fg_shown_fps(uint64_t now_ns)
{
    uint64_t pair = __atomic_load_n(&O.pair_ns, __ATOMIC_RELAXED);
    // A pair stamped after the caller read its clock is as recent as can be.
    if (pair == 0 || (now_ns > pair && now_ns - pair >= PAIR_RECENT_NS)) {
        g_shown_t0 = 0;
        g_shown_rate = 0;
        return -1;
    }
    if (g_shown_t0 && now_ns - g_shown_t0 < FPS_WINDOW_NS)
        return g_shown_rate;
    uint64_t count = __atomic_load_n(&O.shown, __ATOMIC_RELAXED);
    if (g_shown_t0)
        g_shown_rate =
            (float)((double)(count - g_shown_count) * 1e9 / (double)(now_ns - g_shown_t0));
    g_shown_t0 = now_ns;
    g_shown_count = count;
    return g_shown_rate;
}

// The queues AMD's frame-generation swapchain could use: the graphics queue, the other queues of
// its family, those of the compute family and a transfer queue of its own.
static uint32_t queue_pool_size(const VkCtx *c)
{
    uint32_t n = c->gfx_queue_count;
    if (c->comp_family != 0xFFFFFFFFu)
        n += c->comp_queue_count;
    if (!c->xfer_shared && c->xfer_family != c->gfx_family)
        n++;
    return n;
}

// Makes and destroys a frame-generation context through AMD's loader library.
static int check_library(VkCtx *c)
{
    if (queue_pool_size(c) < FG_SWAPCHAIN_QUEUES)
        return 0;
    char path[1024];
    if (!plat_exe_beside("amd_fidelityfx_loader_vk.dll", path, sizeof path))
        return 0;
    void *dll = plat_lib_open(path);
    if (!dll)
        return 0;
    FfxCreateFn create = (FfxCreateFn)plat_lib_sym(dll, "ffxCreateContext");
    FfxDestroyFn destroy = (FfxDestroyFn)plat_lib_sym(dll, "ffxDestroyContext");
    if (!create || !destroy || !plat_lib_sym(dll, "ffxDispatch") ||
        !plat_lib_sym(dll, "ffxQuery") || !plat_lib_sym(dll, "ffxConfigure")) {
        plat_lib_close(dll);
        return 0;
    }
    // From here on the library stays loaded: a context it made may hold on to its code.
    FfxFgCreate fg = {};
    fg.header.type = FFX_DESC_FG_CREATE;
    fg.display = {640, 360};
    fg.max_render = {640, 360};
    fg.back_buffer_format = FFX_SURFACE_B8G8R8A8_UNORM;
    FfxApiVersion version = {};
    version.header.type = FFX_DESC_FG_VERSION;
    version.version = FFX_FG_API_VERSION;
    FfxBackendVk backend = {};
    backend.header.type = FFX_DESC_BACKEND_LOADER;
    backend.device = c->device;
    backend.physical = c->phys;
    backend.lookup = vkGetDeviceProcAddr;
    fg.header.next = &version.header;
    version.header.next = &backend.header;
    void *ctx = NULL;
    vk_fsr3_lib_lock();
    uint32_t r = create(&ctx, &fg.header, NULL);
    vk_fsr3_lib_unlock();
    if (r != 0)
        return 0;
    vk_queue_lock();
    vk_fsr3_lib_lock();
    destroy(&ctx, NULL);
    vk_fsr3_lib_unlock();
    vk_queue_unlock();
    return 1;
}

int vk_fg_check(VkCtx *c, int running)
{
    int r = running ? 1 : 0;
    if (!running && (vk_fsr3_libraries() & 1))
        r = check_library(c);
    const char *why = "";
    if (vk_ffx_usable(c, &why) && vk_ffx_fg_check(c))
        r |= 2;
    return r;
}

int vk_fg_loads(int check)
{
    if ((check & 1) && !word(&G.failed))
        return 1;
    return (check & 2) && !word(&O.failed) && !word(&O.no_room);
}

// ---------------------------------------------------------------------------------------------
// AMD's frame-generation swapchain: switched off, so presentation keeps its own swapchain
// ---------------------------------------------------------------------------------------------

int vk_fg_wanted(void)
{
    if (vk_scene_aa_off() || !cfg_bool("ZYQ_FRAME_GEN") || word(&G.failed) ||
        cfg_bool("ZYQ_FSR_BUILTIN") || vk_fsr3_state() != VK_FSR_OK)
        return 0;
    if (!G.tried) {
        G.tried = 1;
        set_word(&G.failed, 1);
    }
    return 0;
}

int vk_fg_active(void)
{
    return 0;
}

int vk_fg_swapchain(VkCtx *, VkSwapchainCreateInfoKHR *, VkSwapchainKHR *)
{
    return 0;
}

void vk_fg_shutdown(VkCtx *) {}

int vk_fg_frame(VkCtx *, VkCommandBuffer, const VkFsrFrame *, const int *)
{
    return 0;
}

VkResult vk_fg_images(VkDevice device, VkSwapchainKHR sc, uint32_t *n, VkImage *images)
{
    return vkGetSwapchainImagesKHR(device, sc, n, images);
}

VkResult vk_fg_acquire(VkDevice device, VkSwapchainKHR sc, uint64_t timeout, VkSemaphore sem,
                       VkFence fence, uint32_t *index)
{
    return vkAcquireNextImageKHR(device, sc, timeout, sem, fence, index);
}

VkResult vk_fg_present(VkQueue queue, const VkPresentInfoKHR *info)
{
    return vkQueuePresentKHR(queue, info);
}
