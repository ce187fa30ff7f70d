// Presentation: everything between the replayed game picture and the window. It holds the
// queue lock, which every Vulkan queue user in the runtime takes, the "vsync" thread (the game's
// steady 60 Hz display tick), the start-up of the window's surface and swapchain, the window
// state the window thread reports, and the per-frame present with its captures and the
// overlay's test shots.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/kern.h"
#include "core/menu.h"
#include "core/perf.h"
#include "core/plat_rmutex.h"
#include "core/png.h"
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/gfx_present_internal.h"
#include "runtime/gfx_screenshot.h"
#include "runtime/gfx_thumbs.h"
#include "runtime/gfx_window_sdl.h"
#include "runtime/log.h"
#include "runtime/ov_system.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"
#include "runtime/vk_fsr.h"
#include "runtime/vk_rec.h"

// Held around every queue submission, present and device wait of the process. Lock order: the
// start-up lock, then the presentation lock, then this one; nothing takes the presentation lock
// or the start-up lock while holding it.
static PlatRMutex g_ql;

// Taken in pairs with vk_queue_unlock. create_swapchain keeps it from the device wait to the end
// of its destroy calls, so no thread can submit work on objects about to go.
void vk_queue_lock(void)
{
    plat_rmutex_lock(&g_ql);
}

void vk_queue_unlock(void)
{
    plat_rmutex_unlock(&g_ql);
}

// Around start-up and the start of the vsync thread.
static PlatRMutex g_start_lock;

// --- the vsync thread ----------------------------------------------------------------------------
// The game waits on the console's display vsync event. The tick does not follow the monitor: it
// runs at 60 Hz on the guest kernel's clock, the one the game sees. Bindings are permanent.

enum { VSYNC_EVENTS = 16, VSYNC_COUNTERS = 4 };
// One second in nanoseconds, not the length of a tick; tick_offset_ns does the division by 60.
static const uint64_t VSYNC_NS = 1000000000ull;
// A wake-up later than this re-bases the schedule instead of catching up with a burst of ticks.
static const uint64_t VSYNC_REBASE_NS = 100000000ull;

// Taken exclusively by the bindings, shared by the thread while it copies the lists.
static PlatMutex g_vs_lock;
// Entries are appended and not removed, so the thread can copy the first g_vs_nev of them under
// the shared lock.
static uint64_t g_vs_ev[VSYNC_EVENTS];
static int g_vs_nev;
// Pointers to the callers' own counters. The thread keeps adding to them for the life of the
// process, so the memory behind a bound counter must stay valid that long.
static uint32_t *g_vs_ctr[VSYNC_COUNTERS];
static int g_vs_nctr;
// The last tick's number, and the kernel-clock time of tick 0; both read by other threads while
// the thread writes them.
static uint64_t g_ticks;
// Moves forward when the thread re-bases, so it is the start of the current schedule and not the
// time the thread began.
static uint64_t g_vs_start_ns;
// Under g_start_lock.
static int g_vs_started;

// Multiplies before it divides, so the lost fraction does not add up: tick 1 is at 16666666 ns,
// tick 3 at exactly 50000000 ns and tick 60 at exactly 1000000000 ns. Adding a rounded period per
// tick would drift.
static uint64_t tick_offset_ns(uint64_t n)
{
    return n * VSYNC_NS / 60;
}

// Runs for the life of the process. Each wait is worked out from the schedule's start and the tick
// number, not from the last wake-up, so a late wake-up does not delay the ticks after it.
static void vsync_main(void *)
{
    plat_thread_priority(PLAT_PRIO_HIGHEST);
    for (uint64_t n = 1;; n++) {
        uint64_t start = __atomic_load_n(&g_vs_start_ns, __ATOMIC_ACQUIRE);
        uint64_t due = start + tick_offset_ns(n);
        uint64_t now = kern_now_ns();
        // If tick n comes 150 ms late, the start moves by 150 ms: tick n goes out now and tick n+1
        // about 16.7 ms later. If it comes 50 ms late, the start stays, and the next few ticks go
        // out without a wait until the schedule is met again.
        if (now > due + VSYNC_REBASE_NS)
            __atomic_store_n(&g_vs_start_ns, now - tick_offset_ns(n), __ATOMIC_RELEASE);
        else if (due > now)
            plat_wait_ns(due - now);
        // The number is published before the counters and events, so a thread woken by an event
        // reads this tick or a later one from gfx_vsync_ticks.
        __atomic_store_n(&g_ticks, n, __ATOMIC_RELEASE);

        uint64_t ev[VSYNC_EVENTS];
        uint32_t *ctr[VSYNC_COUNTERS];
        // The lists are copied so that the signalling below runs without the lock; a thread that
        // binds then waits for the copy at most, not for the kernel calls.
        plat_mutex_lock_shared(&g_vs_lock);
        int nev = g_vs_nev, nctr = g_vs_nctr;
        for (int i = 0; i < nev; i++)
            ev[i] = g_vs_ev[i];
        for (int i = 0; i < nctr; i++)
            ctr[i] = g_vs_ctr[i];
        plat_mutex_unlock_shared(&g_vs_lock);

        // Counters go up ahead of the events, so code that an event wakes finds its count already
        // raised.
        for (int i = 0; i < nctr; i++)
            __atomic_fetch_add(ctr[i], 1u, __ATOMIC_RELAXED);
        for (int i = 0; i < nev; i++)
            kern_signal_system_event(ev[i]);
    }
}

// Starts the thread once per process.
static void vsync_ensure_running(void)
{
    plat_rmutex_lock(&g_start_lock);
    if (!g_vs_started) {
        g_vs_started = 1;
        // Set before the thread exists, because vsync_main reads it for tick 1. With the start
        // still at zero, the first tick would look far too late and re-base at once.
        __atomic_store_n(&g_vs_start_ns, kern_now_ns(), __ATOMIC_RELEASE);
        if (!plat_thread_spawn(vsync_main, NULL, "vsync", 0))
            rt_fatal("gfx: cannot start the vsync thread");
    }
    plat_rmutex_unlock(&g_start_lock);
}

// Binding the same event again changes nothing; a 17th different event is fatal. The entry is in
// the list before the thread starts, so even tick 1 signals it.
void gfx_vsync_bind(uint64_t event)
{
    plat_mutex_lock(&g_vs_lock);
    int known = 0;
    for (int i = 0; i < g_vs_nev; i++)
        known |= g_vs_ev[i] == event;
    if (!known) {
        if (g_vs_nev == VSYNC_EVENTS)
            rt_fatal("gfx: more than 16 vsync events");
        g_vs_ev[g_vs_nev++] = event;
    }
    plat_mutex_unlock(&g_vs_lock);
    vsync_ensure_running();
}

// There is no search for duplicates here, unlike gfx_vsync_bind: the same counter bound twice
// takes two of the four places and goes up by two per tick.
void gfx_vsync_bind_counter(uint32_t *counter)
{
    plat_mutex_lock(&g_vs_lock);
    if (g_vs_nctr == VSYNC_COUNTERS)
        rt_fatal("gfx: more than 4 vsync counters");
    g_vs_ctr[g_vs_nctr++] = counter;
    plat_mutex_unlock(&g_vs_lock);
    vsync_ensure_running();
}

// Zero until the thread has reached its first tick.
uint64_t gfx_vsync_ticks(void)
{
    return __atomic_load_n(&g_ticks, __ATOMIC_ACQUIRE);
}

// The time on the guest kernel's clock at which a tick is due, also for ticks still to come: tick
// 60 is one second after the start. After a re-base the answers move for earlier ticks too, as
// they share the one start.
uint64_t gfx_vsync_time_ns(uint64_t tick)
{
    return tick_offset_ns(tick) + __atomic_load_n(&g_vs_start_ns, __ATOMIC_ACQUIRE);
}

// --- presentation state --------------------------------------------------------------------------
// Everything below is guarded by the present lock g_pl unless said otherwise. Lock order: the
// start-up lock, then g_pl, then the queue lock.

