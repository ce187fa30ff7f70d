// Guest memory pools on Vulkan buffers and the resolution of guest ranges, on lavapipe with the
// validation layer on: the kinds of pools, the index with overlapping pools, virtual page tables,
// re-initialisation, the pool edges and the per-thread resolution cache.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/text.h"
#include "tests/support/vk_memory.h"
#include "tests/support/vulkan_device.h"

namespace
{

// Each test runs its body in a child through run_on_device, and the parent then checks that the
// child ran clean and, in some tests, what it logged. A body starts the device with vk_init,
// registers pools with vk_pool_init, resolves guest addresses to buffer spans with vk_mem_resolve
// and ends in memory_teardown. Pools that the CPU uses lie in memory from guest_heap. Pools
// without CPU or GPU access sit at addresses from WINDOW up, which the tests never read or write
// through a guest pointer.
const uint64_t WINDOW = 0x8000000000ull;

// Compares the live counts, which fall again as pools are finalised, so a test can call this after
// each step. The label is printed on a mismatch, and the checks do not stop the test.
void expect_stats(uint64_t imported, uint64_t physical, uint64_t virt, const char *what)
{
    VkMemStats s;
    vk_mem_stats(&s);
    EXPECT_EQ(s.imported_pools, imported) << what;
    EXPECT_EQ(s.physical_pools, physical) << what;
    EXPECT_EQ(s.virtual_pools, virt) << what;
}

// Builds one request for vk_pool_map_virtual, with offsets and size in bytes. The physical pool is
// named by the address of its pool_t, so the caller must pass the object it initialised and not a
// copy. A null pool gives the handle 0, which unmaps the range.
nvn_mapping_t mapping(const pool_t *phys, uint64_t phys_off, uint64_t virt_off, uint64_t size)
{
    nvn_mapping_t m = {};
    m.physical_pool = (uint64_t)(uintptr_t)phys;
    m.physical_offset = (int64_t)phys_off;
    m.virtual_offset = (int64_t)virt_off;
    m.size = size;
    return m;
}

} // namespace

