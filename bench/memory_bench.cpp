// Reporting the written pages of a 256 MiB region of guest memory with 1% of its pages written,
// against copying the whole region (what a consumer without written-page tracking would have to
// do).
#include <string.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/mem.h"
#include "runtime/platform/platform.h"

static const uint64_t REGION_SIZE = 256ull << 20;
static const uint64_t PAGE = 4096;
static const uint64_t PAGES = REGION_SIZE / PAGE;
static const uint64_t EVERY = 100; // 1% of the pages

// Physical memory mapped at the start of the alias region, every page written once and reported,
// so that all of it is present; 0 when it cannot be mapped. The region is guest memory's own, so
// the other benchmarks of the program, which bring guest memory up, find it whole; and it is
// unmapped again when the benchmark ends.
static uint64_t watched_region(void)
{
    uint64_t base = mem_layout().alias.base;
    if (mem_map_physical(base, REGION_SIZE) != MEM_OK)
        return 0;
    memset((void *)(uintptr_t)base, 1, REGION_SIZE);
    std::vector<uint64_t> pages(PAGES);
    mem_written_pages(base, REGION_SIZE, pages.data(), PAGES);
    return base;
}

static void BM_WrittenPagesOf256MiBWithOnePercentWritten(benchmark::State &state)
{
    uint64_t base = watched_region();
    if (!base) {
        state.SkipWithError("no 256 MiB of guest memory to map");
        return;
    }
    uint8_t *bytes = (uint8_t *)(uintptr_t)base;
    std::vector<uint64_t> pages(PAGES);
    int64_t found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (uint64_t p = 0; p < PAGES; p += EVERY)
            bytes[p * PAGE] = (uint8_t)p;
        state.ResumeTiming();
        found = mem_written_pages(base, REGION_SIZE, pages.data(), PAGES);
        if (found < 0) {
            state.SkipWithError("written pages are not tracked (see the platform line above)");
            break;
        }
    }
    mem_unmap_physical(base, REGION_SIZE);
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