enum { SC_IMAGES_MAX = 16, SLOTS = 4, FORMATS_MAX = 64, MODES_LOCAL = 16, MODES_MAX = 1024 };
// Five seconds for the GPU to finish a slot's drawing. wait_slot spends it once and then polls
// until the fence signals; read_capture uses the same limit.
static const uint64_t FENCE_TIMEOUT_NS = 5000000000ull;
static const uint64_t ACQUIRE_TIMEOUT_NS = 1000000000ull;

// Must be recursive: vk_present_blit_pair holds it over two calls of present_pass, which takes it
// again.
static PlatRMutex g_pl;

static int g_started;     // set under g_start_lock, cleared under g_pl
static int g_window_open; // under g_start_lock; the window outlives a release
static VkSurfaceKHR g_surface;
static VkSwapchainKHR g_sc;
static VkFormat g_sc_fmt;
static VkExtent2D g_sc_ext;
// How many entries of g_sc_img, g_sc_view and g_render_done are in use. These three go by
// swapchain image index, while g_cb, g_fence and g_acquire go by slot.
static uint32_t g_sc_n;
static VkImage g_sc_img[SC_IMAGES_MAX];
static VkImageView g_sc_view[SC_IMAGES_MAX];
// One per swapchain image, not per slot: the present waits on it, and the slot's fence does not
// tell when the present is through with it. Getting the same image back from an acquire does.
static VkSemaphore g_render_done[SC_IMAGES_MAX];
static VkCommandPool g_pool;
static VkCommandBuffer g_cb[SLOTS];
static VkFence g_fence[SLOTS];
// One per slot, because the image index is not known until the acquire that signals the semaphore
// has returned.
static VkSemaphore g_acquire[SLOTS];
// Counts the passes that got an image, including those whose submit failed. Its low bits choose
// the slot, so it must not move when a pass gives up earlier.
static uint32_t g_frame;
// Set by plan_images: the swapchain has the extra image for the built-in frame generation. It also
// widens the slots in use from two to four and allows pairs.
static int g_own;
static const char *g_present_got = ""; // read by any thread, so accessed atomically
static const char *g_present_logged;   // the mode last logged, NULL before the first
// Written by the window thread without a lock.
static uint32_t g_dirty;
// Starts as focused, so code that asks before the window thread has reported anything sees a
// focused window.
static int32_t g_focused = 1;
static int32_t g_focus_msgs;
// In thousandths of a hertz, so that it fits an atomic integer; 0 until a rate has been reported.
static uint32_t g_rate_mhz;

// The flip queue: images drawn and submitted, not yet handed to the window.
static uint32_t g_flip_idx[2];
// Between 0 and 2. A pass other than the second of a pair empties the queue before it adds its own
// image, which keeps g_flip_idx from overflowing.
static int g_flip_n;
// Set after a fence wait failed; wait_slot then polls the fence instead of blocking again.
static int g_fence_stuck;
// How the last recorded pass drew the picture: 0 for a blit at the same size, 1 for a blit that
// scaled, 2 when vk_fsr_record did it.
static int g_scaler;

// The first picture of a pair, as its pass left it for the second.
static struct {
    // The generated image the first pass showed. It is set to null when its owner is released or
    // its submit fails, so the second pass does not read a dead image.
    VkImage gen;
    int overlay;
    const char *menu_shot;
    VkFormat fmt;
    VkExtent2D ext;
    uint32_t slot;
} g_pair;

// The live-settings check.
static struct {
    int checked;
    unsigned version;
    int fsr3_state;
    char present[16];
    int fg_wish;
} g_live;

// Present captures.
static int g_capture;
static VkBuffer g_cap_buf;
static VmaAllocation g_cap_alloc;
static uint8_t *g_cap_ptr;
static VkDeviceSize g_cap_size;
static int g_cap_w, g_cap_h, g_cap_valid;

// submit_batch goes through this pointer for the drawing and for the recovery batch, so replacing
// it changes both.
PFN_vkQueueSubmit2 gfx_present_submit = vkQueueSubmit2;

// --- window state and settings -----------------------------------------------------------------

void gfx_window_mark_dirty(void)
{
    __atomic_store_n(&g_dirty, 1u, __ATOMIC_RELEASE);
}

// The flag stays set until create_swapchain succeeds with a semaphore for each image, so a failed
// attempt is repeated at a later present.
static int swapchain_dirty(void)
{
    return (int)__atomic_load_n(&g_dirty, __ATOMIC_ACQUIRE);
}

enum { OE_MSG_FOCUS_STATE_CHANGED = 15 };

// The state is stored first and the count raised last, so a thread that sees the count change
// finds the new state. The message is pushed only when oe_set_focus returns nonzero, but the count
// goes up on each call.
void gfx_window_focus_changed(int in)
{
    __atomic_store_n(&g_focused, in, __ATOMIC_RELEASE);
    if (oe_set_focus(in))
        oe_push_message(OE_MSG_FOCUS_STATE_CHANGED);
    __atomic_fetch_add(&g_focus_msgs, 1, __ATOMIC_ACQ_REL);
}

int gfx_window_focused(void)
{
    return __atomic_load_n(&g_focused, __ATOMIC_ACQUIRE);
}

int gfx_window_focus_messages(void)
{
    return __atomic_load_n(&g_focus_msgs, __ATOMIC_ACQUIRE);
}

void gfx_window_set_refresh(double hz)
{
    // Rounds to the nearest millihertz: 59.94 becomes 59940. The exchange returns the old value,
    // so the same rate reported again is not logged again.
    uint32_t mhz = (uint32_t)(hz * 1000.0 + 0.5);
    if (__atomic_exchange_n(&g_rate_mhz, mhz, __ATOMIC_ACQ_REL) != mhz)
        rt_log("gfx: monitor refresh rate %.3f Hz", hz);
}

double gfx_window_refresh_hz(void)
{
    return __atomic_load_n(&g_rate_mhz, __ATOMIC_ACQUIRE) / 1000.0;
}

// Points at a string literal, so the caller may keep it; an empty string until the first swapchain
// has chosen a mode.
const char *gfx_window_present_mode(void)
{
    return __atomic_load_n(&g_present_got, __ATOMIC_ACQUIRE);
}

int gfx_cfg_fullscreen(void)
{
    return cfg_bool("ZYQ_FULLSCREEN");
}

// True only when both numbers were read. On failure *w may already have been written, so callers
// must not use the numbers then.
static int parse_size(const char *text, int *w, int *h)
{
    return text && sscanf(text, "%dx%d", w, h) == 2;
}

void gfx_cfg_window_size(int *w, int *h)
{
    *w = *h = 0;
    int cw = 0, ch = 0;
    // A size outside 640x360 to 7680x4320, such as 320x200, counts as unset and the key's default
    // is taken instead. Without a readable default both outputs stay 0.
    if (parse_size(cfg_get("ZYQ_WINDOW_SIZE"), &cw, &ch) && cw >= 640 && cw <= 7680 && ch >= 360 &&
        ch <= 4320) {
        *w = cw;
        *h = ch;
        return;
    }
    const CfgMeta *m = cfg_meta("WINDOW_SIZE");
    if (m && parse_size(m->def, &cw, &ch)) {
        *w = cw;
        *h = ch;
    }
}

// Writes x, y, width and height of the largest rectangle of the picture's shape inside dw x dh,
// centred. An empty picture or the "stretch" setting gives the whole area.
void gfx_fit_rect(int cw, int ch, int dw, int dh, int *out)
{
    out[0] = out[1] = 0;
    out[2] = dw;
    out[3] = dh;
    const char *fit = cfg_value("ZYQ_PICTURE_FIT");
    if (cw <= 0 || ch <= 0 || (fit && !strcmp(fit, "stretch")))
        return;
    int64_t w, h;
    // Compares the shapes by cross-multiplying, in 64 bits so the products cannot overflow. For
    // 1280x720 in 2560x1080, 1382400 is less than 1843200, so the height is the limit: 1920x1080
    // at x 320. In 1920x1200 the width is the limit: 1920x1080 at y 60.
    if ((int64_t)cw * dh < (int64_t)ch * dw) {
        h = dh;
        w = ((int64_t)cw * dh + ch / 2) / ch;
    } else {
        w = dw;
        h = ((int64_t)dw * ch + cw / 2) / cw;
    }
    // Odd sizes go up to the next even one, 853 to 854. In a window with an odd side that can be
    // one too many (1001 to 1002), hence the limits below.
    w += w & 1;
    h += h & 1;
    if (w > dw)
        w = dw;
    if (h > dh)
        h = dh;
    out[0] = (int)((dw - w) / 2);
    out[1] = (int)((dh - h) / 2);
    out[2] = (int)w;
    out[3] = (int)h;
}

