// Reporting the written pages of a 256 MiB region with 1% of its pages written, against copying
// the whole region (what a consumer without written-page tracking would have to do).
#include <string.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/platform/platform.h"

static const uint64_t REGION_BASE = 0x40000000;
static const uint64_t REGION_SIZE = 256ull << 20;
static const uint64_t PAGE = 4096;
static const uint64_t PAGES = REGION_SIZE / PAGE;
static const uint64_t EVERY = 100; // 1% of the pages

// The watched region, every page written once and reported, so that all of it is present.
static uint8_t *watched_region(void)
{
    static uint8_t *base;
    if (!base && plat_mem_reserve(REGION_BASE, REGION_SIZE, 1) &&
        plat_mem_commit(REGION_BASE, REGION_SIZE)) {
        base = (uint8_t *)(uintptr_t)REGION_BASE;
        memset(base, 1, REGION_SIZE);
        std::vector<uint64_t> pages(PAGES);
        plat_mem_written(REGION_BASE, REGION_SIZE, pages.data(), PAGES, 1);
    }
    return base;
}

static void BM_WrittenPagesOf256MiBWithOnePercentWritten(benchmark::State &state)
{
    uint8_t *base = watched_region();
    std::vector<uint64_t> pages(PAGES);
    uint64_t found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (uint64_t p = 0; p < PAGES; p += EVERY)
            base[p * PAGE] = (uint8_t)p;
        state.ResumeTiming();
        found = base ? plat_mem_written(REGION_BASE, REGION_SIZE, pages.data(), PAGES, 1) : ~0ull;
        if (found == ~0ull) {
            state.SkipWithError("written pages are not tracked (see the platform line above)");
            break;
        }
    }
    state.counters["pages"] = (double)found;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)REGION_SIZE);
}
BENCHMARK(BM_WrittenPagesOf256MiBWithOnePercentWritten)->Unit(benchmark::kMillisecond);

static void BM_CopyOf256MiB(benchmark::State &state)
{
    uint8_t *src = (uint8_t *)plat_mem_alloc(REGION_SIZE);
    uint8_t *dst = (uint8_t *)plat_mem_alloc(REGION_SIZE);
    if (!src || !dst) {
        state.SkipWithError("no memory for two 256 MiB buffers");
        return;
    }
    memset(src, 1, REGION_SIZE);
    memset(dst, 2, REGION_SIZE);
    for (auto _ : state) {
        memcpy(dst, src, REGION_SIZE);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)REGION_SIZE);
}
BENCHMARK(BM_CopyOf256MiB)->Unit(benchmark::kMillisecond);
