// Present latency on the Vulkan device (lavapipe in the build environment), in a window on the
// display (the build environment's Xvfb): from vk_present_image of a 1280 x 720 picture until the
// queue is idle, the picture copied into the swapchain image and handed to the window, beside the
// same copy into an image of the device submitted and waited for, in milliseconds, with the
// ratio; and the same present recording a flight-recorder thumbnail beside it without one. The
// swapchain presents immediately, so no display refresh paces it. Also the settings overlay's CPU
// time on the presenting thread with the menu open, building its frame and recording it, beside
// the whole present of a frame that draws it (goal: at most 1.5 ms per frame).
#include <stdlib.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "bench/peer.h"
#include "core/menu.h"
#include "runtime/gfx.h"
#include "runtime/gfx_present_internal.h"
#include "runtime/gfx_window_sdl.h"
#include "runtime/vk.h"
#include "tests/support/gpu_images.h"

namespace
{

void queue_idle(void)
{
    vk_queue_lock();
    vkQueueWaitIdle(vk_ctx()->gfx_queue);
    vk_queue_unlock();
}

// A 1280 x 720 picture of noise presented into a 1280 x 720 window; null when there is no device
// or display (the benchmark is skipped with the reason).
struct PresentBench {
    GpuImage src;
    int w = 1280, h = 720;
    int crop[4] = {0, 0, 1280, 720};

    bool start(benchmark::State &state)
    {
        setenv("ZYQ_VK_PRESENT", "immediate", 1);
        setenv("ZYQ_WINDOW_SIZE", "1280x720", 1);
        if (!vk_init() || !wsys_open()) {
            state.SkipWithError("no Vulkan device or no display");
            return false;
        }
        gfx_window_start();
        src = gpu_image(w, h, VK_IMAGE_USAGE_SAMPLED_BIT);
        std::vector<uint8_t> picture((size_t)w * h * 4);
        for (size_t i = 0; i < picture.size(); i++)
            picture[i] = (uint8_t)((i * 2654435761u) >> 24);
        if (!src.image || !gpu_image_fill(src, picture, VK_IMAGE_LAYOUT_GENERAL)) {
            state.SkipWithError("no images on the device");
            return false;
        }
        present(); // the first present waits for nothing and makes nothing new afterwards
        return true;
    }
    void present()
    {
        vk_present_image(src.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, w, h, crop);
        queue_idle();
    }
    void stop()
    {
        queue_idle();
        gpu_image_free(src);
    }
};

void BM_PresentLatency(benchmark::State &state)
{
    PresentBench b;
    if (!b.start(state))
        return;
    GpuImage dst = gpu_image(b.w, b.h, 0);
    auto copy = [&] {
        gpu_run([&](VkCommandBuffer cb) {
            gpu_image_layout(cb, dst.image, VK_IMAGE_LAYOUT_UNDEFINED,
                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            gpu_bilinear_blit(cb, b.src.image, b.crop, dst.image, 0, 0, b.w, b.h);
        });
    };
    PeerBest best = peer_passes(state, [&] { b.present(); }, copy);
    state.counters["present_ms"] = best.op * 1e3;
    state.counters["copy_ms"] = best.peer * 1e3;
    // The present's time as a multiple of the bare copy's.
    state.counters["x_copy"] = best.op / best.peer;
    queue_idle();
    gpu_image_free(dst);
    b.stop();
}

// A present that also records the flight recorder's thumbnail of its frame, beside the same
// present without one: what a thumbnail adds.
void BM_PresentWithThumbnail(benchmark::State &state)
{
    PresentBench b;
    if (!b.start(state))
        return;
    vk_thumbs_enable(64);
    uint64_t frame = 0;
    auto thumbed = [&] {
        vk_thumbs_frame(++frame);
        b.present();
    };
    thumbed(); // the ring and the image are made once
    PeerBest best = peer_passes(state, thumbed, [&] { b.present(); });
    state.counters["thumb_ms"] = best.op * 1e3;
    state.counters["present_ms"] = best.peer * 1e3;
    state.counters["x_present"] = best.op / best.peer;
    b.stop();
}

// An image of the swapchain's format that the overlay draws into as into a swapchain image.
struct OverlayTarget {
    GpuImage image;
    VkImageView view = VK_NULL_HANDLE;
    MenuTarget menu = {};

    bool start(const PresentBench &b)
    {
        VkCtx *c = vk_ctx();
        uint32_t n = 0;
        VkExtent2D ext = {};
        VkFormat fmt = VK_FORMAT_UNDEFINED;
        if (!gfx_present_swapchain(&n, &ext, &fmt))
            return false;
        menu = {c->instance,  c->phys, c->device, c->gfx_family,
                c->gfx_queue, fmt,     ext.width, ext.height,
                b.w,          b.h,     0};
        image = gpu_image(ext.width, ext.height, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, fmt);
        VkImageViewCreateInfo vi = {};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = image.image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = fmt;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        return image.image && vkCreateImageView(c->device, &vi, NULL, &view) == VK_SUCCESS;
    }
    // Seconds of the overlay's own work for one frame, recorded into a pass on the image.
    double frame(uint64_t n)
    {
        double cpu = 0;
        gpu_run([&](VkCommandBuffer cb) {
            gpu_image_layout(cb, image.image, VK_IMAGE_LAYOUT_UNDEFINED,
                             VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
            VkRenderingAttachmentInfo at = {};
            at.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
            at.imageView = view;
            at.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            at.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
            at.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            VkRenderingInfo ri = {};
            ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
            ri.renderArea = {{0, 0}, {menu.width, menu.height}};
            ri.layerCount = 1;
            ri.colorAttachmentCount = 1;
            ri.pColorAttachments = &at;
            vkCmdBeginRendering(cb, &ri);
            cpu = seconds_of([&] {
                const char *shot = NULL;
                if (menu_overlay_frame(n, &menu, &shot))
                    menu_overlay_draw(cb);
            });
            vkCmdEndRendering(cb);
        });
        return cpu;
    }
    void stop()
    {
        queue_idle();
        vkDestroyImageView(vk_ctx()->device, view, NULL);
        gpu_image_free(image);
    }
};

// The open menu's general page, as a player sees it after Escape, each frame built and recorded
// by the overlay, beside the present of a frame (which draws the overlay as well).
void BM_MenuOverlayCpu(benchmark::State &state)
{
    PresentBench b;
    if (!b.start(state))
        return;
    OverlayTarget t;
    if (!t.start(b)) {
        state.SkipWithError("no swapchain");
        return;
    }
    if (!menu_is_open())
        menu_toggle();
    uint64_t n = 0;
    for (int i = 0; i < 10; i++) // the fonts' glyphs are made and uploaded by the first frames
        t.frame(++n);
    PeerBest best = peer_passes(state, [&] { return t.frame(++n); }, [&] { b.present(); });
    state.counters["overlay_ms"] = best.op * 1e3;
    state.counters["present_ms"] = best.peer * 1e3;
    // The overlay's share of a frame's present.
    state.counters["x_present"] = best.op / best.peer;
    menu_close();
    t.stop();
    b.stop();
}

} // namespace

// A fixed number of frames: the manual time counts the overlay alone, a small part of each pass.
BENCHMARK(BM_MenuOverlayCpu)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_PresentLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PresentWithThumbnail)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
