// Swizzling and de-swizzling of a 4096x4096 RGBA8 level (64 MiB) against memcpy of as many bytes.
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/tex.h"

enum : uint32_t { SIDE = 4096, ROW = SIDE * 4 };

static nvn_texdesc level_desc(void)
{
    nvn_texdesc d;
    memset(&d, 0, sizeof d);
    d.target = NVN_TEXTURE_TARGET_2D;
    d.format = NVN_FORMAT_RGBA8;
    d.samples = 1;
    d.width = d.height = SIDE;
    d.depth = d.levels = 1;
    return d;
}

// Buffers written once before timing, so page faults stay out of the figures.
static std::vector<uint8_t> &storage(void)
{
    static std::vector<uint8_t> b((size_t)ROW * SIDE, 0x5A);
    return b;
}

static std::vector<uint8_t> &rows(void)
{
    static std::vector<uint8_t> b((size_t)ROW * SIDE, 0xA5);
    return b;
}

static void BM_TexDeswizzle4096Rgba8(benchmark::State &state)
{
    nvn_texdesc d = level_desc();
    for (auto _ : state) {
        nvn_deswizzle(&d, 0, 0, storage().data(), rows().data(), ROW);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)ROW * SIDE);
}
BENCHMARK(BM_TexDeswizzle4096Rgba8)->Unit(benchmark::kMillisecond);

static void BM_TexSwizzle4096Rgba8(benchmark::State &state)
{
    nvn_texdesc d = level_desc();
    for (auto _ : state) {
        nvn_swizzle(&d, 0, 0, rows().data(), ROW, storage().data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)ROW * SIDE);
}
BENCHMARK(BM_TexSwizzle4096Rgba8)->Unit(benchmark::kMillisecond);

static void BM_Memcpy64MiB(benchmark::State &state)
{
    for (auto _ : state) {
        memcpy(rows().data(), storage().data(), (size_t)ROW * SIDE);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)ROW * SIDE);
}
BENCHMARK(BM_Memcpy64MiB)->Unit(benchmark::kMillisecond);
