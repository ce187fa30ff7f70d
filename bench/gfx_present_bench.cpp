// Present latency on the Vulkan device (lavapipe in the build environment), in a window on the
// display (the build environment's Xvfb): from vk_present_image of a 1280 x 720 picture until the
// queue is idle, the picture copied into the swapchain image and handed to the window, beside the
// same copy into an image of the device submitted and waited for, in milliseconds, with the
// ratio; and the same present recording a flight-recorder thumbnail beside it without one. The
// swapchain presents immediately, so no display refresh paces it.
#include <stdlib.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "bench/peer.h"
#include "runtime/gfx.h"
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

} // namespace

BENCHMARK(BM_PresentLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PresentWithThumbnail)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
