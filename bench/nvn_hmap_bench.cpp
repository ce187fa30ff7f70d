// Lookups and insertions of the shared hash map beside std::unordered_map, with 8-byte keys, in
// maps of a thousand keys (inside the caches) and a million (past them).
#include <stdint.h>

#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/peer.h"
#include "runtime/nvn_hmap.h"

// Distinct keys spread like guest addresses, in a random order.
static std::vector<uint64_t> bench_keys(size_t n)
{
    std::vector<uint64_t> keys(n);
    for (size_t i = 0; i < n; i++)
        keys[i] = 0x8000000000ull + (i * 0x9E3779B97F4A7C15ull >> 20 << 4);
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(1));
    return keys;
}

// Each pass inserts every key into an empty map, growing it as it goes; making and freeing the
// map stay outside the figure.
static void BM_NvnHmapPut(benchmark::State &state)
{
    std::vector<uint64_t> keys = bench_keys((size_t)state.range(0));
    PeerBest best = peer_passes(
        state,
        [&] {
            nvn_hmap m;
            nvn_hm_init(&m, 8);
            double t = seconds_of([&] {
                for (uint64_t &k : keys)
                    nvn_hm_put(&m, &k, &k);
            });
            free(m.keys);
            free(m.vals);
            return t;
        },
        [&] {
            std::unordered_map<uint64_t, void *> m;
            return seconds_of([&] {
                for (uint64_t &k : keys)
                    m[k] = &k;
            });
        });
    peer_times(state, best, (double)keys.size(), "unordered_map");
}
BENCHMARK(BM_NvnHmapPut)->Arg(1000)->Arg(1000000)->UseManualTime();

// A map and a std::unordered_map holding the same keys, and an order of their own to look them
// up in.
struct FilledMaps {
    std::vector<uint64_t> keys, order;
    nvn_hmap map;
    std::unordered_map<uint64_t, void *> peer;
    explicit FilledMaps(size_t n) : keys(bench_keys(n))
    {
        nvn_hm_init(&map, 8);
        for (uint64_t &k : keys) {
            nvn_hm_put(&map, &k, &k);
            peer[k] = &k;
        }
        order = keys;
        std::shuffle(order.begin(), order.end(), std::mt19937_64(2));
    }
    ~FilledMaps()
    {
        free(map.keys);
        free(map.vals);
    }
};

// Each pass looks every key up once.
static void BM_NvnHmapGet(benchmark::State &state)
{
    FilledMaps f((size_t)state.range(0));
    PeerBest best = peer_passes(
        state,
        [&] {
            for (const uint64_t &k : f.order)
                benchmark::DoNotOptimize(nvn_hm_get(&f.map, &k));
        },
        [&] {
            for (const uint64_t &k : f.order)
                benchmark::DoNotOptimize(f.peer.find(k));
        });
    peer_times(state, best, (double)f.order.size(), "unordered_map");
}
BENCHMARK(BM_NvnHmapGet)->Arg(1000)->Arg(1000000)->UseManualTime();

// What the layout itself costs a lookup, beside the same lookups in std::unordered_map: the two
// reads every lookup makes (the home slot's value in vals, its key in keys), without the probe
// loop around them. No lookup in this layout is faster than this figure.
static void BM_NvnHmapHomeSlotReads(benchmark::State &state)
{
    FilledMaps f((size_t)state.range(0));
    PeerBest best = peer_passes(
        state,
        [&] {
            for (const uint64_t &k : f.order) {
                uint32_t i = nvn_hm_home(&f.map, &k);
                benchmark::DoNotOptimize((uintptr_t)f.map.vals[i] ^
                                         nvn_hm_word(nvn_hm_key_at(&f.map, i)));
            }
        },
        [&] {
            for (const uint64_t &k : f.order)
                benchmark::DoNotOptimize(f.peer.find(k));
        });
    peer_times(state, best, (double)f.order.size(), "unordered_map");
}
BENCHMARK(BM_NvnHmapHomeSlotReads)->Arg(1000000)->UseManualTime();