// --- swapchain ---------------------------------------------------------------------------------

// Room for the built-in frame generation's extra image.
static int surface_room(uint32_t min_images, uint32_t max_images)
{
    // The image count is held to 8, so a minimum above 7 leaves no place for one more. A maximum
    // of 0 means the surface sets no limit.
    if (min_images > 7)
        return 0;
    return max_images == 0 || max_images - 1u >= min_images;
}

uint32_t gfx_swapchain_images(uint32_t min_images, uint32_t max_images, int own_wanted, int *room)
{
    *room = surface_room(min_images, max_images);
    // With a minimum of 2 and no maximum this gives 3, or 4 with the built-in frame generation.
    // With a maximum of 3 the latter comes down to 3. A minimum of 10 goes 11, then 8, and ends at
    // 10.
    uint32_t n = min_images + 1 + (uint32_t)(*room && own_wanted);
    if (max_images != 0 && n >= max_images)
        n = max_images;
    if (n > 8)
        n = 8;
    // A surface that needs more than 8 images gets its minimum; fewer is refused.
    return n < min_images ? min_images : n;
}

// Also clears g_cap_valid, so vk_present_captured stops handing out the pointer that dies here.
// Calling it without a buffer is fine.
static void free_capture(void)
{
    if (g_cap_buf)
        vmaDestroyBuffer(vk_ctx()->vma, g_cap_buf, g_cap_alloc);
    g_cap_buf = VK_NULL_HANDLE;
    g_cap_alloc = NULL;
    g_cap_ptr = NULL;
    g_cap_size = 0;
    g_cap_valid = 0;
}

static void flip_one(void);

static void flip_all(void)
{
    while (g_flip_n > 0)
        flip_one();
}

static int choose_format(VkCtx *c, VkSurfaceFormatKHR *out)
{
    VkSurfaceFormatKHR formats[FORMATS_MAX];
    uint32_t n = FORMATS_MAX;
    VkResult r = vkGetPhysicalDeviceSurfaceFormatsKHR(c->phys, g_surface, &n, formats);
    // VK_INCOMPLETE is positive and passes: the first 64 formats are enough to choose from.
    if (r < 0 || n < 1)
        return 0;
    const VkFormat wanted[] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM};
    // The wanted formats are the outer loop, so BGRA wins over RGBA whatever order the surface
    // lists them in. If neither comes with the sRGB colour space, the surface's first format is
    // used.
    for (VkFormat f : wanted)
        for (uint32_t i = 0; i < n; i++)
            if (formats[i].format == f &&
                formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
                *out = formats[i];
                return 1;
            }
    *out = formats[0];
    return 1;
}

static const char *present_mode_name(VkPresentModeKHR m)
{
    return m == VK_PRESENT_MODE_IMMEDIATE_KHR ? "immediate"
           : m == VK_PRESENT_MODE_MAILBOX_KHR ? "mailbox"
                                              : "fifo";
}

// The surface's present modes into *list (local or a heap array the caller frees): the count,
// or 0 with *result the reason when the list cannot be had completely (0 modes: *empty).
static uint32_t list_present_modes(VkCtx *c, VkPresentModeKHR *local, VkPresentModeKHR **list,
                                   VkPresentModeKHR **heap, VkResult *result, int *empty)
{
    *empty = 0;
    // Begins as incomplete so that the loop is entered. The count and the list come from two calls
    // and the number of modes may grow in between, so up to three tries are made.
    VkResult r = VK_INCOMPLETE;
    for (int query = 0; query < 3 && r == VK_INCOMPLETE; query++) {
        uint32_t n = 0;
        r = vkGetPhysicalDeviceSurfacePresentModesKHR(c->phys, g_surface, &n, NULL);
        if (r != VK_SUCCESS && r != VK_INCOMPLETE)
            break;
        *empty = n == 0;
        // Both cases end as VK_ERROR_UNKNOWN; *empty is what lets the caller tell a surface with
        // no modes from an implausible count above 1024.
        if (n == 0 || n > MODES_MAX) {
            r = VK_ERROR_UNKNOWN;
            break;
        }
        *list = local;
        if (n > MODES_LOCAL) {
            // A later try grows the block of an earlier one. If realloc fails, *heap still holds
            // the old block, which the caller frees.
            VkPresentModeKHR *grown = (VkPresentModeKHR *)realloc(*heap, n * sizeof **heap);
            if (!grown) {
                r = (VkResult)-1;
                break;
            }
            *list = *heap = grown;
        }
        uint32_t got = n;
        r = vkGetPhysicalDeviceSurfacePresentModesKHR(c->phys, g_surface, &got, *list);
        if (r == VK_SUCCESS && got <= n) {
            *empty = got == 0;
            *result = r;
            return got;
        }
    }
    *result = r;
    return 0;
}

// Uses the mode from the settings if the surface lists it and FIFO otherwise, which Vulkan
// requires a surface to support. An empty or unreadable list therefore ends at FIFO as well.
static VkPresentModeKHR choose_present_mode(VkCtx *c)
{
    const char *key = cfg_value("ZYQ_VK_PRESENT");
    VkPresentModeKHR want = VK_PRESENT_MODE_FIFO_KHR;
    if (key && !strcmp(key, "mailbox"))
        want = VK_PRESENT_MODE_MAILBOX_KHR;
    else if (key && !strcmp(key, "immediate"))
        want = VK_PRESENT_MODE_IMMEDIATE_KHR;

    VkPresentModeKHR local[MODES_LOCAL], *list = local, *heap = NULL;
    VkResult r;
    int empty;
    uint32_t n = list_present_modes(c, local, &list, &heap, &r, &empty);
    VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
    for (uint32_t i = 0; i < n; i++)
        if (list[i] == want)
            mode = want;
    free(heap);
    if (!n && !empty)
        rt_log("gfx: no complete present mode list (%d); using FIFO", (int)r);

    const char *name = present_mode_name(mode);
    __atomic_store_n(&g_present_got, name, __ATOMIC_RELEASE);
    // Compares pointers, not text: present_mode_name returns a fixed literal for each mode. The
    // line is logged only when the mode differs from the one last logged.
    if (g_present_logged != name) {
        g_present_logged = name;
        rt_log("gfx: present mode %s (ZYQ_VK_PRESENT=%s)", name, key ? key : "");
    }
    return mode;
}

// The images' render-done semaphores and views.
static void make_image_objects(VkCtx *c)
{
    for (uint32_t i = 0; i < g_sc_n; i++) {
        VkSemaphoreCreateInfo si = {};
        si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        VkResult r = vkCreateSemaphore(c->device, &si, NULL, &g_render_done[i]);
        if (r != VK_SUCCESS) {
            // The image cannot be presented; the next present makes the swapchain again.
            rt_log("gfx: no semaphore for swapchain image %u (%d)", i, (int)r);
            g_render_done[i] = VK_NULL_HANDLE;
            gfx_window_mark_dirty();
        }
        VkImageViewCreateInfo vi = {};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = g_sc_img[i];
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = g_sc_fmt;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        // A missing view is not fatal: record_pass leaves the overlay out on that image and still
        // draws the picture.
        if (vkCreateImageView(c->device, &vi, NULL, &g_sc_view[i]) != VK_SUCCESS)
            g_sc_view[i] = VK_NULL_HANDLE;
    }
}

// Goes by g_sc_n, so it must run while that still counts the old images. The device must be idle,
// as earlier work may use the semaphores and views.
static void destroy_image_objects(VkCtx *c)
{
    for (uint32_t i = 0; i < g_sc_n; i++) {
        if (g_render_done[i])
            vkDestroySemaphore(c->device, g_render_done[i], NULL);
        if (g_sc_view[i])
            vkDestroyImageView(c->device, g_sc_view[i], NULL);
        g_render_done[i] = VK_NULL_HANDLE;
        g_sc_view[i] = VK_NULL_HANDLE;
    }
}

