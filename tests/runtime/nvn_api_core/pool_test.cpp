// The memory-pool entries over guest memory at a fixed address, on the null back end: the GPU
// address window and its first-fit spans, the pool index behind nvn_pool_find, refusals, virtual
// mapping, flush counters and the game's memcpy.
//
// The window and the index live for the process, so every case runs in a child.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/host.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/trace.h"
#include "tests/support/child.h"
#include "tests/support/gfx_recorder.h"
#include "tests/support/guest_arena.h"
#include "tests/support/null_gpu.h"
#include "tests/support/nvn_entry.h"
#include "tests/support/text.h"

// The names of this file, apart from those of the other test files of its batch.
namespace pool_test
{

// The unit for virtual pools: their sizes and the offsets of mapping requests must be multiples of
// it.
static const uint64_t KIB64 = 0x10000;
// Where the GPU address window starts. Pools that are given a span have their address in this
// window instead of the game's storage address.
static const uint64_t WINDOW = 0x8000000000ull;

// A game pool object; init runs the builder entries and Initialize.
struct GamePool {
    // The object as the game holds it. The runtime keeps its own state inside these bytes, so the
    // object must stay in place while the pool is live.
    NVNmemoryPool object;
    pool_t *pool() { return (pool_t *)&object; }
    // Returns x0 of Initialize, 1 for success and 0 for a refusal. The builder is a local that is
    // gone after the return, so a pool must not depend on it later.
    uint64_t init(uint64_t storage, uint64_t size, uint32_t flags)
    {
        NVNmemoryPoolBuilder b;
        // Filling the builder with junk first means a field that SetDefaults failed to set would
        // not pass as zero. The defaults must come before the storage and flags, which they would
        // otherwise overwrite.
        memset(&b, 0xAB, sizeof b);
        nvn_entry(nvnp_nvnMemoryPoolBuilderSetDefaults, guest_addr(&b));
        nvn_entry(nvnp_nvnMemoryPoolBuilderSetStorage, guest_addr(&b), storage, size);
        nvn_entry(nvnp_nvnMemoryPoolBuilderSetFlags, guest_addr(&b), flags);
        return nvn_entry(nvnp_nvnMemoryPoolInitialize, guest_addr(&object), guest_addr(&b));
    }
    void fini() { nvn_entry(nvnp_nvnMemoryPoolFinalize, guest_addr(&object)); }
};

TEST(NvnPoolWindow, SpansAreFirstFitFromTheWindowStart)
{
    on_null_gpu([] {
        GuestArena arena(GUEST_ARENA, 4 * KIB64);
        GamePool a, b, c;
        ASSERT_EQ(a.init(GUEST_ARENA, KIB64, NVN_POOL_PHYSICAL | NVN_POOL_CPU_NO_ACCESS), 1u);
        ASSERT_EQ(b.init(GUEST_ARENA + KIB64, KIB64, NVN_POOL_PHYSICAL | NVN_POOL_CPU_NO_ACCESS),
                  1u);
        // For a pool with a span, mem is the GPU address and game_mem keeps the storage the game
        // passed in. Finalising puts that storage back into mem.
        EXPECT_EQ(a.pool()->mem, WINDOW);
        EXPECT_EQ(a.pool()->span, KIB64);
        EXPECT_EQ(a.pool()->game_mem, GUEST_ARENA);
        EXPECT_EQ(b.pool()->mem, WINDOW + KIB64);
        EXPECT_EQ(nvn_entry(nvnp_nvnMemoryPoolMap, guest_addr(&a.object)), 0u);
        EXPECT_EQ(nvn_entry(nvnp_nvnMemoryPoolGetBufferAddress, guest_addr(&a.object)), WINDOW);
        a.fini();
        EXPECT_EQ(a.pool()->magic, 0u);
        EXPECT_EQ(a.pool()->mem, GUEST_ARENA) << "finalising restores the game's storage";
        EXPECT_EQ(a.pool()->span, 0u);
        EXPECT_EQ(nvn_pool_find(WINDOW, 16), nullptr);
        // The first span is free again while the second is still held, so first fit puts the new
        // pool in the hole at the window's start and not after b.
        ASSERT_EQ(
            c.init(GUEST_ARENA + 2 * KIB64, KIB64, NVN_POOL_PHYSICAL | NVN_POOL_CPU_NO_ACCESS), 1u);
        EXPECT_EQ(c.pool()->mem, WINDOW);
        EXPECT_EQ(nvn_pool_find(WINDOW + 16, 16), c.pool());
        EXPECT_EQ(nvn_pool_find(WINDOW + KIB64, KIB64), b.pool());
    });
}

// The limit here is the number of spans, not the space: 1024 spans of 64 KiB take just 64 MiB of
// the window.
TEST(NvnPoolWindow, The1025thSpanIsRefused)
{
    std::string err = on_null_gpu([] {
        // The vector gets its full size at once and never grows, so the addresses of live pool
        // objects do not change.
        std::vector<GamePool> pools(1025);
        for (int i = 0; i < 1024; i++)
            ASSERT_EQ(pools[i].init(0, KIB64, NVN_POOL_VIRTUAL | NVN_POOL_CPU_NO_ACCESS), 1u) << i;
        EXPECT_EQ(pools[1023].pool()->mem, WINDOW + 1023 * KIB64);
        EXPECT_EQ(pools[1024].init(0, KIB64, NVN_POOL_VIRTUAL | NVN_POOL_CPU_NO_ACCESS), 0u);
        EXPECT_EQ(pools[1024].pool()->magic, 0u);
        // Freeing one span from the middle makes room for exactly one more. The new pool lands in
        // that hole, at WINDOW + 0x70000.
        pools[7].fini();
        ASSERT_EQ(pools[1024].init(0, KIB64, NVN_POOL_VIRTUAL | NVN_POOL_CPU_NO_ACCESS), 1u);
        EXPECT_EQ(pools[1024].pool()->mem, WINDOW + 7 * KIB64);
    });
    EXPECT_NE(err.find("nvn: GPU address window full, virtual pool of 0x10000 bytes refused"),
              std::string::npos)
        << err;
}

TEST(NvnPoolWindow, A64GiBPoolFitsOnlyInAnEmptyWindow)
{
    on_null_gpu([] {
        // 64 GiB is 0x1000000000, the whole window, which runs from 0x8000000000 up to
        // 0x9000000000.
        const uint64_t all = 64ull << 30;
        GamePool big, small;
        ASSERT_EQ(big.init(0, all, NVN_POOL_VIRTUAL | NVN_POOL_CPU_NO_ACCESS), 1u);
        EXPECT_EQ(big.pool()->mem, WINDOW);
        EXPECT_EQ(nvn_pool_find(WINDOW + all - 16, 16), big.pool()) << "the window's last bytes";
        // An empty range that starts exactly at a pool's end still counts as inside it when no
        // other pool begins there.
        EXPECT_EQ(nvn_pool_find(WINDOW + all, 0), big.pool()) << "the window's end";
        EXPECT_EQ(small.init(0, KIB64, NVN_POOL_VIRTUAL | NVN_POOL_CPU_NO_ACCESS), 0u);
        big.fini();
        ASSERT_EQ(small.init(0, KIB64, NVN_POOL_VIRTUAL | NVN_POOL_CPU_NO_ACCESS), 1u);
        // The small pool occupies the first 64 KiB, so the largest free stretch is now one unit
        // short of 64 GiB.
        EXPECT_EQ(big.init(0, all, NVN_POOL_VIRTUAL | NVN_POOL_CPU_NO_ACCESS), 0u);
    });
}

TEST(NvnPoolInit, RefusedPoolsLogWhyAndLeaveTheTagZero)
{
    // Each row breaks one rule. 0x18000 is one and a half units of 64 KiB. The flags in the
    // messages add up from VIRTUAL 0x200 and PHYSICAL 0x100. The last row has neither of these, so
    // it is an ordinary pool, which still needs storage.
    struct Case {
        uint64_t storage, size;
        uint32_t flags;
        std::string line;
    } cases[] = {
        {0, 0x18000, NVN_POOL_VIRTUAL | NVN_POOL_CPU_NO_ACCESS,
         "nvn: virtual pool size 0x18000 is not a multiple of 64 KiB"},
        {GUEST_ARENA, KIB64, NVN_POOL_VIRTUAL | NVN_POOL_CPU_NO_ACCESS,
         "nvn: virtual pool given storage " + hex(GUEST_ARENA)},
        {0, KIB64, NVN_POOL_VIRTUAL,
         "nvn: CPU-visible virtual pool (flags 0x200, size 0x10000) refused"},
        {0, KIB64, NVN_POOL_PHYSICAL | NVN_POOL_CPU_NO_ACCESS,
         "nvn: physical pool without storage"},
        {GUEST_ARENA, KIB64, NVN_POOL_PHYSICAL | NVN_POOL_VIRTUAL,
         "nvn: pool flags 0x300 are both PHYSICAL and VIRTUAL"},
        {0, 4096, NVN_POOL_CPU_CACHED,
         "nvn: MemoryPoolInitialize: pool without storage, flags 0x4 size 0x1000"},
    };
    for (const Case &c : cases) {
        std::string err = on_null_gpu([&] {
            GuestArena arena(GUEST_ARENA, KIB64);
            GamePool p;
            EXPECT_EQ(p.init(c.storage, c.size, c.flags), 0u);
            EXPECT_EQ(p.pool()->magic, 0u);
            // Several rows do pass GUEST_ARENA as storage, so this shows that a refused pool
            // leaves no index entry behind.
            EXPECT_EQ(nvn_pool_find(GUEST_ARENA, 1), nullptr);
        });
        EXPECT_NE(err.find(c.line), std::string::npos) << c.line << "\n" << err;
    }
}

TEST(NvnPoolInit, AFailedPoolWithStorageInTheWindowLeavesOtherSpansAlone)
{
    on_null_gpu([] {
        GamePool spanned, bad, next;
        ASSERT_EQ(spanned.init(0, KIB64, NVN_POOL_VIRTUAL | NVN_POOL_CPU_NO_ACCESS), 1u);
        // The failing pool's storage is the very address of the first pool's span. If the failure
        // path released spans by address alone it would free that span, and the next pool would be
        // given WINDOW.
        EXPECT_EQ(bad.init(WINDOW, 0x18000, NVN_POOL_PHYSICAL), 0u);
        ASSERT_EQ(next.init(0, KIB64, NVN_POOL_VIRTUAL | NVN_POOL_CPU_NO_ACCESS), 1u);
        EXPECT_EQ(next.pool()->mem, WINDOW + KIB64) << "the first pool's span is still held";
    });
}

TEST(NvnPoolInit, FinalisingAPoolWithStorageInTheWindowLeavesOtherSpansAlone)
{
    on_null_gpu([] {
        GamePool spanned, placed, next;
        ASSERT_EQ(spanned.init(0, KIB64, NVN_POOL_VIRTUAL | NVN_POOL_CPU_NO_ACCESS), 1u);
        ASSERT_EQ(placed.init(WINDOW, KIB64, NVN_POOL_CPU_CACHED), 1u) << "the game's own address";
        // A span of 0 marks a pool that sits at the game's own address and holds nothing in the
        // window. Finalising has to go by this, because its address equals that of a span another
        // pool owns.
        EXPECT_EQ(placed.pool()->span, 0u);
        placed.fini();
        ASSERT_EQ(next.init(0, KIB64, NVN_POOL_VIRTUAL | NVN_POOL_CPU_NO_ACCESS), 1u);
        EXPECT_EQ(next.pool()->mem, WINDOW + KIB64) << "the first pool's span is still held";
    });
}

TEST(NvnPoolInit, APoolTheBackEndRefusesGivesItsSpanAndIndexEntryBack)
{
    ChildResult r = run_in_child([] {
        // The recorder stands in for the null back end here because it can be told to refuse pools
        // and keeps a list of the calls it gets.
        GfxRecorder &rec = gfx_recorder_install();
        GuestArena arena(GUEST_ARENA, KIB64);
        GamePool spanned, visible, after;
        rec.refuse_pools = true;
        // The span is taken before the back end is asked, as the recorded pool_init already
        // carries the window address. A refusal therefore has to undo the span and the index
        // entry.
        EXPECT_EQ(spanned.init(0, KIB64, NVN_POOL_VIRTUAL | NVN_POOL_CPU_NO_ACCESS), 0u);
        EXPECT_EQ(spanned.pool()->magic, 0u);
        EXPECT_EQ(visible.init(GUEST_ARENA, KIB64, NVN_POOL_CPU_CACHED), 0u);
        EXPECT_EQ(nvn_pool_find(GUEST_ARENA, 8), nullptr);
        rec.refuse_pools = false;
        // With the back end accepting again, this pool gets WINDOW. Had the refused pool kept its
        // span, the address would be WINDOW + 0x10000.
        ASSERT_EQ(after.init(0, KIB64, NVN_POOL_VIRTUAL | NVN_POOL_CPU_NO_ACCESS), 1u);
        EXPECT_EQ(after.pool()->mem, WINDOW) << "the refused pool's span was given back";
        EXPECT_EQ(rec.take(), (std::vector<std::string>{"pool_init 0x8000000000",
                                                        "pool_init " + hex(GUEST_ARENA),
                                                        "pool_init 0x8000000000"}))
            << "a refused pool is not finalised";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("nvn: MemoryPoolInitialize: the recorder back end refused pool "
                         "0x8000000000 (flags 0x201, size 0x10000)"),
              std::string::npos)
        << r.err;
}

TEST(NvnPoolIndex, FindsWholeRangesInIndexedPoolsOnly)
{
    on_null_gpu([] {
        GuestArena arena(GUEST_ARENA, 4 * KIB64);
        GamePool a, b, hidden;
        ASSERT_EQ(a.init(GUEST_ARENA, KIB64, NVN_POOL_CPU_CACHED), 1u);
        ASSERT_EQ(b.init(GUEST_ARENA + KIB64, KIB64, NVN_POOL_CPU_UNCACHED), 1u);
        // A pool the GPU may not access is valid and gets its tag, but it is not entered in the
        // index, so a lookup inside its range finds nothing.
        ASSERT_EQ(hidden.init(GUEST_ARENA + 2 * KIB64, KIB64,
                              NVN_POOL_CPU_CACHED | NVN_POOL_GPU_NO_ACCESS),
                  1u);
        EXPECT_EQ(hidden.pool()->magic, NVN_TAG_MEMORY_POOL);
        // A range must lie within a single pool. The last 8 bytes of a are found, but 16 bytes
        // from the same place run into b, and neighbours are not joined. An empty range on the
        // border belongs to the pool that starts there. With a length of UINT64_MAX the end wraps
        // round to GUEST_ARENA + 7, which looks like it is inside a, so the check must not rely on
        // the plain sum.
        struct Case {
            uint64_t at, len;
            pool_t *want;
        } cases[] = {
            {GUEST_ARENA, KIB64, a.pool()},
            {GUEST_ARENA + KIB64, 0, b.pool()},
            {GUEST_ARENA + KIB64 - 8, 8, a.pool()},
            {GUEST_ARENA + KIB64 - 8, 16, nullptr},
            {GUEST_ARENA + 2 * KIB64 + 8, 8, nullptr},
            {GUEST_ARENA - 1, 1, nullptr},
            {GUEST_ARENA + 8, UINT64_MAX, nullptr},
        };
        for (const Case &c : cases)
            EXPECT_EQ(nvn_pool_find(c.at, c.len), c.want) << std::hex << c.at << " " << c.len;
    });
}

TEST(NvnPoolIndex, InitialisingALivePoolAgainReplacesIt)
{
    on_null_gpu([] {
        GuestArena arena(GUEST_ARENA, 2 * KIB64);
        GamePool p, spanned;
        ASSERT_EQ(p.init(GUEST_ARENA, KIB64, NVN_POOL_CPU_CACHED), 1u);
        // The same object is initialised again without being finalised. The runtime has to notice
        // that it is live and remove the old range first, or a lookup there would return a pool
        // that has moved.
        ASSERT_EQ(p.init(GUEST_ARENA + KIB64, KIB64, NVN_POOL_CPU_CACHED), 1u);
        EXPECT_EQ(nvn_pool_find(GUEST_ARENA, 8), nullptr) << "no stale entry for the old range";
        EXPECT_EQ(nvn_pool_find(GUEST_ARENA + KIB64, 8), p.pool());
        // A second index entry for this object would outlive the single finalise and still be
        // found below.
        p.fini();
        EXPECT_EQ(nvn_pool_find(GUEST_ARENA + KIB64, 8), nullptr) << "one entry, gone";
        ASSERT_EQ(spanned.init(0, KIB64, NVN_POOL_VIRTUAL | NVN_POOL_CPU_NO_ACCESS), 1u);
        // If the new span were chosen before the old one was released, this pool would end up at
        // WINDOW + 0x10000.
        ASSERT_EQ(spanned.init(0, KIB64, NVN_POOL_VIRTUAL | NVN_POOL_CPU_NO_ACCESS), 1u);
        EXPECT_EQ(spanned.pool()->mem, WINDOW) << "the old span was given back first";
    });
}

TEST(NvnPoolIndex, InitialisingALivePoolAgainFinalisesTheOldOneInTheBackEnd)
{
    ChildResult r = run_in_child([] {
        GfxRecorder &rec = gfx_recorder_install();
        GuestArena arena(GUEST_ARENA, 2 * KIB64);
        GamePool p;
        ASSERT_EQ(p.init(GUEST_ARENA, KIB64, NVN_POOL_CPU_CACHED), 1u);
        ASSERT_EQ(p.init(GUEST_ARENA + KIB64, KIB64, NVN_POOL_CPU_CACHED), 1u);
        p.fini();
        // The first finalise cleared the tag, so this one finds a dead pool and must not reach the
        // back end again.
        p.fini();
        EXPECT_EQ(rec.take(), (std::vector<std::string>{"pool_init " + hex(GUEST_ARENA),
                                                        "pool_fini " + hex(GUEST_ARENA),
                                                        "pool_init " + hex(GUEST_ARENA + KIB64),
                                                        "pool_fini " + hex(GUEST_ARENA + KIB64)}))
            << "the old pool is finalised once, and a dead pool not at all";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(NvnPoolMapVirtual, RequestsAreCheckedBeforeTheBackEnd)
{
    std::string err = on_null_gpu([] {
        GuestArena arena(GUEST_ARENA, 2 * KIB64);
        GamePool v, phys;
        ASSERT_EQ(v.init(0, 4 * KIB64, NVN_POOL_VIRTUAL | NVN_POOL_CPU_NO_ACCESS), 1u);
        ASSERT_EQ(phys.init(GUEST_ARENA, 2 * KIB64, NVN_POOL_PHYSICAL | NVN_POOL_CPU_NO_ACCESS),
                  1u);
        // No requests at all is a success for a virtual pool, even with a null array. The same
        // call on a physical pool fails, as does a count of 1 with a null array.
        EXPECT_EQ(nvn_entry(nvnp_nvnMemoryPoolMapVirtual, guest_addr(&v.object), 0, 0), 1u);
        EXPECT_EQ(nvn_entry(nvnp_nvnMemoryPoolMapVirtual, guest_addr(&phys.object), 0, 0), 0u);
        EXPECT_EQ(nvn_entry(nvnp_nvnMemoryPoolMapVirtual, guest_addr(&v.object), 1, 0), 0u);
        // Laid out as the guest passes it: four 8-byte fields and two 4-byte ones, 40 bytes
        // without hidden padding.
        struct Request {
            uint64_t pool;
            int64_t p, v;
            uint64_t n;
            uint32_t storage, pad;
        };
        // Both ends are checked against the pool sizes. In the second row v + n is exactly 0x40000
        // and passes. Further down, 0x30000 + 0x20000 = 0x50000 exceeds the virtual pool, and
        // 0x10000 + 0x20000 = 0x30000 exceeds the physical one. The last row names the virtual
        // pool itself as the source.
        struct Case {
            Request r;
            uint64_t result;
        } cases[] = {
            {{guest_addr(&phys.object), 0, 0, 2 * KIB64, 0, 0}, 1},
            {{0, 0, 3 * KIB64, KIB64, 0, 0}, 1},
            {{guest_addr(&phys.object), 0, 0, 0, 0, 0}, 0},
            {{guest_addr(&phys.object), -(int64_t)KIB64, 0, KIB64, 0, 0}, 0},
            {{guest_addr(&phys.object), 0, 0x1000, KIB64, 0, 0}, 0},
            {{guest_addr(&phys.object), 0, 3 * KIB64, 2 * KIB64, 0, 0}, 0},
            {{guest_addr(&phys.object), KIB64, 0, 2 * KIB64, 0, 0}, 0},
            {{guest_addr(&v.object), 0, 0, KIB64, 0, 0}, 0},
        };
        for (const Case &c : cases)
            EXPECT_EQ(
                nvn_entry(nvnp_nvnMemoryPoolMapVirtual, guest_addr(&v.object), 1, guest_addr(&c.r)),
                c.result)
                << c.r.p << " " << c.r.v << " " << c.r.n;
    });
    // Each kind of refusal has its own message. The empty and the negative range share one, so
    // there are fewer messages than failing calls.
    for (const char *line : {
             "nvn: MapVirtual target ",
             "nvn: MapVirtual with 1 requests at (nil)",
             "nvn: MapVirtual request 0 has a negative or empty range",
             "nvn: MapVirtual request 0 not 64 KiB aligned (v 0x1000 p 0 n 0x10000)",
             "nvn: MapVirtual request 0 exceeds the virtual pool (0x50000 > 0x40000)",
             "nvn: MapVirtual request 0 exceeds the physical pool (0x30000 > 0x20000)",
             "is not a physical pool",
         })
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
}

TEST(NvnPoolFlush, CountersAreKeptByClassWithTheTraceBit)
{
    on_null_gpu([] {
        GuestArena arena(GUEST_ARENA, 2 * KIB64);
        GamePool cached, uncached;
        ASSERT_EQ(cached.init(GUEST_ARENA, KIB64, NVN_POOL_CPU_CACHED), 1u);
        ASSERT_EQ(uncached.init(GUEST_ARENA + KIB64, KIB64, NVN_POOL_CPU_UNCACHED), 1u);
        nvn_entry(nvnp_nvnMemoryPoolFlushMappedRange, guest_addr(&cached.object), 0, 100);
        // Six pairs of a call count and a byte count. The first three pairs are for cached pools,
        // uncached pools and a null pool.
        uint64_t stats[12];
        nvn_flush_stats(stats);
        EXPECT_EQ(stats[0], 0u) << "nothing is counted without the trace bit";
        rt_trace |= RT_TRACE_PERF;
        // The offset plays no part in the counting: this flush starts at the pool's end and its
        // 100 bytes are still added to the cached class.
        nvn_entry(nvnp_nvnMemoryPoolFlushMappedRange, guest_addr(&cached.object), KIB64, 100);
        nvn_entry(nvnp_nvnMemoryPoolFlushMappedRange, guest_addr(&cached.object), 0, 28);
        nvn_entry(nvnp_nvnMemoryPoolFlushMappedRange, guest_addr(&uncached.object), 0, 7);
        nvn_entry(nvnp_nvnMemoryPoolFlushMappedRange, 0, 0, 5);
        nvn_entry(nvnp_nvnMemoryPoolInvalidateMappedRange, guest_addr(&cached.object), 0, 64);
        nvn_flush_stats(stats);
        // The cached pair is 2 calls and 100 + 28 = 128 bytes; the flush made before tracing would
        // have made it 3 and 228. The invalidate of 64 bytes appears in no pair.
        const uint64_t want[12] = {2, 128, 1, 7, 1, 5, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 12; i++)
            EXPECT_EQ(stats[i], want[i]) << i;
        // Reading the counters also resets them, so a second read straight after the first must
        // return only zeros.
        nvn_flush_stats(stats);
        for (int i = 0; i < 12; i++)
            EXPECT_EQ(stats[i], 0u) << "taken counters are zeroed";
    });
}

TEST(NvnPoolMemcpy, CopiesOverlappingAndSeparateRanges)
{
    on_null_gpu([] {
        GuestFn memcpy_fn = nullptr;
        // The linker provides the start and stop symbols around the section of override entries,
        // so this walks all of them. Entries may have no name, hence the test before strcmp.
        for (const RtHostEntry *e = __start_zyq_ovr; e < __stop_zyq_ovr; e++)
            if (e->name && strcmp(e->name, "memcpy") == 0)
                memcpy_fn = e->fn;
        ASSERT_NE(memcpy_fn, nullptr);
        // Covers the empty copy, both sides of 1024 bytes and one large copy.
        for (size_t n : {(size_t)0, (size_t)1023, (size_t)1024, (size_t)100000}) {
            // The 16 spare bytes leave room for the second copy, which writes n bytes starting at
            // src + 16.
            std::vector<uint8_t> src(n + 16), dst(n + 16, 0);
            for (size_t i = 0; i < src.size(); i++)
                src[i] = (uint8_t)(i * 7);
            Cpu cpu = {};
            cpu.x[0] = guest_addr(dst.data());
            cpu.x[1] = guest_addr(src.data());
            cpu.x[2] = n;
            memcpy_fn(&cpu);
            EXPECT_EQ(cpu.x[0], guest_addr(dst.data()));
            EXPECT_EQ(memcmp(dst.data(), src.data(), n), 0) << n;
            // The expected bytes are saved now because the overlapping copy overwrites its own
            // source.
            std::vector<uint8_t> want(src.begin(), src.begin() + n);
            // The destination starts 16 bytes into the source. A plain forward copy would
            // overwrite byte 16 with byte 0 before reading it, and the first 16 bytes would repeat
            // all the way through. The length in x2 is carried over from the first call.
            cpu.x[0] = guest_addr(src.data() + 16);
            cpu.x[1] = guest_addr(src.data());
            memcpy_fn(&cpu);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), src.begin() + 16))
                << "overlapping, " << n;
        }
    });
}

} // namespace pool_test