// Walks through the flag combinations and checks for each whether a record is kept, which count it
// raises and which memory class a resolved address reports.
TEST(VkMemoryPoolsThreads, TheKindsOfPools)
{
    ChildResult r = run_on_device({}, [] {
        uint64_t heap = guest_heap(4 * MiB);
        pool_t early = pool_at(heap, 64 * KiB, 0);
        // Fails because vk_init has not run yet. The parent looks for the message this call logs.
        EXPECT_EQ(vk_pool_init(&early), 0) << "no device yet";
        ASSERT_EQ(vk_init(), 1);

        pool_t gpu_none = pool_at(WINDOW, 64 * KiB, VKM_GPU_NO_ACCESS);
        EXPECT_EQ(vk_pool_init(&gpu_none), 1);
        expect_stats(0, 0, 0, "GPU_NO_ACCESS alone needs no record");

        pool_t phys = pool_at(WINDOW + MiB, MiB, VKM_GPU_NO_ACCESS | VKM_PHYSICAL);
        ASSERT_EQ(vk_pool_init(&phys), 1);
        expect_stats(0, 1, 0, "GPU_NO_ACCESS with PHYSICAL is a physical pool");
        VkMemSpan s;
        // For a physical pool both offsets count from the pool's start, and avail runs to its end:
        // 1 MiB less 0x100. Such a span names its allocation and has no pool record, the reverse
        // of the CPU-visible pools below.
        ASSERT_EQ(vk_mem_resolve(phys.mem + 0x100, 16, &s), 1);
        EXPECT_NE(s.buffer, VK_NULL_HANDLE);
        EXPECT_NE(s.alloc, VK_NULL_HANDLE);
        EXPECT_EQ(s.offset, 0x100u);
        EXPECT_EQ(s.alloc_offset, 0x100u);
        EXPECT_EQ(s.avail, MiB - 0x100);
        EXPECT_EQ(s.cls, VK_MCLS_DEVICE);
        EXPECT_EQ(s.pool, nullptr);

        // CPU_NO_ACCESS decides the class even when CPU_CACHED is set too, and no flags at all
        // count as uncached.
        const struct {
            uint32_t flags;
            int cls;
        } imports[] = {
            {VKM_CPU_NO_ACCESS, VK_MCLS_HOST_NOACC},
            {0, VK_MCLS_HOST_UNC},
            {VKM_CPU_UNCACHED, VK_MCLS_HOST_UNC},
            {VKM_CPU_CACHED, VK_MCLS_HOST_CACHED},
            {VKM_CPU_CACHED | VKM_CPU_NO_ACCESS, VK_MCLS_HOST_NOACC},
        };
        std::vector<pool_t> pools;
        // vk_pool_init and vk_pool_fini are given the addresses of these elements. Without the
        // reserve, push_back could move pools that are already registered, and the later calls
        // would pass other addresses.
        pools.reserve(5);
        for (size_t i = 0; i < 5; i++) {
            uint64_t at = heap + i * 256 * KiB;
            // The fill must come before vk_pool_init, as the shadow is checked below without any
            // sync. The values 1 to 5 differ for each pool, so a buffer that belongs to a
            // neighbour would show.
            memset(guest(at), (int)(i + 1), 256 * KiB);
            pools.push_back(pool_at(at, 256 * KiB, imports[i].flags));
            ASSERT_EQ(vk_pool_init(&pools.back()), 1);
            ASSERT_EQ(vk_mem_resolve(at + 0x10, 32, &s), 1);
            EXPECT_EQ(s.cls, imports[i].cls) << imports[i].flags;
            EXPECT_EQ(vk_mem_class_of(at + 0x10), imports[i].cls);
            EXPECT_EQ(s.offset, 0x10u);
            EXPECT_EQ(s.avail, 256 * KiB - 0x10);
            EXPECT_EQ(s.alloc, VK_NULL_HANDLE);
            EXPECT_EQ(s.alloc_offset, 0u);
            EXPECT_NE(s.pool, nullptr);
            // The shadow starts as a copy of the pool's guest bytes.
            std::vector<uint8_t> bytes = read_buffer(s.buffer, 0, 4 * KiB);
            EXPECT_EQ(bytes, std::vector<uint8_t>(4 * KiB, (uint8_t)(i + 1)));
        }
        expect_stats(5, 1, 0, "five CPU-visible pools");
        // The five pools cover the first 1.25 MiB of the heap, so this address lies in none of
        // them.
        EXPECT_EQ(vk_mem_class_of(heap + 2 * MiB), VK_MCLS_NONE);
        for (pool_t &p : pools)
            vk_pool_fini(&p);
        vk_pool_fini(&phys);
        vk_pool_fini(&gpu_none);
        expect_stats(0, 0, 0, "all gone");
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(logged(r, "vk: MemoryPoolInitialize before vk_init\n")) << r.err;
}

TEST(VkMemoryPoolsThreads, ImportedGuestMemoryAndZeroedPhysicalPools)
{
    // Without shadow storage the GPU reads the guest bytes themselves; ZYQ_FIX_ZERO fills new
    // physical pools with zeros.
    ChildResult r = run_on_device({{"ZYQ_SHADOW", "0"}, {"ZYQ_FIX_ZERO", "1"}}, [] {
        uint64_t heap = guest_heap(MiB);
        ASSERT_EQ(vk_init(), 1);
        pool_t p = pool_at(heap, 256 * KiB, VKM_CPU_CACHED);
        ASSERT_EQ(vk_pool_init(&p), 1);
        VkMemSpan s;
        ASSERT_EQ(vk_mem_resolve(heap + 4 * KiB, 64, &s), 1);
        // The bytes change after the pool was initialised and resolved, and no sync follows. The
        // buffer can only show 0x5A if it shares the guest memory.
        memset(guest(heap + 4 * KiB), 0x5A, 64);
        EXPECT_EQ(read_buffer(s.buffer, s.offset, 64), std::vector<uint8_t>(64, 0x5A));
        pool_t phys = pool_at(WINDOW, 256 * KiB, VKM_CPU_NO_ACCESS | VKM_PHYSICAL);
        ASSERT_EQ(vk_pool_init(&phys), 1);
        ASSERT_EQ(vk_mem_resolve(phys.mem, 256 * KiB, &s), 1);
        EXPECT_EQ(read_buffer(s.buffer, 0, 256 * KiB), std::vector<uint8_t>(256 * KiB, 0));
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkMemoryPoolsThreads, ResolutionAtTheEdgesOfPools)
{
    ChildResult r = run_on_device({}, [] {
        uint64_t h = guest_heap(MiB);
        ASSERT_EQ(vk_init(), 1);
        // The two pools touch: b starts on the byte where a ends, so the cases can tell the end of
        // one pool from the start of the next.
        pool_t a = pool_at(h, 64 * KiB, 0), b = pool_at(h + 64 * KiB, 64 * KiB, 0);
        ASSERT_EQ(vk_pool_init(&a), 1);
        ASSERT_EQ(vk_pool_init(&b), 1);
        // A range must fit in a single pool: 60 KiB plus 4 KiB ends exactly at a's 64 KiB and
        // resolves, while 60 KiB plus 8 KiB fails although b covers the rest. Size 0 at 128 KiB is
        // still accepted as the end of b, with offset 64 KiB and nothing available. In the last
        // case the end wraps round to 11, so a plain comparison of the end with a pool's end would
        // let it pass.
        const struct {
            const char *what;
            uint64_t addr, size;
            int ok;
            uint64_t offset, avail;
        } cases[] = {
            {"inside", h + 0x100, 0x100, 1, 0x100, 64 * KiB - 0x100},
            {"a range ending at the pool's end", h + 60 * KiB, 4 * KiB, 1, 60 * KiB, 4 * KiB},
            {"across the end into the next pool", h + 60 * KiB, 8 * KiB, 0, 0, 0},
            {"size 0 at the last pool's end", h + 128 * KiB, 0, 1, 64 * KiB, 0},
            {"beyond every pool", h + 128 * KiB, 1, 0, 0, 0},
            {"an end that overflows", ~0ull - 4, 16, 0, 0, 0},
        };
        for (const auto &c : cases) {
            for (int again = 0; again < 2; again++) { // the index, then the thread's cache
                VkMemSpan s;
                // Filled with ones so that the zeros expected after a failure must have been
                // written by the call.
                memset(&s, 0xFF, sizeof s);
                EXPECT_EQ(vk_mem_resolve(c.addr, c.size, &s), c.ok) << c.what;
                EXPECT_EQ(s.offset, c.offset) << c.what;
                EXPECT_EQ(s.avail, c.avail) << c.what;
                if (!c.ok) {
                    EXPECT_EQ(s.buffer, VK_NULL_HANDLE) << c.what;
                    EXPECT_EQ(s.pool, nullptr) << c.what;
                    EXPECT_EQ(s.cls, VK_MCLS_NONE) << c.what;
                }
            }
        }
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkMemoryPoolsThreads, OverlappingPoolsAreBothIndexed)
{
    // The resolution cache is checked against the index on every hit.
    ChildResult r = run_on_device({{"ZYQ_RESOLVE_CHECK", "1"}}, [] {
        uint64_t h = guest_heap(MiB);
        ASSERT_EQ(vk_init(), 1);
        // The inner pool covers 16 to 48 KiB of the outer one's 0 to 64 KiB.
        pool_t outer = pool_at(h, 64 * KiB, 0), inner = pool_at(h + 16 * KiB, 32 * KiB, 0);
        ASSERT_EQ(vk_pool_init(&outer), 1);
        ASSERT_EQ(vk_pool_init(&inner), 1);
        expect_stats(2, 0, 0, "both indexed");
        // Later rounds repeat the same addresses, so cached answers are tested as well as fresh
        // lookups.
        for (int round = 0; round < 3; round++) {
            VkMemSpan s;
            ASSERT_EQ(vk_mem_resolve(h + 20 * KiB, 16, &s), 1);
            EXPECT_EQ(s.offset, 4 * KiB) << "the pool with the higher start answers";
            EXPECT_EQ(s.pool, record_of(h + 20 * KiB));
            // This range starts inside the inner pool but ends at 56 KiB, past its end at 48 KiB.
            // The lookup must therefore go on to a pool with a lower start when the nearest one is
            // too short.
            ASSERT_EQ(vk_mem_resolve(h + 40 * KiB, 16 * KiB, &s), 1);
            EXPECT_EQ(s.offset, 40 * KiB) << "past the inner pool the outer one holds the range";
            // The offset is 4 KiB as in the first lookup, but here it counts from the outer pool's
            // start, as the address lies before the inner pool.
            ASSERT_EQ(vk_mem_resolve(h + 4 * KiB, 16, &s), 1);
            EXPECT_EQ(s.offset, 4 * KiB);
        }
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkMemoryPoolsThreads, InitialisingAnIndexedPoolAgainReplacesIt)
{
    ChildResult r = run_on_device({}, [] {
        uint64_t h = guest_heap(MiB);
        ASSERT_EQ(vk_init(), 1);
        pool_t p = pool_at(h, 64 * KiB, 0);
        ASSERT_EQ(vk_pool_init(&p), 1);
        VkMemSpan s;
        // Puts the old range into this thread's cache, so that the lookup after the move also
        // proves that the cached answer was retired.
        ASSERT_EQ(vk_mem_resolve(h, 16, &s), 1);
        // The same pool_t is moved without vk_pool_fini, so the second vk_pool_init has to find
        // and drop the first record by itself.
        p.mem = p.game_mem = h + 256 * KiB;
        ASSERT_EQ(vk_pool_init(&p), 1);
        expect_stats(1, 0, 0, "one record");
        EXPECT_EQ(vk_mem_resolve(h, 16, &s), 0) << "the old range is gone, cached or not";
        EXPECT_EQ(vk_mem_resolve(h + 256 * KiB, 16, &s), 1);
        // Initialised again without GPU access, the pool keeps no record at all.
        p.flags = VKM_GPU_NO_ACCESS;
        ASSERT_EQ(vk_pool_init(&p), 1);
        expect_stats(0, 0, 0, "no record");
        memory_teardown();
    });
    // Had the first record been left behind, its buffer would outlive the device.
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkMemoryPoolsThreads, VirtualPagesIntoPhysicalPools)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        // The size of one virtual page; mappings below are given in multiples of it.
        const uint64_t G = 64 * KiB;
        pool_t phys = pool_at(WINDOW, MiB, VKM_CPU_NO_ACCESS | VKM_PHYSICAL);
        pool_t virt = pool_at(WINDOW + 2 * MiB, 4 * G, VKM_CPU_NO_ACCESS | VKM_VIRTUAL);
        pool_t tiny = pool_at(WINDOW + 4 * MiB, 4 * KiB, VKM_CPU_NO_ACCESS | VKM_VIRTUAL);
        // Left out of the loop below on purpose: it is never initialised, so a request that names
        // it has no Vulkan memory to map.
        pool_t other = pool_at(WINDOW + 8 * MiB, MiB, VKM_CPU_NO_ACCESS | VKM_PHYSICAL);
        for (pool_t *p : {&phys, &virt, &tiny})
            ASSERT_EQ(vk_pool_init(p), 1);
        expect_stats(0, 1, 2, "a physical and two virtual pools");
        // Virtual pages 0 and 1 map to physical 0 to 128 KiB, page 2 maps to physical 256 KiB, and
        // page 3 stays unmapped.
        nvn_mapping_t maps[] = {mapping(&phys, 0, 0, 2 * G), mapping(&phys, 4 * G, 2 * G, G)};
        ASSERT_EQ(vk_pool_map_virtual(&virt, 2, maps), 1);
        VkMemSpan s;
        const uint64_t v = virt.mem;
        ASSERT_EQ(vk_mem_resolve(v + 0x100, 16, &s), 1);
        EXPECT_EQ(s.cls, VK_MCLS_DEVICE);
        EXPECT_EQ(s.offset, 0x100u);
        EXPECT_EQ(s.alloc_offset, 0x100u);
        EXPECT_EQ(s.avail, 2 * G - 0x100) << "the run of two consecutive pages";
        EXPECT_NE(s.alloc, VK_NULL_HANDLE);
        EXPECT_EQ(vk_mem_resolve(v + G - 4 * KiB, 8 * KiB, &s), 1)
            << "across two pages that map consecutive memory";
        // Page 1 ends at physical 128 KiB and page 2 begins at 256 KiB, so no single buffer range
        // covers both sides.
        EXPECT_EQ(vk_mem_resolve(v + 2 * G - 4 * KiB, 8 * KiB, &s), 0)
            << "across pages that map memory apart";
        ASSERT_EQ(vk_mem_resolve(v + 2 * G + 16, 16, &s), 1);
        EXPECT_EQ(s.offset, 4 * G + 16);
        EXPECT_EQ(vk_mem_resolve(v + 3 * G, 16, &s), 0) << "an unmapped page";

        // A pool of less than a page has one entry, and a request below 64 KiB maps nothing.
        nvn_mapping_t small = mapping(&phys, 0, 0, 2 * KiB);
        EXPECT_EQ(vk_pool_map_virtual(&tiny, 1, &small), 1);
        EXPECT_EQ(vk_mem_resolve(tiny.mem, 16, &s), 0);
        EXPECT_EQ(vk_pool_map_virtual(&tiny, 0, nullptr), 1) << "no requests";

        // A request that names a pool without Vulkan memory fails after the ones before it.
        nvn_mapping_t bad[] = {mapping(&phys, 8 * G, 3 * G, G), mapping(&other, 0, 0, G)};
        EXPECT_EQ(vk_pool_map_virtual(&virt, 2, bad), 0);
        EXPECT_EQ(vk_mem_resolve(v + 3 * G, 16, &s), 1) << "the first request stays applied";
        // Each request breaks one limit: virtual pages 3 and 4 of a pool with four pages, and
        // physical pages 15 and 16 of a pool with sixteen. They are sent one at a time so that
        // each return value belongs to one limit.
        nvn_mapping_t past[] = {mapping(&phys, 0, 3 * G, 2 * G), mapping(&phys, 15 * G, 0, 2 * G)};
        EXPECT_EQ(vk_pool_map_virtual(&virt, 1, &past[0]), 0) << "past the virtual pool";
        EXPECT_EQ(vk_pool_map_virtual(&virt, 1, &past[1]), 0) << "past the physical pool";
        // An empty request list succeeded on the virtual pool above, so the failure here comes
        // from the kind of pool and not from the count.
        EXPECT_EQ(vk_pool_map_virtual(&phys, 0, nullptr), 0) << "not a virtual pool";
        nvn_mapping_t unmap = mapping(nullptr, 0, 2 * G, G);
        EXPECT_EQ(vk_pool_map_virtual(&virt, 1, &unmap), 1);
        EXPECT_EQ(vk_mem_resolve(v + 2 * G + 16, 16, &s), 0) << "unmapped again";

        // Finalising the physical pool clears every page that pointed at it.
        ASSERT_EQ(vk_mem_resolve(v + 0x100, 16, &s), 1);
        vk_pool_fini(&phys);
        EXPECT_EQ(vk_mem_resolve(v + 0x100, 16, &s), 0);
        EXPECT_EQ(vk_mem_resolve(v + 3 * G, 16, &s), 0);
        vk_pool_fini(&virt);
        vk_pool_fini(&tiny);
        expect_stats(0, 0, 0, "all gone");
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(logged(r, "that has no Vulkan memory\n")) << r.err;
    // One line for each of the four calls that returned 0: the uninitialised pool, the two ranges
    // past an end, and the pool that is not virtual.
    EXPECT_EQ(count_of(r.err, "vk: MapVirtual on pool "), 4u) << r.err;
}

TEST(VkMemoryPoolsThreads, APoolWithoutABufferIsUnbacked)
{
    ChildResult r = run_on_device({}, [] {
        uint64_t h = guest_heap(MiB);
        ASSERT_EQ(vk_init(), 1);
        // A size of 0 gives the pool a record but no buffer. It counts as imported and as an
        // import failure, and vk_pool_init still returns 1.
        pool_t empty = pool_at(h, 0, 0);
        ASSERT_EQ(vk_pool_init(&empty), 1) << "the pool still works for the CPU";
        VkMemStats st;
        vk_mem_stats(&st);
        EXPECT_EQ(st.imported_pools, 1u);
        EXPECT_EQ(st.import_failures, 1u);
        VkMemSpan s;
        memset(&s, 0xFF, sizeof s);
        // Even a request of size 0 at the pool's start fails, unlike size 0 at the end of a pool
        // that has a buffer.
        EXPECT_EQ(vk_mem_resolve(h, 0, &s), 0);
        VkMemSpan zero = {};
        // memcmp covers the whole struct, any padding included, so a failed lookup has to clear
        // all of it and not just its fields.
        EXPECT_EQ(memcmp(&s, &zero, sizeof s), 0) << "an all-zero span";
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(logged(r, "bytes) has no GPU buffer (1 so far)\n")) << r.err;
}

TEST(VkMemoryResolveThreads, ACachedAnswerOfAnotherThreadIsRetired)
{
    ChildResult r = run_on_device({}, [] {
        uint64_t h = guest_heap(MiB);
        ASSERT_EQ(vk_init(), 1);
        pool_t p = pool_at(h, 64 * KiB, 0);
        ASSERT_EQ(vk_pool_init(&p), 1);
        // Hands the turn between the threads: 1 means the reader has its cached answer, 2 means
        // the pool is gone. The reader thus never resolves while vk_pool_fini runs.
        std::atomic<int> step{0};
        // Plain ints suffice, since the main thread reads them only after the join. The -1 tells a
        // lookup that never ran from one that failed.
        int before = -1, after = -1;
        std::thread t([&] {
            VkMemSpan s;
            vk_mem_resolve(h + 64, 64, &s);
            before = vk_mem_resolve(h + 64, 64, &s); // from this thread's cache
            step = 1;
            while (step != 2)
                std::this_thread::yield();
            after = vk_mem_resolve(h + 64, 64, &s);
        });
        while (step != 1)
            std::this_thread::yield();
        vk_pool_fini(&p);
        step = 2;
        t.join();
        EXPECT_EQ(before, 1);
        EXPECT_EQ(after, 0) << "the finalised pool is not answered from the stale slot";
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// Four threads resolve addresses in pools that stay while the main thread adds and removes another
// pool and remaps a virtual page. A lookup must not give a wrong offset at any moment.
TEST(VkMemoryResolveThreads, ResolutionWhilePoolsComeAndGo)
{
    ChildResult r = run_on_device({}, [] {
        uint64_t h = guest_heap(2 * MiB);
        ASSERT_EQ(vk_init(), 1);
        const uint64_t G = 64 * KiB;
        pool_t stable = pool_at(h, MiB, VKM_CPU_CACHED);
        pool_t phys = pool_at(WINDOW, 8 * G, VKM_CPU_NO_ACCESS | VKM_PHYSICAL);
        pool_t virt = pool_at(WINDOW + MiB, 2 * G, VKM_CPU_NO_ACCESS | VKM_VIRTUAL);
        for (pool_t *p : {&stable, &phys, &virt})
            ASSERT_EQ(vk_pool_init(p), 1);
        std::atomic<bool> stop{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; t++)
            readers.emplace_back([&, t] {
                uint64_t n = 0;
                while (!stop) {
                    // Gives multiples of 1 KiB below 1000 KiB, so the 64 bytes always fit in the 1
                    // MiB pool. Since 7919 shares no factor with 1000, a reader visits all 1000
                    // offsets before it repeats one. The thread number shifts the start: thread 1
                    // begins at 729 KiB.
                    uint64_t off = ((n++ * 7919 + (uint64_t)t * 104729) % 1000) * 1024;
                    VkMemSpan s;
                    // The stable pool starts at h, so the offset in its buffer must equal the
                    // offset asked for. A failed lookup counts as wrong too, as this pool is never
                    // removed.
                    if (!vk_mem_resolve(h + off, 64, &s) || s.offset != off)
                        wrong++;
                    // A mapped virtual page lies at one of the two physical offsets.
                    if (vk_mem_resolve(virt.mem + 16, 16, &s) && s.offset != 16 &&
                        s.offset != 4 * G + 16)
                        wrong++;
                }
            });
        // Pools that come and go elsewhere retire every thread's cached answers; a pool is only
        // finalised once nothing resolves it any more, so the readers leave this one alone.
        for (int round = 0; round < 200; round++) {
            // Lies in the heap's second MiB, beyond the offsets the readers use.
            pool_t churn = pool_at(h + MiB, MiB, 0);
            ASSERT_EQ(vk_pool_init(&churn), 1);
            // Even rounds map page 0 to physical offset 0 and odd rounds to 256 KiB. A reader 16
            // bytes into the page may therefore see 16 or 262160, or a miss before the first
            // mapping.
            nvn_mapping_t m = mapping(&phys, round % 2 ? 4 * G : 0, 0, G);
            ASSERT_EQ(vk_pool_map_virtual(&virt, 1, &m), 1);
            vk_pool_fini(&churn);
        }
        // The readers must be joined before the count is read and the memory is torn down, as they
        // resolve until they see this flag.
        stop = true;
        for (std::thread &t : readers)
            t.join();
        EXPECT_EQ(wrong, 0);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}