// Tells frame generation about the room and decides whether the built-in one owns an image.
static uint32_t plan_images(VkCtx *c, const VkSurfaceCapabilitiesKHR *caps)
{
    int room = 0;
    // Asked without the extra image first, just to learn whether there is room. vk_fg_own_room
    // must hear of it before vk_fg_own_wanted is asked; only when both agree is the count worked
    // out again with the extra image.
    uint32_t n = gfx_swapchain_images(caps->minImageCount, caps->maxImageCount, 0, &room);
    vk_fg_own_room(room);
    g_own = room && vk_fg_own_wanted(c);
    return g_own ? gfx_swapchain_images(caps->minImageCount, caps->maxImageCount, 1, &room) : n;
}

// Makes the swapchain for the surface's current size; 1 on success. g_pl is held.
static int create_swapchain(void)
{
    VkCtx *c = vk_ctx();
    // Queued images belong to the swapchain about to be replaced and their indices mean nothing in
    // the next one, so they are presented now.
    flip_all();
    VkSurfaceCapabilitiesKHR caps;
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(c->phys, g_surface, &caps) != VK_SUCCESS)
        return 0;
    VkExtent2D ext = caps.currentExtent;
    // The value with which Vulkan says that the surface has no size of its own and takes the
    // swapchain's; the window's client size is used then.
    if (ext.width == 0xFFFFFFFFu) {
        int w, h;
        wsys_client_size(&w, &h);
        ext = {(uint32_t)w, (uint32_t)h};
    }
    // Vulkan does not allow a swapchain without area. The dirty flag is not cleared on this path,
    // so a request for a new swapchain stands.
    if (ext.width == 0 || ext.height == 0)
        return 0;
    VkSurfaceFormatKHR format;
    if (!choose_format(c, &format))
        return 0;

    // Held until the image objects are replaced: without it another thread could submit between
    // the idle wait and the destroy calls below.
    vk_queue_lock();
    vkDeviceWaitIdle(c->device);
    VkSwapchainKHR old = g_sc;
    // Frame generation is running but no longer wanted. Its shutdown takes the swapchain with it,
    // so neither handle may be used or destroyed afterwards.
    if (vk_fg_active() && !vk_fg_wanted()) {
        vk_fg_shutdown(c);
        g_sc = old = VK_NULL_HANDLE;
    }
    int fg_wanted = vk_fg_wanted();
    uint32_t n = plan_images(c, &caps);
    // Without the extra image the built-in generator's resources go, and with them the generated
    // picture that g_pair.gen may still name.
    if (!g_own) {
        vk_fg_own_release();
        g_pair.gen = VK_NULL_HANDLE;
    }

    VkSwapchainCreateInfoKHR ci = {};
    ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    ci.surface = g_surface;
    ci.minImageCount = n;
    ci.imageFormat = format.format;
    ci.imageColorSpace = format.colorSpace;
    ci.imageExtent = ext;
    ci.imageArrayLayers = 1;
    ci.imageUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                    VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    ci.presentMode = choose_present_mode(c);
    ci.clipped = VK_TRUE;
    ci.oldSwapchain = old;

    int by_library = 0;
    if (fg_wanted) {
        // Above 0 the library made the swapchain; at 0 it made none and the old one is still
        // there; below 0 the old one is gone too, so the plain creation below must not name it as
        // oldSwapchain.
        int r = vk_fg_swapchain(c, &ci, &g_sc);
        by_library = r > 0;
        if (r < 0)
            g_sc = old = ci.oldSwapchain = VK_NULL_HANDLE;
        // Since no library swapchain came about, the image count and g_own are decided afresh
        // before the plain creation.
        if (r <= 0)
            ci.minImageCount = plan_images(c, &caps);
    }
    if (!by_library) {
        VkResult r = vkCreateSwapchainKHR(c->device, &ci, NULL, &g_sc);
        if (r != VK_SUCCESS) {
            rt_log("gfx: vkCreateSwapchainKHR failed (%d)", (int)r);
            // Puts the old handle back, so that it is still destroyed later, by the next
            // successful creation or by the release.
            g_sc = old;
            vk_queue_unlock();
            return 0;
        }
    }

    // Must come before g_sc_n takes the new count, or some old semaphores and views would be
    // missed or the wrong ones touched.
    destroy_image_objects(c);
    if (!by_library && old)
        vkDestroySwapchainKHR(c->device, old, NULL);
    g_sc_fmt = format.format;
    g_sc_ext = ext;
    uint32_t count = 0;
    // The first call asks for the count alone and the second fills the array. The limit of 16
    // protects g_sc_img and the arrays that run beside it.
    vk_fg_images(c->device, g_sc, &count, NULL);
    if (count > SC_IMAGES_MAX)
        count = SC_IMAGES_MAX;
    vk_fg_images(c->device, g_sc, &count, g_sc_img);
    g_sc_n = count;
    rt_log("gfx: swapchain ready, %u images, frame generation %s", g_sc_n,
           vk_fg_active() ? "on"
           : g_own        ? "on (built in)"
                          : "off");
    make_image_objects(c);
    // The capture buffer has the old swapchain's size; the next capture makes a fitting one.
    free_capture();
    gfx_shot_free_copy(c);
    vk_queue_unlock();
    // The semaphore check above may have asked for another swapchain already.
    for (uint32_t i = 0; i < g_sc_n; i++)
        if (!g_render_done[i])
            return 1;
    __atomic_store_n(&g_dirty, 0u, __ATOMIC_RELEASE);
    return 1;
}

// --- start-up and release ----------------------------------------------------------------------

static VkResult make_slot_sync(VkCtx *c, int slot)
{
    // The fence starts signalled, so the first wait_slot on a slot that has not been submitted yet
    // returns at once instead of running into its timeout.
    VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, NULL,
                            VK_FENCE_CREATE_SIGNALED_BIT};
    VkSemaphoreCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkResult r = vkCreateFence(c->device, &fi, NULL, &g_fence[slot]);
    if (r == VK_SUCCESS)
        r = vkCreateSemaphore(c->device, &si, NULL, &g_acquire[slot]);
    return r;
}

static void make_present_objects(VkCtx *c)
{
    VkCommandPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // record_pass resets one slot's command buffer while others may still be running, which needs
    // this flag on the pool.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = c->gfx_family;
    VkResult r = vkCreateCommandPool(c->device, &pi, NULL, &g_pool);
    if (r == VK_SUCCESS) {
        VkCommandBufferAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = g_pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = SLOTS;
        r = vkAllocateCommandBuffers(c->device, &ai, g_cb);
    }
    for (int i = 0; i < SLOTS && r == VK_SUCCESS; i++)
        r = make_slot_sync(c, i);
    if (r != VK_SUCCESS)
        rt_fatal("gfx: cannot make the present's command buffers, fences and semaphores (%d)",
                 (int)r);
}

// Each present calls this; once started it does little more than take the lock. After
// gfx_window_release_vk it builds the Vulkan side again but keeps the window that is already open.
void gfx_window_start(void)
{
    plat_rmutex_lock(&g_start_lock);
    if (!g_started) {
        if (!vk_init())
            rt_fatal("gfx: no usable Vulkan device (see the vk: lines above)");
        if (!g_window_open) {
            if (!wsys_open())
                rt_fatal("gfx: window creation failed");
            g_window_open = 1;
        }
        VkCtx *c = vk_ctx();
        g_surface = wsys_surface(c->instance);
        if (!g_surface)
            rt_fatal("gfx: no Vulkan surface for the window");
        make_present_objects(c);
        g_frame = 0;
        g_started = 1;
        plat_rmutex_lock(&g_pl);
        // A failure is not fatal here: g_sc stays null, and present_pass tries again at the next
        // picture.
        create_swapchain();
        plat_rmutex_unlock(&g_pl);
        int w, h;
        wsys_client_size(&w, &h);
        rt_log("gfx: window %dx%d, swapchain %ux%u format %d", w, h, g_sc_ext.width,
               g_sc_ext.height, (int)g_sc_fmt);
    }
    plat_rmutex_unlock(&g_start_lock);
    vsync_ensure_running();
}

