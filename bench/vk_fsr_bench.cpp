// FSR 1 at 1080p on the Vulkan device (lavapipe in the build environment): a 1280 x 720 picture
// upscaled to 1920 x 1080 by EASU and RCAS and copied into the destination, beside the
// present's bilinear blit of the same picture into the same destination, each a command buffer
// submitted and waited for, in milliseconds, with the ratio.
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/peer.h"
#include "runtime/vk.h"
#include "runtime/vk_fsr.h"
#include "tests/support/gpu_images.h"

namespace
{

void BM_Fsr1At1080p(benchmark::State &state)
{
    if (!vk_init()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    const uint32_t sw = 1280, sh = 720, dw = 1920, dh = 1080;
    GpuImage src = gpu_image(sw, sh, VK_IMAGE_USAGE_SAMPLED_BIT);
    GpuImage dst = gpu_image(dw, dh, 0);
    std::vector<uint8_t> picture((size_t)sw * sh * 4);
    for (size_t i = 0; i < picture.size(); i++)
        picture[i] = (uint8_t)((i * 2654435761u) >> 24);
    if (!src.image || !dst.image || !gpu_image_fill(src, picture, VK_IMAGE_LAYOUT_GENERAL)) {
        state.SkipWithError("no images on the device");
        return;
    }
    const int crop[4] = {0, 0, (int)sw, (int)sh};
    int recorded = 1;
    auto fsr = [&] {
        gpu_run([&](VkCommandBuffer cb) {
            gpu_image_layout(cb, dst.image, VK_IMAGE_LAYOUT_UNDEFINED,
                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            recorded &= vk_fsr_record(cb, 0, src.image, VK_FORMAT_R8G8B8A8_UNORM, (int)sw, (int)sh,
                                      crop, dst.image, 0, 0, dw, dh);
        });
    };
    auto bilinear = [&] {
        gpu_run([&](VkCommandBuffer cb) {
            gpu_image_layout(cb, dst.image, VK_IMAGE_LAYOUT_UNDEFINED,
                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            gpu_bilinear_blit(cb, src.image, crop, dst.image, 0, 0, (int)dw, (int)dh);
        });
    };
    // The first upscale builds the pipelines and the intermediate images.
    fsr();
    PeerBest best = peer_passes(state, fsr, bilinear);
    if (!recorded)
        state.SkipWithError("FSR did not record (ZYQ_UPSCALER is not fsr)");
    state.counters["fsr_ms"] = best.op * 1e3;
    state.counters["bilinear_ms"] = best.peer * 1e3;
    // FSR's time as a multiple of the blit's.
    state.counters["x_bilinear"] = best.op / best.peer;
    vk_fsr_release();
    gpu_image_free(src);
    gpu_image_free(dst);
}

} // namespace

BENCHMARK(BM_Fsr1At1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
