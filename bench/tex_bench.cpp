// Swizzling and de-swizzling of whole RGBA8 levels against memcpy of as many bytes: 4096x4096
// (64 MiB, past the caches) and 1024x1024 (4 MiB, inside them).
#include <stdlib.h>
#include <string.h>

#include <benchmark/benchmark.h>

#include "bench/peer.h"
#include "runtime/tex.h"

static nvn_texdesc level_desc(uint32_t side)
{
    nvn_texdesc d;
    memset(&d, 0, sizeof d);
    d.target = NVN_TEXTURE_TARGET_2D;
    d.format = NVN_FORMAT_RGBA8;
    d.samples = 1;
    d.width = d.height = side;
    d.depth = d.levels = 1;
    return d;
}

// Two buffers of a level's bytes, page-aligned as storage and staging memory are, written once
// before timing so that page faults stay out of the figures.
struct LevelBuffers {
    uint8_t *storage, *rows;
    size_t bytes;
    explicit LevelBuffers(size_t n) : bytes(n)
    {
        storage = (uint8_t *)aligned_alloc(4096, n);
        rows = (uint8_t *)aligned_alloc(4096, n);
        memset(storage, 0x5A, n);
        memset(rows, 0xA5, n);
    }
    ~LevelBuffers()
    {
        free(storage);
        free(rows);
    }
};

static void BM_TexDeswizzleRgba8(benchmark::State &state)
{
    nvn_texdesc d = level_desc((uint32_t)state.range(0));
    size_t row = (size_t)d.width * 4;
    LevelBuffers b(row * d.height);
    PeerBest best = peer_passes(
        state, [&] { nvn_deswizzle(&d, 0, 0, b.storage, b.rows, row); },
        [&] { memcpy(b.rows, b.storage, b.bytes); });
    peer_rates(state, best, (double)b.bytes, "memcpy");
}
BENCHMARK(BM_TexDeswizzleRgba8)
    ->Arg(4096)
    ->Arg(1024)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

static void BM_TexSwizzleRgba8(benchmark::State &state)
{
    nvn_texdesc d = level_desc((uint32_t)state.range(0));
    size_t row = (size_t)d.width * 4;
    LevelBuffers b(row * d.height);
    PeerBest best = peer_passes(
        state, [&] { nvn_swizzle(&d, 0, 0, b.rows, row, b.storage); },
        [&] { memcpy(b.storage, b.rows, b.bytes); });
    peer_rates(state, best, (double)b.bytes, "memcpy");
}
BENCHMARK(BM_TexSwizzleRgba8)->Arg(4096)->Arg(1024)->UseManualTime()->Unit(benchmark::kMillisecond);