// Makes the swapchain again even if nothing marked it dirty, so the new size is in use on return
// when the creation succeeds.
void gfx_window_resize(int cw, int ch)
{
    gfx_window_start();
    wsys_resize(cw, ch);
    plat_rmutex_lock(&g_pl);
    create_swapchain();
    plat_rmutex_unlock(&g_pl);
}

void gfx_present_lock(void)
{
    plat_rmutex_lock(&g_pl);
}

void gfx_present_unlock(void)
{
    plat_rmutex_unlock(&g_pl);
}

// Gives back what hangs on the Vulkan device, after waiting for it to go idle. The window stays
// open, and the next gfx_window_start sets everything up again. Without a Vulkan context it does
// nothing.
void gfx_window_release_vk(void)
{
    plat_rmutex_lock(&g_pl);
    VkCtx *c = vk_ctx();
    if (c) {
        vk_queue_lock();
        vkDeviceWaitIdle(c->device);
        vk_queue_unlock();
        // FSR 1 may have been used on this device without a present (its tools and tests).
        vk_fsr_release();
    }
    if (c && g_started) {
        // Pictures still in the flip queue are dropped, not presented.
        g_flip_n = 0;
        menu_vk_release();
        vk_fsr3_release();
        free_capture();
        gfx_shot_free_copy(c);
        gfx_thumb_free(c);
        for (int i = 0; i < SLOTS; i++) {
            vkDestroySemaphore(c->device, g_acquire[i], NULL);
            vkDestroyFence(c->device, g_fence[i], NULL);
            g_acquire[i] = VK_NULL_HANDLE;
            g_fence[i] = VK_NULL_HANDLE;
            // The handles are just forgotten: destroying the pool below frees the command buffers.
            g_cb[i] = VK_NULL_HANDLE;
        }
        destroy_image_objects(c);
        vkDestroyCommandPool(c->device, g_pool, NULL);
        // Asked before vk_fg_release, which ends the library's ownership: a swapchain the library
        // made must not be destroyed a second time here.
        int fg_owned = vk_fg_active();
        vk_fg_release(c);
        if (!fg_owned && g_sc)
            vkDestroySwapchainKHR(c->device, g_sc, NULL);
        // The surface goes last, as Vulkan wants its swapchains destroyed before it.
        vkDestroySurfaceKHR(c->instance, g_surface, NULL);
        g_sc = VK_NULL_HANDLE;
        g_surface = VK_NULL_HANDLE;
        g_pool = VK_NULL_HANDLE;
        g_sc_n = 0;
        g_fence_stuck = 0;
        g_started = 0;
    }
    plat_rmutex_unlock(&g_pl);
}

// --- the per-frame present ---------------------------------------------------------------------

// Where a swapchain image stands between the commands of one present.
typedef struct ImgState {
    VkImageLayout layout;
    VkPipelineStageFlags2 stage;
    VkAccessFlags2 write; // the write still to be made visible, 0 for none
} ImgState;

// Moves the swapchain image from where it stands to layout for access at stage; write is the
// access the next commands leave pending.
static void sc_move(VkCommandBuffer cb, VkImage img, ImgState *s, VkImageLayout layout,
                    VkPipelineStageFlags2 stage, VkAccessFlags2 access, VkAccessFlags2 write)
{
    // The barrier's source side comes from the recorded state and its target side from the
    // arguments. A write left pending by one step, such as the blit, is thus made visible to the
    // next, such as the overlay.
    rec_colour_barrier(cb, img, s->layout, layout, s->stage, s->write, stage, access);
    *s = {layout, stage, write};
}

// Waiting for the fence alone does not make the GPU's copy visible to the processor; this barrier
// does, and it must be recorded after the copy.
void gfx_host_read_barrier(VkCommandBuffer cb)
{
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
}

// Makes a buffer that stays mapped and suits reading by the processor. On failure the three
// outputs are null. The memory need not be coherent, so a reader invalidates it first, as
// read_capture does.
int gfx_readback_buffer(VkCtx *c, VkDeviceSize size, VkBuffer *buf, VmaAllocation *alloc,
                        uint8_t **ptr)
{
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo ai = {};
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    VmaAllocationInfo info = {};
    *buf = VK_NULL_HANDLE;
    *alloc = NULL;
    *ptr = NULL;
    if (vmaCreateBuffer(c->vma, &bi, &ai, buf, alloc, &info) != VK_SUCCESS) {
        *buf = VK_NULL_HANDLE;
        *alloc = NULL;
        return 0;
    }
    *ptr = (uint8_t *)info.pMappedData;
    // The buffer is of no use without a mapping, so that case counts as a failure and the buffer
    // is given back.
    if (*ptr)
        return 1;
    vmaDestroyBuffer(c->vma, *buf, *alloc);
    *buf = VK_NULL_HANDLE;
    *alloc = NULL;
    return 0;
}

static void blit(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, const int *from,
                 VkImage dst, const int *to)
{
    // Rectangles come in as x, y, width and height, but Vulkan wants two corners: {320, 0, 1920,
    // 1080} becomes (320, 0) and (2240, 1080).
    VkImageBlit r = {};
    r.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.srcOffsets[0] = {from[0], from[1], 0};
    r.srcOffsets[1] = {from[0] + from[2], from[1] + from[3], 1};
    r.dstSubresource = r.srcSubresource;
    r.dstOffsets[0] = {to[0], to[1], 0};
    r.dstOffsets[1] = {to[0] + to[2], to[1] + to[3], 1};
    rc_vkCmdBlitImage(cb, src, src_layout, dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r,
                      VK_FILTER_LINEAR);
}

// Presents the oldest queued image and moves the other one up. Callers check that g_flip_n is
// above 0. Without a swapchain the entry is just dropped.
static void flip_one(void)
{
    uint32_t idx = g_flip_idx[0];
    g_flip_idx[0] = g_flip_idx[1];
    g_flip_n--;
    if (!g_sc)
        return;
    VkPresentInfoKHR pi = {};
    pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    pi.waitSemaphoreCount = 1;
    // The image was queued right after its submit and may still be drawing; this semaphore holds
    // the present back until that is done.
    pi.pWaitSemaphores = &g_render_done[idx];
    pi.swapchainCount = 1;
    pi.pSwapchains = &g_sc;
    pi.pImageIndices = &idx;
    vk_fg_count_present();
    vk_queue_lock();
    VkResult r = vk_fg_present(vk_ctx()->gfx_queue, &pi);
    vk_queue_unlock();
    vk_device_fault_report(r);
    if (r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR)
        gfx_window_mark_dirty();
}

// Waits for the slot's last present to complete; 0 when it has not (the picture is dropped).
static int wait_slot(VkCtx *c, uint32_t slot)
{
    // After one failed wait the presents stop blocking and only look at the fence, so the game is
    // not held for five seconds per picture. present_pass leaves g_frame alone when this returns
    // 0, so the next present asks about the same slot while g_own is unchanged.
    if (g_fence_stuck) {
        VkResult r = vkGetFenceStatus(c->device, g_fence[slot]);
        if (r != VK_SUCCESS) {
            vk_device_fault_report(r);
            return 0;
        }
        g_fence_stuck = 0;
        rt_log("gfx: present fence signalled again; presents resume");
        gfx_shot_slot_waited(c, (int)slot);
        return 1;
    }
    uint64_t t0 = perf_begin();
    VkResult r = vkWaitForFences(c->device, 1, &g_fence[slot], VK_TRUE, FENCE_TIMEOUT_NS);
    perf_span(PERF_SPAN_PRES_FENCE, t0);
    if (r != VK_SUCCESS) {
        vk_device_fault_report(r);
        g_fence_stuck = 1;
        rt_log("gfx: present fence wait timed out (%d); presents skip frames until the GPU "
               "signals it",
               (int)r);
        return 0;
    }
    gfx_shot_slot_waited(c, (int)slot);
    return 1;
}

