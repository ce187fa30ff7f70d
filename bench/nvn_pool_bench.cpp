// The cost of nvn_pool_find over an index of 1024 pools, as the null back end's submit asks it
// once per resource.
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/host.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"

enum : uint64_t { POOLS = 1024, POOL_SIZE = 0x10000, POOL_BASE = 0x10000000 };

static uint64_t addr(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

// Ordinary pools 64 KiB apart with gaps between them; their storage is never touched.
static std::vector<NVNmemoryPool> &bench_pools(void)
{
    static std::vector<NVNmemoryPool> pools(POOLS);
    static bool made;
    if (made)
        return pools;
    made = true;
    const_cast<RtConfig *>(rt_config())->gpu = "null";
    for (uint64_t i = 0; i < POOLS; i++) {
        NVNmemoryPoolBuilder b;
        Cpu cpu = {};
        cpu.x[0] = addr(&b);
        nvnp_nvnMemoryPoolBuilderSetDefaults(&cpu);
        cpu.x[1] = POOL_BASE + i * 2 * POOL_SIZE;
        cpu.x[2] = POOL_SIZE;
        nvnp_nvnMemoryPoolBuilderSetStorage(&cpu);
        cpu.x[0] = addr(&pools[i]);
        cpu.x[1] = addr(&b);
        nvnp_nvnMemoryPoolInitialize(&cpu);
    }
    return pools;
}

static void BM_NvnPoolFind(benchmark::State &state)
{
    bench_pools();
    uint64_t i = 0;
    for (auto _ : state) {
        uint64_t at = POOL_BASE + (i * 397 % POOLS) * 2 * POOL_SIZE + 256;
        benchmark::DoNotOptimize(nvn_pool_find(at, 64));
        i++;
    }
}
BENCHMARK(BM_NvnPoolFind);
