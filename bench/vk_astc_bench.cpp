// ASTC decoding of a 2048 x 2048 image on the compute decoder of the Vulkan device (lavapipe in
// the build environment), in microseconds of GPU time per million texels from the decoder's
// timestamps, beside the CPU decoder on one thread, for the footprints 4x4, 6x6, 8x8 and 12x12.
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/astc_blocks.h"
#include "bench/peer.h"
#include "runtime/astc_probe.h"
#include "runtime/tex.h"
#include "runtime/vk.h"

namespace
{

const unsigned SIDE = ASTC_BENCH_SIDE;

// GPU seconds of the footprint's dispatches so far.
double gpu_seconds(uint32_t bw, uint32_t bh)
{
    uint64_t texels, calls;
    double us = 0;
    vk_astc_time_get(bw, bh, &texels, &calls, &us);
    return us / 1e6;
}

void BM_AstcDecodeGpu(benchmark::State &state)
{
    uint32_t bw = (uint32_t)state.range(0), bh = (uint32_t)state.range(1);
    if (!vk_init() || !vk_astc_gpu()) {
        state.SkipWithError("no compute decoder on a Vulkan device");
        return;
    }
    AstcBlocks &e = astc_bench_blocks(bw, bh);
    // A second level of one block of 1 x 1 texel, as the decodes of the probe have.
    std::vector<uint8_t> blocks = e.blocks;
    blocks.insert(blocks.end(), e.blocks.begin(), e.blocks.begin() + 16);
    uint32_t n = (uint32_t)(e.blocks.size() / 16);
    std::vector<uint8_t> rgba((size_t)SIDE * SIDE * 4);
    // The first decode on a device also compiles the decoder's code in the driver.
    probe_astc_gpu_decode(vk_ctx(), blocks.data(), n, 1, blocks.size(), SIDE, SIDE, 1, 1, bw, bh,
                          false, NULL, NULL, NULL);
    vk_astc_time_enable(1);
    PeerBest best = peer_passes(
        state,
        [&] {
            double before = gpu_seconds(bw, bh);
            probe_astc_gpu_decode(vk_ctx(), blocks.data(), n, 1, blocks.size(), SIDE, SIDE, 1, 1,
                                  bw, bh, false, NULL, NULL, NULL);
            return gpu_seconds(bw, bh) - before;
        },
        [&] { astc_decode_ldr(e.blocks.data(), SIDE, SIDE, bw, bh, false, rgba.data()); });
    vk_astc_time_enable(0);
    double mtexels = (double)SIDE * SIDE / 1e6;
    state.counters["gpu_us_per_Mtexel"] = best.op * 1e6 / mtexels;
    state.counters["cpu_us_per_Mtexel"] = best.peer * 1e6 / mtexels;
    // The compute decoder's speed as a multiple of the CPU decoder's, as x_astcenc is for the CPU.
    state.counters["x_cpu"] = best.peer / best.op;
}

} // namespace

BENCHMARK(BM_AstcDecodeGpu)
    ->Args({4, 4})
    ->Args({6, 6})
    ->Args({8, 8})
    ->Args({12, 12})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