// Acquires the next swapchain image into *idx; 0 when there is none to draw into.
static int acquire(VkCtx *c, uint32_t slot, uint32_t *idx)
{
    uint64_t t0 = perf_begin();
    VkResult r =
        vk_fg_acquire(c->device, g_sc, ACQUIRE_TIMEOUT_NS, g_acquire[slot], VK_NULL_HANDLE, idx);
    // A failed acquire does not signal the semaphore, so the second try with the new swapchain can
    // use the same one. There is one retry; if that fails the picture is dropped.
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
        gfx_window_mark_dirty();
        if (!create_swapchain()) {
            perf_span(PERF_SPAN_PRES_ACQUIRE, t0);
            return 0;
        }
        r = vk_fg_acquire(c->device, g_sc, ACQUIRE_TIMEOUT_NS, g_acquire[slot], VK_NULL_HANDLE,
                          idx);
    }
    perf_span(PERF_SPAN_PRES_ACQUIRE, t0);
    vk_device_fault_report(r);
    // The image was acquired and must be used, so this picture is still drawn and the swapchain is
    // replaced at a later present.
    if (r == VK_SUBOPTIMAL_KHR)
        gfx_window_mark_dirty();
    return r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR;
}

// The part of a w x h source that holds the picture.
static void clip_crop(const int *crop, int w, int h, int *out)
{
    // For a 1280x720 source, a crop at x 100 with width 1280 is cut to width 1180. One that starts
    // at x 1300 would get width -20, and so the whole source is taken, as it is for a null or
    // empty crop.
    if (crop && crop[2] > 0 && crop[3] > 0) {
        out[0] = crop[0] > 0 ? crop[0] : 0;
        out[1] = crop[1] > 0 ? crop[1] : 0;
        out[2] = crop[2];
        out[3] = crop[3];
    } else {
        out[0] = out[1] = 0;
        out[2] = w;
        out[3] = h;
    }
    if (out[0] + out[2] > w)
        out[2] = w - out[0];
    if (out[1] + out[3] > h)
        out[3] = h - out[1];
    if (out[2] <= 0 || out[3] <= 0) {
        out[0] = out[1] = 0;
        out[2] = w;
        out[3] = h;
    }
}

// A change of the present mode or of the frame-generation wish re-creates the swapchain; any
// change of the settings has the window apply its size and fullscreen keys again.
static void live_settings_check(void)
{
    unsigned version = cfg_version();
    int fsr3 = vk_fsr3_state();
    // The quick way out for an ordinary frame: nothing is compared until the settings version or
    // the FSR 3 state has changed.
    if (g_live.checked && version == g_live.version && fsr3 == g_live.fsr3_state)
        return;
    g_live.version = version;
    g_live.fsr3_state = fsr3;
    const char *mode = cfg_value("ZYQ_VK_PRESENT");
    if (!mode)
        mode = "";
    int wish = cfg_bool("ZYQ_FRAME_GEN") && cfg_bool("ZYQ_FSR3") && fsr3 == 0;
    int first = !g_live.checked;
    // Compares 15 characters, as many as g_live.present can hold beside its terminator, so a
    // longer value does not look changed each time.
    int changed =
        strncmp(mode, g_live.present, sizeof g_live.present - 1) != 0 || wish != g_live.fg_wish;
    g_live.checked = 1;
    snprintf(g_live.present, sizeof g_live.present, "%s", mode);
    g_live.fg_wish = wish;
    // The first call just records what is in force. Acting on it would rebuild a swapchain that
    // was made from these same settings.
    if (first)
        return;
    // Only marks the swapchain: this present has already acquired an image from it, so the change
    // takes effect at the next one.
    if (changed)
        gfx_window_mark_dirty();
    gfx_window_apply_settings();
}

// The capture buffer for the current swapchain size; 0 when there is none.
static int capture_buffer(VkCtx *c)
{
    // Four bytes per pixel: 8294400 for 1920x1080. The buffer is used again as long as this size
    // stays the same.
    VkDeviceSize size = (VkDeviceSize)g_sc_ext.width * g_sc_ext.height * 4;
    if (g_cap_buf && g_cap_size == size)
        return 1;
    free_capture();
    if (!gfx_readback_buffer(c, size, &g_cap_buf, &g_cap_alloc, &g_cap_ptr))
        return 0;
    g_cap_size = size;
    return 1;
}

static void record_capture(VkCommandBuffer cb, VkImage img, ImgState *s)
{
    // Leaves the image in the transfer source layout, which the thumbnail step in record_pass
    // looks for before it adds a move of its own.
    sc_move(cb, img, s, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
            VK_ACCESS_2_TRANSFER_READ_BIT, 0);
    VkBufferImageCopy r = {};
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {g_sc_ext.width, g_sc_ext.height, 1};
    rc_vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, g_cap_buf, 1, &r);
    gfx_host_read_barrier(cb);
}

// 1 when the copy is the picture: a present that did not complete leaves no valid copy.
static int read_capture(VkCtx *c, uint32_t slot)
{
    // Waits for the present just submitted, so each captured picture holds the caller until the
    // GPU has finished drawing it.
    VkResult r = vkWaitForFences(c->device, 1, &g_fence[slot], VK_TRUE, FENCE_TIMEOUT_NS);
    g_cap_valid = r == VK_SUCCESS &&
                  vmaInvalidateAllocation(c->vma, g_cap_alloc, 0, VK_WHOLE_SIZE) == VK_SUCCESS;
    g_cap_w = (int)g_sc_ext.width;
    g_cap_h = (int)g_sc_ext.height;
    return g_cap_valid;
}

// The overlay's test shot: the captured picture as red, green, blue, alpha in a PNG file.
static void write_test_shot(const char *path)
{
    size_t n = (size_t)g_cap_w * g_cap_h;
    uint8_t *px = (uint8_t *)malloc(n * 4);
    if (!px)
        return;
    // BGRA pixels have red and blue exchanged on the way out; other formats are taken to be in
    // RGBA order already. Alpha is written as 255 so that the PNG is opaque.
    int bgra = g_sc_fmt == VK_FORMAT_B8G8R8A8_UNORM || g_sc_fmt == VK_FORMAT_B8G8R8A8_SRGB;
    for (size_t i = 0; i < n * 4; i += 4) {
        px[i] = g_cap_ptr[i + (bgra ? 2 : 0)];
        px[i + 1] = g_cap_ptr[i + 1];
        px[i + 2] = g_cap_ptr[i + (bgra ? 0 : 2)];
        px[i + 3] = 255;
    }
    rt_write_png(path, px, g_cap_w, g_cap_h);
    free(px);
    rt_log("gfx: menu test shot %s (%dx%d)", path, g_cap_w, g_cap_h);
}

static VkResult submit_batch(VkCtx *c, uint32_t slot, VkCommandBuffer cb, VkSemaphore done)
{
    VkSemaphoreSubmitInfo wait = {};
    wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    wait.semaphore = g_acquire[slot];
    // Holds back the transfer stage, where the swapchain image is first touched. record_pass
    // starts its image state at the same stage, so the first layout change also waits for the
    // acquire.
    wait.stageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    VkCommandBufferSubmitInfo cbi = {};
    cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cbi.commandBuffer = cb;
    VkSemaphoreSubmitInfo signal = {};
    signal.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    signal.semaphore = done;
    signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.waitSemaphoreInfoCount = 1;
    si.pWaitSemaphoreInfos = &wait;
    // Without a command buffer and a semaphore to signal, the batch is empty but still waits on
    // the acquire semaphore and signals the fence, which is what recover_slot needs.
    si.commandBufferInfoCount = cb ? 1 : 0;
    si.pCommandBufferInfos = &cbi;
    si.signalSemaphoreInfoCount = done ? 1 : 0;
    si.pSignalSemaphoreInfos = &signal;
    vk_queue_lock();
    VkResult r = gfx_present_submit(c->gfx_queue, 1, &si, g_fence[slot]);
    vk_queue_unlock();
    vk_device_fault_report(r);
    return r;
}

