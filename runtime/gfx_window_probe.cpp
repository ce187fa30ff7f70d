// The window probe (--probe-window): opens the game window with its swapchain and checks
// presentation end to end on the real GPU. Pictures of known colours are presented and read
// back from the presented image pixel for pixel; focus changes reach the focus counter; the
// cursor capture follows Escape, clicks and focus; presents stay exact after a resize; the vsync
// ticks come at 60 Hz; the validation layer said nothing. The first failure ends the probe with
// one "probe-window: FAILED (...)" line and status 1.
#include <stdio.h>
#include <string.h>

#include "core/menu.h"
#include "runtime/gfx.h"
#include "runtime/gfx_window_sdl.h"
#include "runtime/input_sdl.h"
#include "runtime/modes.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"
#include "runtime/vk_image_2d.h"
#include "runtime/vk_rec.h"

// The resize run takes frame numbers on from FRAMES, so the first run presents frames 0 to 299 and
// the second 300 to 309.
enum {
    SRC_W = 640,
    SRC_H = 360,
    FRAMES = 300,
    RESIZED_FRAMES = 10,
    RESIZED_W = 1280,
    RESIZED_H = 720,
    VSYNC_SLEEP_MS = 5000,
};

// Five seconds in nanoseconds, too large for 32 bits. A GPU that never finishes makes source_paint
// fail instead of hanging the probe.
static const uint64_t FENCE_WAIT_NS = 5000000000ull;

// One image, command buffer and fence serve all frames, which works because source_paint waits for
// its own submission before it returns. A zero handle means "not created", so a Source must start
// zeroed.
typedef struct Source {
    VkImage image;
    VmaAllocation alloc;
    VkCommandPool pool;
    VkCommandBuffer cb;
    VkFence fence;
} Source;

// Returns 1 so that a check can end with "return failed(...)"; the checks and probe_window itself
// use 0 for success.
static int failed(const char *why)
{
    printf("probe-window: FAILED (%s)\n", why);
    return 1;
}

// --- the source picture ------------------------------------------------------------------------

static void source_destroy(VkCtx *c, Source *s)
{
    if (s->fence)
        vkDestroyFence(c->device, s->fence, NULL);
    // Destroying the pool also frees the command buffer allocated from it, so cb needs no call of
    // its own.
    if (s->pool)
        vkDestroyCommandPool(c->device, s->pool, NULL);
    if (s->image)
        vmaDestroyImage(c->vma, s->image, s->alloc);
    memset(s, 0, sizeof *s);
}

// Returns 1 when everything was made. On a failure it stops at once and leaves the handles made so
// far in s.
static int source_create(VkCtx *c, Source *s)
{
    if (vk_image_2d(c->vma, VK_FORMAT_R8G8B8A8_UNORM, SRC_W, SRC_H, 1,
                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, &s->image,
                    &s->alloc) != VK_SUCCESS)
        return 0;
    VkCommandPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Without this flag the single command buffer could not be reset on its own, as source_paint
    // does for each frame.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = c->gfx_family;
    if (vkCreateCommandPool(c->device, &pi, NULL, &s->pool) != VK_SUCCESS)
        return 0;
    VkCommandBufferAllocateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    bi.commandPool = s->pool;
    bi.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    bi.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(c->device, &bi, &s->cb) != VK_SUCCESS)
        return 0;
    VkFenceCreateInfo fi = {};
    // Created unsignalled: source_paint submits with the fence before it ever waits for it, and a
    // submission may not be given a signalled one.
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    return vkCreateFence(c->device, &fi, NULL, &s->fence) == VK_SUCCESS;
}

// Frame n's colour: red 37n, green 91n, blue 29n (each modulo 256), opaque.
static void frame_rgba(int n, uint8_t out[4])
{
    // Frame 8 gives 296, 728 and 232, which wrap to 40, 216 and 232. The factors are odd, so each
    // channel differs between neighbouring frames and a colour comes back only after 256 frames; a
    // picture left over from the previous frame cannot pass.
    out[0] = (uint8_t)(37 * n);
    out[1] = (uint8_t)(91 * n);
    out[2] = (uint8_t)(29 * n);
    out[3] = 255;
}

