// Lookups and insertions of the shared hash map against std::unordered_map, with 8-byte keys.
#include <stdint.h>

#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/nvn_hmap.h"

// Distinct keys spread like guest addresses, and the order they are looked up in.
static std::vector<uint64_t> bench_keys(size_t n)
{
    std::vector<uint64_t> keys(n);
    for (size_t i = 0; i < n; i++)
        keys[i] = 0x8000000000ull + (i * 0x9E3779B97F4A7C15ull >> 20 << 4);
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(1));
    return keys;
}

// Time per operation, printed as seconds per item.
static void per_op(benchmark::State &state, size_t ops)
{
    state.counters["per_op"] = benchmark::Counter(
        (double)ops, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

static void BM_NvnHmapPut(benchmark::State &state)
{
    std::vector<uint64_t> keys = bench_keys((size_t)state.range(0));
    for (auto _ : state) {
        nvn_hmap m;
        nvn_hm_init(&m, 8);
        for (uint64_t &k : keys)
            nvn_hm_put(&m, &k, &k);
        benchmark::DoNotOptimize(m.n);
        free(m.keys);
        free(m.vals);
    }
    per_op(state, keys.size());
}
BENCHMARK(BM_NvnHmapPut)->Arg(1000)->Arg(1000000);

static void BM_UnorderedMapPut(benchmark::State &state)
{
    std::vector<uint64_t> keys = bench_keys((size_t)state.range(0));
    for (auto _ : state) {
        std::unordered_map<uint64_t, void *> m;
        for (uint64_t &k : keys)
            m[k] = &k;
        benchmark::DoNotOptimize(m.size());
    }
    per_op(state, keys.size());
}
BENCHMARK(BM_UnorderedMapPut)->Arg(1000)->Arg(1000000);

static void BM_NvnHmapGet(benchmark::State &state)
{
    std::vector<uint64_t> keys = bench_keys((size_t)state.range(0));
    nvn_hmap m;
    nvn_hm_init(&m, 8);
    for (uint64_t &k : keys)
        nvn_hm_put(&m, &k, &k);
    std::vector<uint64_t> order = keys;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(2));
    for (auto _ : state) {
        for (const uint64_t &k : order)
            benchmark::DoNotOptimize(nvn_hm_get(&m, &k));
    }
    per_op(state, order.size());
    free(m.keys);
    free(m.vals);
}
BENCHMARK(BM_NvnHmapGet)->Arg(1000)->Arg(1000000);

static void BM_UnorderedMapGet(benchmark::State &state)
{
    std::vector<uint64_t> keys = bench_keys((size_t)state.range(0));
    std::unordered_map<uint64_t, void *> m;
    for (uint64_t &k : keys)
        m[k] = &k;
    std::vector<uint64_t> order = keys;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(2));
    for (auto _ : state) {
        for (const uint64_t &k : order)
            benchmark::DoNotOptimize(m.find(k));
    }
    per_op(state, order.size());
}
BENCHMARK(BM_UnorderedMapGet)->Arg(1000)->Arg(1000000);