// After a present whose drawing was not submitted, the slot's acquire semaphore still holds the
// acquire's signal and its fence was reset: an empty batch consumes the one and signals the
// other. When even that fails, both are made anew. The acquired image was never presented; the
// next swapchain gives it back.
static void recover_slot(VkCtx *c, uint32_t slot)
{
    gfx_window_mark_dirty();
    VkResult r = submit_batch(c, slot, VK_NULL_HANDLE, VK_NULL_HANDLE);
    if (r == VK_SUCCESS)
        return;
    rt_log("gfx: present slot %u made anew: its recovery submit failed too (%d)", slot, (int)r);
    // The old swapchain, and with it the acquire that signals the semaphore, goes first.
    create_swapchain();
    vk_queue_lock();
    // The fence and semaphore may not be destroyed while the device can still use them.
    vkDeviceWaitIdle(c->device);
    vk_queue_unlock();
    vkDestroyFence(c->device, g_fence[slot], NULL);
    vkDestroySemaphore(c->device, g_acquire[slot], NULL);
    g_fence[slot] = VK_NULL_HANDLE;
    g_acquire[slot] = VK_NULL_HANDLE;
    // Makes the fence signalled, so the next wait on this slot passes although nothing was
    // submitted with it.
    r = make_slot_sync(c, slot);
    if (r != VK_SUCCESS)
        rt_fatal("gfx: cannot make present slot %u anew (%d)", slot, (int)r);
}

typedef struct PassArgs {
    VkImage src;
    VkImageLayout layout;
    VkFormat fmt;
    int w, h;
    // May be null, which stands for the whole source; see clip_crop.
    const int *crop;
    // Nonzero leaves the image in the flip queue for vk_present_flip instead of presenting it
    // straight after the submit.
    int defer;
    int pass;
} PassArgs;

// What a recorded present leaves to be done once it is submitted.
typedef struct PassCopies {
    int captured;          // the capture copy was recorded
    const char *test_shot; // the overlay's test-shot path, or null
} PassCopies;