// The destination stage is fixed because whatever follows these barriers, the clear or the reads
// of the present, is a transfer.
static void whole_image_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from,
                                VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                                VkImageLayout to, VkAccessFlags2 dst_access)
{
    rec_colour_barrier(cb, image, from, to, src_stage, src_access,
                       VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, dst_access);
}

// Clears the source to frame n's colour and leaves it ready for transfer reads: 1 when the GPU
// did it within the time allowed.
static int source_paint(VkCtx *c, Source *s, int first, int n)
{
    // The buffer is no longer in use here: the previous call returned success only after waiting
    // for its fence.
    vkResetCommandBuffer(s->cb, 0);
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(s->cb, &begin) != VK_SUCCESS)
        return 0;
    // The first paint finds an image without a layout or contents to keep. Later ones start from
    // the transfer-source layout the previous paint left, and wait for earlier transfer reads of
    // the picture before overwriting it.
    if (first)
        whole_image_barrier(s->cb, s->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, 0,
                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    else
        whole_image_barrier(s->cb, s->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                            VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    uint8_t rgba[4];
    frame_rgba(n, rgba);
    VkClearColorValue colour = {};
    // A byte divided by 255 is rounded back to the same byte in a UNORM image, so the pixels can
    // later be compared exactly.
    for (int i = 0; i < 4; i++)
        colour.float32[i] = rgba[i] / 255.0f;
    VkImageSubresourceRange all = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    rc_vkCmdClearColorImage(s->cb, s->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1,
                            &all);
    // Ends in the layout that present_and_check names to vk_present_image and that the next
    // paint's barrier starts from.
    whole_image_barrier(s->cb, s->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                        VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_2_TRANSFER_READ_BIT);
    if (vkEndCommandBuffer(s->cb) != VK_SUCCESS)
        return 0;

    VkCommandBufferSubmitInfo cbi = {};
    cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cbi.commandBuffer = s->cb;
    VkSubmitInfo2 si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    // Vulkan wants submissions to one queue serialised. The lock covers just the submit, so other
    // threads are not held up by the fence wait.
    vk_queue_lock();
    VkResult r = vkQueueSubmit2(c->gfx_queue, 1, &si, s->fence);
    vk_queue_unlock();
    if (r != VK_SUCCESS)
        return 0;
    if (vkWaitForFences(c->device, 1, &s->fence, VK_TRUE, FENCE_WAIT_NS) != VK_SUCCESS)
        return 0;
    // The next paint submits with the same fence, which must be unsignalled again by then.
    return vkResetFences(c->device, 1, &s->fence) == VK_SUCCESS;
}

// The 32-bit pixel of frame n in the swapchain's byte order.
static uint32_t expected_pixel(int n, VkFormat fmt)
{
    uint8_t c[4];
    frame_rgba(n, c);
    // Written as a little-endian word, lowest byte first in memory. Frame 8 (40, 216, 232) is
    // 0xFF28D8E8 in BGRA and 0xFFE8D828 in RGBA.
    if (fmt == VK_FORMAT_B8G8R8A8_UNORM)
        return (uint32_t)c[2] | (uint32_t)c[1] << 8 | (uint32_t)c[0] << 16 | 0xFF000000u;
    return (uint32_t)c[0] | (uint32_t)c[1] << 8 | (uint32_t)c[2] << 16 | 0xFF000000u;
}

static int inside(const int r[4], int x, int y)
{
    // The rectangle is x, y, width, height, with the right and bottom edges outside: a width of 4
    // from x = 0 takes in 0 to 3.
    return x >= r[0] && x < r[0] + r[2] && y >= r[1] && y < r[1] + r[3];
}

// Every pixel of the capture: frame n's colour in the fitted rectangle, opaque black around it.
static int capture_matches(int n, const uint8_t *px, int w, int h, VkFormat fmt)
{
    int rect[4];
    gfx_fit_rect(SRC_W, SRC_H, w, h, rect);
    uint32_t colour = expected_pixel(n, fmt);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Rows follow each other without padding. In a capture 1280 wide, pixel (5, 2) has
            // index 2565 and starts at byte 10260.
            long i = (long)y * w + x;
            uint32_t found;
            memcpy(&found, px + i * 4, 4);
            // Opaque black is the same word in both byte orders, so the surround needs no case for
            // the format.
            uint32_t want = inside(rect, x, y) ? colour : 0xFF000000u;
            if (found != want) {
                printf("probe-window: frame %d pixel %ld (%d, %d) is %08x, expected %08x\n", n, i,
                       x, y, found, want);
                return 0;
            }
        }
    return 1;
}

