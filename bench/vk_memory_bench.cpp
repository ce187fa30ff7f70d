// Guest memory on the Vulkan device (the test environment's lavapipe, or any device): the hit path
// of the resolution of a guest range beside a plain binary search of a sorted array of the same
// pools, and the write-back of a 64 MiB GPU write of which one page changed, and the sync of one
// page the CPU wrote into a 64 MiB shadow, each beside a copy of the whole 64 MiB.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/peer.h"
#include "core/mem.h"
#include "runtime/nvn_obj.h"
#include "runtime/vk.h"
#include "runtime/vk_memory_internal.h"

static const uint64_t KIB = 1024, MIB = 1024 * KIB;
static const uint64_t WINDOW = 0x8000000000ull;
static const int POOLS = 256, LOOKUPS = 256;
static const uint64_t BIG = 64 * MIB;

static pool_t pool_record(uint64_t mem, uint64_t size, uint32_t flags)
{
    pool_t p = {};
    p.flags = flags;
    p.mem = p.game_mem = mem;
    p.size = size;
    return p;
}

// 255 small physical pools in the GPU window with one of 64 MiB after them, and the addresses
// looked up: one per page of the large pool, so that each has a cache slot of its own.
struct ResolvePools {
    std::vector<pool_t> pools;
    std::vector<uint64_t> addrs;
    std::vector<uint64_t> lo, hi; // the peer's sorted array
    bool ok = false;

    ResolvePools() : pools(POOLS)
    {
        if (!vk_init())
            return;
        for (int i = 0; i < POOLS; i++) {
            uint64_t size = i == POOLS - 1 ? BIG : 64 * KIB;
            pools[i] =
                pool_record(WINDOW + (uint64_t)i * MIB, size, VKM_CPU_NO_ACCESS | VKM_PHYSICAL);
            if (!vk_pool_init(&pools[i]))
                return;
            lo.push_back(pools[i].mem);
            hi.push_back(pools[i].mem + size);
        }
        for (int i = 0; i < LOOKUPS; i++)
            addrs.push_back(pools.back().mem + (uint64_t)i * 4 * KIB + 64);
        ok = true;
    }
};

static void BM_VkMemResolveHit(benchmark::State &state)
{
    static ResolvePools rp;
    if (!rp.ok) {
        state.SkipWithError("no Vulkan device, or its pools could not be made");
        return;
    }
    VkMemSpan s;
    for (uint64_t a : rp.addrs)
        vk_mem_resolve(a, 256, &s); // fills the cache slots
    uint64_t sink = 0;
    PeerBest best = peer_passes(
        state,
        [&] {
            for (int k = 0; k < 64; k++)
                for (uint64_t a : rp.addrs) {
                    vk_mem_resolve(a, 256, &s);
                    sink += s.offset;
                }
        },
        [&] {
            for (int k = 0; k < 64; k++)
                for (uint64_t a : rp.addrs) {
                    size_t i = std::upper_bound(rp.lo.begin(), rp.lo.end(), a) - rp.lo.begin();
                    if (i && a + 256 <= rp.hi[i - 1])
                        sink += a - rp.lo[i - 1];
                }
        });
    benchmark::DoNotOptimize(sink);
    peer_times(state, best, 64.0 * LOOKUPS, "sorted_array");
}
BENCHMARK(BM_VkMemResolveHit)->UseManualTime()->MinTime(0.2);

// A 64 MiB shadow pool over the guest heap.
struct ShadowPool {
    pool_t pool;
    PoolRec *rec = nullptr;
    uint64_t base = 0;
    std::vector<uint8_t> peer_dst;

    ShadowPool() : peer_dst(BIG)
    {
        mem_init();
        if (!vk_init() || mem_set_heap_size(BIG, &base) != MEM_OK)
            return;
        memset((void *)(uintptr_t)base, 1, BIG);
        pool = pool_record(base, BIG, VKM_CPU_CACHED);
        VkMemSpan s;
        if (vk_pool_init(&pool) && vk_mem_resolve(base, BIG, &s))
            rec = (PoolRec *)s.pool;
    }
    // The peer: what a consumer without change tracking copies.
    void full_copy() { memcpy(peer_dst.data(), (const void *)(uintptr_t)base, BIG); }
};

// The shadow pool, or null after skipping the benchmark when there is none.
static ShadowPool *shadow_pool(benchmark::State &state)
{
    static ShadowPool sp;
    if (sp.rec && sp.rec->smap)
        return &sp;
    state.SkipWithError("no Vulkan device with shadow storage, or no 64 MiB of guest memory");
    return nullptr;
}

// Each pass: the GPU write of the whole pool is announced (its snapshot taken), one page of the
// shadow changes as the GPU would change it, and the write-back that the figure times copies what
// changed into guest memory.
static void BM_ShadowWriteBackOfOneChangedPage(benchmark::State &state)
{
    ShadowPool *sp = shadow_pool(state);
    if (!sp)
        return;
    uint64_t page = 0;
    PeerBest best = peer_passes(
        state,
        [&] {
            vk_mem_gpu_pending(sp->base, BIG);
            page = (page + 4097 * 4 * KIB) % BIG;
            memset(sp->rec->smap + page, (int)(page >> 12), 4 * KIB);
            return seconds_of([&] { vk_gpu_written(sp->base, BIG); });
        },
        [&] { sp->full_copy(); });
    peer_rates(state, best, (double)BIG, "full_copy");
}
BENCHMARK(BM_ShadowWriteBackOfOneChangedPage)->UseManualTime()->Unit(benchmark::kMillisecond);

// Each pass: the CPU writes one page of the pool, the pool is resolved (as a draw binds it), and
// the sync that the figure times copies the written page into the shadow.
static void BM_ShadowSyncOfOneWrittenPage(benchmark::State &state)
{
    ShadowPool *sp = shadow_pool(state);
    if (!sp)
        return;
    uint64_t page = 0;
    PeerBest best = peer_passes(
        state,
        [&] {
            page = (page + 4099 * 4 * KIB) % BIG;
            ((uint8_t *)(uintptr_t)sp->base)[page] = (uint8_t)(page >> 12);
            VkMemSpan s;
            vk_mem_resolve(sp->base, 64, &s);
            return seconds_of([&] { vk_mem_shadow_sync(); });
        },
        [&] { sp->full_copy(); });
    peer_rates(state, best, (double)BIG, "full_copy");
}
BENCHMARK(BM_ShadowSyncOfOneWrittenPage)->UseManualTime()->Unit(benchmark::kMillisecond);