// Records the drawing of one present into cb: the fitted (and scaled) picture, the overlay, the
// capture copy and the thumbnail. Returns the generated picture shown, or null.
static VkImage record_pass(VkCtx *c, const PassArgs *a, int mode, uint32_t slot, uint32_t idx,
                           const int *crop, VkCommandBuffer cb, PassCopies *out)
{
    VkImage img = g_sc_img[idx];
    // g_scaler is still the value from the pass before, because the scaling of this one is decided
    // further down.
    MenuTarget mt = {c->instance,  c->phys,  c->device,      c->gfx_family,
                     c->gfx_queue, g_sc_fmt, g_sc_ext.width, g_sc_ext.height,
                     crop[2],      crop[3],  g_scaler};
    int overlay = 0;
    const char *shot = NULL;
    uint64_t frames = __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED);
    // The second pass shows the overlay frame the first one prepared, so the menu advances once
    // per game frame. The swapchain may have been replaced in between, so format and size must
    // still match.
    if (mode == 2) {
        overlay = g_sc_view[idx] && g_pair.overlay && g_pair.fmt == g_sc_fmt &&
                  g_pair.ext.width == g_sc_ext.width && g_pair.ext.height == g_sc_ext.height;
        shot = g_pair.menu_shot;
    } else if (g_sc_view[idx]) {
        overlay = menu_overlay_frame(frames, &mt, &shot) != 0;
    }
    // Made before recording starts: if there is no buffer, the copy is left out and the picture is
    // still shown.
    int capture = (g_capture || shot) && capture_buffer(c);
    int thumb = gfx_thumb_prepare(c, g_sc_fmt);

    vkResetCommandBuffer(cb, 0);
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    vk_crumb(cb, VK_CRUMB_PRESENT, frames);

    // Starting from the undefined layout drops the image's old content, which is fine as the clear
    // and the blit cover the whole image.
    ImgState s = {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_TRANSFER_BIT, 0};
    sc_move(cb, img, &s, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
            VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    int fit[4];
    gfx_fit_rect(crop[2], crop[3], (int)g_sc_ext.width, (int)g_sc_ext.height, fit);
    // Only a picture that does not fill the window needs the black bars. The clear and the blit
    // both write the image, so a barrier between them keeps their order.
    if (fit[2] != (int)g_sc_ext.width || fit[3] != (int)g_sc_ext.height) {
        VkClearColorValue black = {{0.0f, 0.0f, 0.0f, 1.0f}};
        VkImageSubresourceRange all = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        rc_vkCmdClearColorImage(cb, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &all);
        sc_move(cb, img, &s, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    }
    VkFsrFrame scene;
    int has_scene = vk_fsr3_frame_get(&scene);
    if (vk_fg_active())
        vk_fg_frame(c, cb, has_scene ? &scene : NULL, fit);

    int general = a->layout == VK_IMAGE_LAYOUT_GENERAL;
    VkImage gen = VK_NULL_HANDLE;
    if (mode == 1) {
        // The scene's data is passed on only for an uncropped source in the general layout;
        // otherwise the generator gets a null frame and the picture alone.
        int whole = crop[0] == 0 && crop[1] == 0 && crop[2] == a->w && crop[3] == a->h;
        const VkFsrFrame *fr = general && has_scene && whole ? &scene : NULL;
        // May return null. Then this pass shows the game's picture like a single one, and
        // present_pass returns 0, so no second pass follows.
        gen = vk_fg_generate(c, cb, fr, a->src, a->fmt, a->w, a->h);
        g_pair.gen = gen;
        g_pair.overlay = overlay;
        g_pair.menu_shot = shot;
        g_pair.fmt = g_sc_fmt;
        g_pair.ext = g_sc_ext;
        g_pair.slot = slot;
    }
    VkImage shown = gen ? gen : a->src;
    VkFormat shown_fmt = gen ? VK_FORMAT_R8G8B8A8_UNORM : a->fmt;
    int src_general = general || gen;
    // The FSR path is tried for sources in the general layout; when it returns 0 the plain blit
    // does the scaling.
    if (general && vk_fsr_record(cb, slot, shown, shown_fmt, a->w, a->h, crop, img, fit[0], fit[1],
                                 (unsigned)fit[2], (unsigned)fit[3])) {
        g_scaler = 2;
    } else {
        g_scaler = fit[2] != crop[2] || fit[3] != crop[3];
        // Waits for whatever wrote the source before the blit reads it. A source in the transfer
        // source layout gets no barrier here, so the caller must have made it ready.
        if (src_general)
            rec_colour_barrier(cb, shown, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                               VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                               VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        blit(cb, shown,
             src_general ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, crop,
             img, fit);
        // Nothing was written to the source, so this one has no access bits: it just keeps later
        // writes to it from overtaking the blit's read.
        if (src_general)
            rec_colour_barrier(cb, shown, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                               VK_PIPELINE_STAGE_2_TRANSFER_BIT, 0,
                               VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0);
    }
    if (mode == 2 && g_pair.gen && cfg_bool("ZYQ_FRAME_GEN_TEST")) {
        // The interpolated picture on the left half, the game's on the right.
        sc_move(cb, img, &s, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        int half_src[4] = {0, 0, crop[2] / 2, crop[3]};
        int half_dst[4] = {fit[0], fit[1], fit[2] / 2, fit[3]};
        blit(cb, g_pair.gen, VK_IMAGE_LAYOUT_GENERAL, half_src, img, half_dst);
    }
    // Screenshots hold the game's own picture, scaled, without the bars or the overlay.
    if (!gen && gfx_shot_begin(c, g_sc_fmt, fit)) {
        sc_move(cb, img, &s, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                VK_ACCESS_2_TRANSFER_READ_BIT, 0);
        gfx_shot_record(cb, img, fit);
    }
    if (overlay) {
        sc_move(cb, img, &s, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        VkRenderingAttachmentInfo at = {};
        at.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        at.imageView = g_sc_view[idx];
        at.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // Loads what is there, so the overlay is blended over the picture instead of replacing it.
        at.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        at.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingInfo ri = {};
        ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        ri.renderArea = {{0, 0}, g_sc_ext};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &at;
        rc_vkCmdBeginRendering(cb, &ri);
        menu_overlay_draw(cb);
        rc_vkCmdEndRendering(cb);
    }
    // Generated pictures are not captured. The test shot's path was kept in g_pair, so the second
    // pass takes it with the game's own picture.
    if (!gen && capture)
        record_capture(cb, img, &s);
    else
        capture = 0;
    if (!gen && thumb) {
        if (s.layout != VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL)
            sc_move(cb, img, &s, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                    VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, 0);
        gfx_thumb_record(cb, img, g_sc_ext, slot);
    }
    // The library's frame generation takes its images in the shader read layout; a plain present
    // needs the present layout.
    sc_move(cb, img, &s,
            vk_fg_active() ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL
                           : VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
            VK_PIPELINE_STAGE_2_NONE, 0, 0);
    vk_crumb(cb, VK_CRUMB_PRESENT_END, frames);
    vkEndCommandBuffer(cb);
    out->captured = capture;
    out->test_shot = capture ? shot : NULL;
    return gen;
}

// One present pass; 1 when the picture it drew was a generated one. pass 1 is the first of a
// pair, 2 its second, 0 a single picture.
static int present_pass(const PassArgs *a)
{
    VkCtx *c = vk_ctx();
    plat_rmutex_lock(&g_pl);
    // Pictures still queued from earlier go out first, in order. The second pass of a pair must
    // leave the first one queued.
    if (a->pass != 2)
        flip_all();
    int minimized = wsys_minimized();
    // If no new swapchain can be made but an old one is left, the pass carries on with the old
    // one.
    if ((!g_sc || swapchain_dirty()) && !minimized && !create_swapchain() && !g_sc) {
        plat_rmutex_unlock(&g_pl);
        return 0;
    }
    // Two slots normally, four with the built-in frame generation: frame 6 uses slot 0 or slot 2.
    // Worked out after create_swapchain, which may change g_own.
    uint32_t slot = g_frame & (g_own ? 3u : 1u), idx = 0;
    if (minimized || !g_sc || !wait_slot(c, slot) || !acquire(c, slot, &idx)) {
        plat_rmutex_unlock(&g_pl);
        return 0;
    }
    // A new swapchain may have lost the extra image since the caller chose a pair; the picture is
    // then drawn as a single one.
    int mode = a->pass == 1 && !g_own ? 0 : a->pass;
    // Reset only once an image is in hand. From here on the pass must end in a submit or in
    // recover_slot, or the next wait on this slot would time out.
    vkResetFences(c->device, 1, &g_fence[slot]);
    gfx_thumb_publish(slot);

    // Starts as a failure, so an image that cannot be presented takes the same recovery path as a
    // failed submit.
    VkResult r = VK_ERROR_UNKNOWN;
    VkImage gen = VK_NULL_HANDLE;
    PassCopies copies = {};
    if (idx >= g_sc_n || !g_render_done[idx]) {
        rt_log("gfx: swapchain image %u cannot be presented; a new swapchain follows", idx);
    } else {
        int crop[4];
        clip_crop(a->crop, a->w, a->h, crop);
        live_settings_check();
        gen = record_pass(c, a, mode, slot, idx, crop, g_cb[slot], &copies);
        r = submit_batch(c, slot, g_cb[slot], g_render_done[idx]);
        if (r != VK_SUCCESS)
            rt_log("gfx: present submit failed (%d)", (int)r);
    }
    int result = 0;
    if (r != VK_SUCCESS) {
        // The generated picture was not drawn after all, so the generator is told and g_pair must
        // not name it.
        if (mode == 1) {
            vk_fg_own_lost();
            g_pair.gen = VK_NULL_HANDLE;
        }
        gfx_thumb_unsent(slot);
        recover_slot(c, slot);
    } else {
        g_flip_idx[g_flip_n++] = idx;
        if (!a->defer)
            flip_all();
        result = gen != VK_NULL_HANDLE;
    }
    g_frame++;
    if (copies.captured && r == VK_SUCCESS) {
        if (read_capture(c, slot) && copies.test_shot)
            write_test_shot(copies.test_shot);
    }
    gfx_shot_finish(c, r == VK_SUCCESS, g_fence[slot], (int)slot);
    plat_rmutex_unlock(&g_pl);
    return result;
}

static void present_once(VkImage src, VkImageLayout layout, VkFormat fmt, int w, int h,
                         const int *crop, int defer)
{
    // Runs before present_pass takes g_pl, which keeps the lock order: the start-up lock first.
    gfx_window_start();
    PassArgs a = {src, layout, fmt, w, h, crop, defer, 0};
    present_pass(&a);
}

void vk_present_image(VkImage src, VkImageLayout layout, VkFormat fmt, int w, int h,
                      const int *crop)
{
    present_once(src, layout, fmt, w, h, crop, 0);
}

void vk_present_blit(VkImage src, VkImageLayout layout, VkFormat fmt, int w, int h, const int *crop)
{
    present_once(src, layout, fmt, w, h, crop, 1);
}

int vk_present_blit_pair(VkImage src, VkImageLayout layout, VkFormat fmt, int w, int h,
                         const int *crop)
{
    gfx_window_start();
    // Held over both passes, so no other thread's present can come between the two pictures.
    plat_rmutex_lock(&g_pl);
    PassArgs a = {src, layout, fmt, w, h, crop, 1, g_own ? 1 : 0};
    if (present_pass(&a)) {
        a.pass = 2;
        present_pass(&a);
    }
    // 1 when both pictures are queued; the caller then hands them over with two calls of
    // vk_present_flip. With 0 there may still be one picture waiting.
    int pair = g_flip_n == 2;
    plat_rmutex_unlock(&g_pl);
    return pair;
}

void vk_present_wait_drawn(void)
{
    plat_rmutex_lock(&g_pl);
    VkCtx *c = vk_ctx();
    // With two pictures queued, waits up to one second for the drawing of the first, the generated
    // one. A timeout is not reported.
    if (c && g_started && g_flip_n == 2)
        vkWaitForFences(c->device, 1, &g_fence[g_pair.slot], VK_TRUE, ACQUIRE_TIMEOUT_NS);
    plat_rmutex_unlock(&g_pl);
}

void vk_present_flip(void)
{
    plat_rmutex_lock(&g_pl);
    if (g_flip_n > 0)
        flip_one();
    plat_rmutex_unlock(&g_pl);
}

void vk_present_capture(int on)
{
    plat_rmutex_lock(&g_pl);
    g_capture = on;
    // The copy stops being valid but the buffer is kept for the next time capturing is turned on.
    if (!on)
        g_cap_valid = 0;
    plat_rmutex_unlock(&g_pl);
}

// Hands out the capture buffer itself, not a copy: the next capture overwrites it and a new
// swapchain frees it. A caller that reads it while others present needs gfx_present_lock around
// the call and the reading. When 0 is returned the outputs are untouched.
int vk_present_captured(const uint8_t **px, int *w, int *h, VkFormat *fmt)
{
    plat_rmutex_lock(&g_pl);
    int valid = g_cap_valid;
    if (valid) {
        *px = g_cap_ptr;
        *w = g_cap_w;
        *h = g_cap_h;
        *fmt = g_sc_fmt;
    }
    plat_rmutex_unlock(&g_pl);
    return valid;
}

int gfx_present_scaler(void)
{
    plat_rmutex_lock(&g_pl);
    int s = g_scaler;
    plat_rmutex_unlock(&g_pl);
    return s;
}

// The three values and the handle are read under one lock, so they belong to the same swapchain.
// The outputs may not be null.
VkSwapchainKHR gfx_present_swapchain(uint32_t *images, VkExtent2D *extent, VkFormat *format)
{
    plat_rmutex_lock(&g_pl);
    VkSwapchainKHR sc = g_sc;
    *images = g_sc_n;
    *extent = g_sc_ext;
    *format = g_sc_fmt;
    plat_rmutex_unlock(&g_pl);
    return sc;
}

// A pair counts as two. The number starts again from 0 when the window is started after a release.
uint32_t gfx_present_frames(void)
{
    plat_rmutex_lock(&g_pl);
    uint32_t n = g_frame;
    plat_rmutex_unlock(&g_pl);
    return n;
}

int gfx_present_queued(void)
{
    plat_rmutex_lock(&g_pl);
    int n = g_flip_n;
    plat_rmutex_unlock(&g_pl);
    return n;
}