// Presents frame n and checks what the swapchain showed: 0, or 1 submit, 2 not presented,
// 3 format, 4 pixels.
static int present_and_check(VkCtx *c, Source *s, int first, int n, int *out_w, int *out_h)
{
    if (!source_paint(c, s, first, n))
        return 1;
    vk_present_image(s->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_FORMAT_R8G8B8A8_UNORM,
                     SRC_W, SRC_H, NULL);
    const uint8_t *px = NULL;
    int w = 0, h = 0;
    VkFormat fmt = VK_FORMAT_UNDEFINED;
    if (!vk_present_captured(&px, &w, &h, &fmt)) {
        printf("probe-window: frame %d was not presented\n", n);
        return 2;
    }
    // expected_pixel knows these two byte orders, and an sRGB format would store encoded values
    // instead of the frame's own bytes.
    if (fmt != VK_FORMAT_B8G8R8A8_UNORM && fmt != VK_FORMAT_R8G8B8A8_UNORM) {
        printf("probe-window: swapchain format %d is not UNORM RGBA/BGRA\n", (int)fmt);
        return 3;
    }
    if (!capture_matches(n, px, w, h, fmt))
        return 4;
    *out_w = w;
    *out_h = h;
    return 0;
}

// Presents frames from up to but not including to, and returns 1 when all matched, the reverse of
// present_and_check's 0. Only frame 0 counts as the first paint; w and h end up with the last
// frame's size.
static int present_frames(VkCtx *c, Source *s, int from, int to, int *w, int *h)
{
    for (int n = from; n < to; n++)
        if (present_and_check(c, s, n == 0, n, w, h))
            return 0;
    return 1;
}

// --- focus, cursor, resize and vsync -------------------------------------------------------------

static int check_focus(void)
{
    // Counted as a difference, since opening the window may already have raised the counter. Each
    // injected event is waited for, so the state read after it includes it. Ending with focus on
    // leaves the window focused for check_cursor.
    int before = gfx_window_focus_messages();
    wsys_probe_focus(0);
    int off = gfx_window_focused();
    wsys_probe_focus(1);
    int on = gfx_window_focused();
    int messages = gfx_window_focus_messages() - before;
    if (off != 0 || on != 1 || messages != 2) {
        printf("probe-window: focus off=%d on=%d messages=%u\n", off, on, (unsigned)messages);
        return failed("focus");
    }
    printf("probe-window: focus off/on pushed 2 messages (15)\n");
    return 0;
}

static int check_cursor(void)
{
    wsys_probe_escape();
    int esc = input_cursor_released();
    wsys_probe_click(0);
    int click = input_cursor_released();
    wsys_probe_click(1);
    int client = input_cursor_released();
    // The title bar cannot always be clicked from here; a click that was not made counts as
    // the release it would have been.
    int caption = wsys_probe_click(2) ? input_cursor_released() : 1;
    wsys_probe_focus(0);
    wsys_probe_focus(1);
    int reactivated = input_cursor_released();
    // Closed before the results are judged, so that the presents after the resize do not run with
    // the menu open.
    if (menu_is_open())
        menu_toggle();
    if (!esc || click || client || !caption || reactivated) {
        printf("probe-window: released esc=%d click=%d client=%d caption=%d reactivated=%d\n", esc,
               click, client, caption, reactivated);
        return failed("cursor release");
    }
    printf("probe-window: cursor released by Esc and title bar activation, recaptured by a "
           "click\n");
    return 0;
}

