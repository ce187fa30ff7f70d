// ASTC decoding of a 2048 x 2048 image to RGBA8 on the CPU, one thread and the worker pool,
// beside Arm's decoder (libastcenc, one thread, the same blocks and the same unorm8 output), for
// the footprints 4x4, 6x6, 8x8 and 12x12. The blocks are what astcenc encodes of a generated
// image, so they mix the block kinds real textures have.
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/astc_blocks.h"
#include "bench/peer.h"
#include "runtime/platform/platform.h"
#include "runtime/tex.h"

namespace
{

const unsigned SIDE = ASTC_BENCH_SIDE;

void mtexel_rates(benchmark::State &state, const PeerBest &best, const char *ours, const char *peer)
{
    double mtexels = (double)SIDE * SIDE / 1e6;
    state.counters[ours] = mtexels / best.op;
    state.counters[peer] = mtexels / best.peer;
    state.counters["x_astcenc"] = best.peer / best.op;
}

void BM_AstcDecodeOneThread(benchmark::State &state)
{
    unsigned bw = (unsigned)state.range(0), bh = (unsigned)state.range(1);
    AstcBlocks &e = astc_bench_blocks(bw, bh);
    std::vector<uint8_t> ours((size_t)SIDE * SIDE * 4), theirs(ours.size());
    PeerBest best = peer_passes(
        state, [&] { astc_decode_ldr(e.blocks.data(), SIDE, SIDE, bw, bh, false, ours.data()); },
        [&] { e.codec->decode(e.blocks.data(), SIDE, SIDE, theirs.data()); });
    mtexel_rates(state, best, "Mtexel/s", "astcenc_Mtexel/s");
}

// The pool's figure beside astcenc's on one thread; threads counts the caller too.
void BM_AstcDecodeWorkerPool(benchmark::State &state)
{
    unsigned bw = (unsigned)state.range(0), bh = (unsigned)state.range(1);
    AstcBlocks &e = astc_bench_blocks(bw, bh);
    std::vector<uint8_t> ours((size_t)SIDE * SIDE * 4), theirs(ours.size());
    PeerBest best = peer_passes(
        state, [&] { astc_decode_ldr_mt(e.blocks.data(), SIDE, SIDE, bw, bh, false, ours.data()); },
        [&] { e.codec->decode(e.blocks.data(), SIDE, SIDE, theirs.data()); });
    mtexel_rates(state, best, "pool_Mtexel/s", "astcenc_Mtexel/s");
    state.counters["threads"] = astc_pool_threads(plat_cpu_count()) + 1;
}

void footprints(benchmark::internal::Benchmark *b)
{
    b->Args({4, 4})->Args({6, 6})->Args({8, 8})->Args({12, 12});
    b->UseManualTime()->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_AstcDecodeOneThread)->Apply(footprints);
BENCHMARK(BM_AstcDecodeWorkerPool)->Apply(footprints);