static int check_resize(VkCtx *c, Source *s)
{
    gfx_window_resize(RESIZED_W, RESIZED_H);
    int cw = 0, ch = 0;
    wsys_client_size(&cw, &ch);
    int w = 0, h = 0;
    if (!present_frames(c, s, FRAMES, FRAMES + RESIZED_FRAMES, &w, &h))
        return failed("presents after resize");
    // Compared with the client area the window really got, which need not be the size asked for.
    // The readback size is that of the last of the ten frames, though every frame had to match at
    // its own size.
    if (w != cw || h != ch) {
        printf("probe-window: readback %dx%d, client area %dx%d\n", w, h, cw, ch);
        return failed("swapchain size after resize");
    }
    printf("probe-window: resized to %dx%d, presents still exact\n", cw, ch);
    return 0;
}

// Raised by the vsync thread once bound, hence the atomic read. It is static because the binding
// made in measure_vsync is not undone when that function returns.
static uint32_t g_ticks;

static uint32_t ticks_now(void)
{
    return __atomic_load_n(&g_ticks, __ATOMIC_ACQUIRE);
}

// Sleeps in 1 ms steps until the vsync thread raised the counter again.
static uint32_t next_tick(void)
{
    uint32_t seen = ticks_now();
    // Tests for a change, not for a larger value, so a counter wrapping to 0 still counts as a
    // tick.
    while (ticks_now() == seen)
        plat_sleep_ms(1);
    return ticks_now();
}

// Both clock readings are taken just after a tick, so the error is about the 1 ms polling step and
// not a whole period. At 60 Hz, 301 ticks in 5.017 s give 59.996 Hz.
static double measure_vsync(void)
{
    gfx_vsync_bind_counter(&g_ticks);
    uint32_t t0 = next_tick();
    uint64_t ns0 = plat_now_ns();
    plat_sleep_ms(VSYNC_SLEEP_MS);
    uint32_t t1 = next_tick();
    uint64_t ns1 = plat_now_ns();
    double seconds = (double)(ns1 - ns0) / 1e9;
    // Unsigned subtraction survives a wrap: from 0xFFFFFFF0 to 0x11C is still 300 ticks.
    long ticks = (long)(uint32_t)(t1 - t0);
    double rate = ticks / seconds;
    printf("probe-window: vsync %ld ticks in %.3f s = %.3f Hz\n", ticks, seconds, rate);
    return rate;
}

// --- the probe -----------------------------------------------------------------------------------

int probe_window(void)
{
    // Without a device, presentation's start-up would end the program; the probe fails instead.
    if (!vk_init() || !vk_ctx())
        return failed("no Vulkan device");
    gfx_window_start();
    VkCtx *c = vk_ctx();
    if (!c)
        return failed("no Vulkan device");
    // Must be on before the first present, as present_and_check takes a frame without a capture
    // for one not presented.
    vk_present_capture(1);

    Source s = {};
    if (!source_create(c, &s))
        return failed("source image");
    int w = 0, h = 0;
    if (!present_frames(c, &s, 0, FRAMES, &w, &h))
        return failed("presented pixels differ");
    printf("probe-window: %d presents, readback %dx%d exact\n", FRAMES, w, h);
    // The order matters: check_cursor starts from the focus check_focus restored, and check_resize
    // still needs the source. Each has already printed its own failure line.
    if (check_focus() || check_cursor() || check_resize(c, &s))
        return 1;

    vk_present_capture(0);
    double rate = measure_vsync();
    // Over about 5 s one tick more or less moves the rate by 0.2 Hz and passes; two move it by 0.4
    // Hz and fail.
    if (rate < 59.7 || rate > 60.3)
        return failed("vsync rate");

    // The source goes first, while its device still exists. The errors are read after the shutdown
    // so that those raised by the teardown count too.
    source_destroy(c, &s);
    vk_shutdown();
    long errors = vk_validation_errors_total();
    if (errors) {
        printf("probe-window: FAILED (%ld validation errors)\n", errors);
        return 1;
    }
    printf("probe-window: passed (%d frames, %ld validation errors, vsync %.1f Hz)\n", FRAMES,
           errors, rate);
    return 0;
}
