// Mirrors of CPU-visible pools and submit-time captures on lavapipe with the validation layer on:
// refusals, the place of a mirror, lazy granules, captures with nothing, with flushes and beyond
// their arena, the freezing of idle regions, an arena the device cannot make, captured bytes that
// a write-back in flight overrides, and a randomised run of CPU and GPU writes in verify mode that
// the verification finds no difference in.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/guest_arena.h"
#include "tests/support/text.h"
#include "tests/support/vk_memory.h"
#include "tests/support/vulkan_device.h"
#include "tests/support/write_tracking.h"

namespace
{

// The size of a mirror granule: a pool of 256 KiB has four of them, which the lazy granule test
// checks through ngran.
const uint64_t G = 64 * KiB;
const std::vector<Setting> MIRROR = {{"ZYQ_MEMORY", "mirror"}};

// Binds the whole pool as the replay does, so that every granule is used.
void use_all(const pool_t &p)
{
    // The span has to be resolved first, because vk_mem_use works on it and redirects it to the
    // mirror. A failing ASSERT leaves only this helper, and the calling test goes on.
    VkMemSpan s;
    ASSERT_EQ(vk_mem_resolve(p.mem, p.size, &s), 1);
    vk_mem_use(&s, p.size);
}

// A mirror is laid out from import_lo, so subtracting that turns a guest address into a buffer
// offset. Every caller reads after its Replayer's scope has ended, when the copies into the mirror
// are over.
std::vector<uint8_t> mirror_bytes(uint64_t addr, uint64_t size)
{
    PoolRec *r = record_of(addr);
    EXPECT_TRUE(r && r->mbuf);
    return read_buffer(r->mbuf, addr - r->import_lo, size);
}

std::vector<uint8_t> guest_bytes(uint64_t addr, uint64_t size)
{
    return std::vector<uint8_t>(guest(addr), guest(addr) + size);
}

// Opens the opaque pointer that vk_mem_capture returns, so that tests can look at its ranges.
// Ownership does not move: the capture still has to be submitted or dropped.
MCap *as_capture(void *cap)
{
    return (MCap *)cap;
}

} // namespace

// Three pools are refused for two different reasons and one is accepted, each by an explicit probe
// and without any submission.
TEST(VkMemoryMirrorThreads, PoolsThatStayImported)
{
    ChildResult r = run_on_device(MIRROR, [] {
        uint64_t h = guest_heap(4 * MiB);
        ASSERT_EQ(vk_init(), 1);
        ASSERT_EQ(vk_mirror_on, 1);
        pool_t outer = pool_at(h, 256 * KiB, VKM_CPU_CACHED);
        // Covers 0x10000 to 0x20000 of the outer pool's 0 to 0x40000. The overlap rules out both
        // pools, not only the one that was initialised later.
        pool_t inner = pool_at(h + G, G, VKM_CPU_UNCACHED);
        pool_t alone = pool_at(h + MiB, 256 * KiB, 0);
        // Declared in the body, so this memory is released only after memory_teardown has let go
        // of the pool that lies on it.
        GuestArena plain(UNWATCHED, 256 * KiB);
        pool_t unwatched = pool_at(plain.base(), 256 * KiB, VKM_CPU_CACHED);
        for (pool_t *p : {&outer, &inner, &alone, &unwatched})
            ASSERT_EQ(vk_pool_init(p), 1);
        EXPECT_EQ(vk_mem_mirror_probe(outer.mem), 0);
        EXPECT_EQ(vk_mem_mirror_probe(inner.mem), 0);
        EXPECT_EQ(vk_mem_mirror_probe(unwatched.mem), 0);
        // Read after the three refusals and just before the first accepted probe, so a new
        // generation can only come from that decision.
        uint64_t gen = vk_mem_gen();
        EXPECT_EQ(vk_mem_mirror_probe(alone.mem), 1);
        EXPECT_NE(vk_mem_gen(), gen) << "the decision may change resolved bindings";
        EXPECT_EQ(vk_mem_mirror_probe(alone.mem), 1) << "decided once";
        EXPECT_EQ(vk_mem_mirror_probe(h + 2 * MiB), 0) << "no pool there";
        // One accepted mirror is not enough for a yes: the refused pools are still read straight
        // from guest memory.
        EXPECT_EQ(nvn_reads_snapshot(), 0) << "pools were refused";
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(logged(r, "(CPU_CACHED) stays imported: it overlaps another pool\n")) << r.err;
    EXPECT_TRUE(logged(r, "(CPU_UNCACHED) stays imported: it overlaps another pool\n")) << r.err;
    char line[128];
    snprintf(line, sizeof line,
             "mem: pool %#llx+0x40000 (CPU_CACHED) stays imported: its range is not "
             "write-watched\n",
             (unsigned long long)UNWATCHED);
    EXPECT_TRUE(logged(r, line)) << r.err;
}

// Seven eighths of the 8000 MiB budget are 7000 MiB. 6000 used plus 1000 new reaches that exactly
// and still goes to the device; 1001 MiB exceeds it and needs a host memory type, given as a bit
// mask. With an unknown budget even 100000 MiB goes to the device.
TEST(VkMemoryMirror, ThePlaceOfAMirror)
{
    const uint64_t BUDGET = 8000 * MiB;
    const struct {
        const char *what;
        int known;
        uint64_t used, len;
        uint32_t host_bits;
        int where;
    } cases[] = {
        {"no budget known", 0, 0, 100000 * MiB, 0, MIRROR_DEVICE},
        {"room to spare", 1, 1000 * MiB, 100 * MiB, 0, MIRROR_DEVICE},
        {"exactly seven eighths", 1, 6000 * MiB, 1000 * MiB, 0x2, MIRROR_DEVICE},
        {"above seven eighths", 1, 6000 * MiB, 1001 * MiB, 0x2, MIRROR_HOST},
        {"above, and no memory that is not device-local", 1, 6000 * MiB, 1001 * MiB, 0,
         MIRROR_NOWHERE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vk_mem_mirror_place(c.known, c.used, BUDGET, c.len, c.host_bits), c.where)
            << c.what;
}

TEST(VkMemoryMirrorThreads, LazyGranulesAreQueuedOnce)
{
    ChildResult r = run_on_device(MIRROR, [] {
        uint64_t h = guest_heap(2 * MiB);
        // The value changes every 256 bytes and runs through 0 to 255 within a granule, so bytes
        // that land at a shifted offset show up. The pattern is written before the pool exists, so
        // the mirror can get it only from the copy made on first use.
        for (uint64_t i = 0; i < 256 * KiB; i++)
            guest(h)[i] = (uint8_t)(i >> 8);
        ASSERT_EQ(vk_init(), 1);
        pool_t p = pool_at(h, 256 * KiB, VKM_CPU_CACHED);
        ASSERT_EQ(vk_pool_init(&p), 1);
        {
            Replayer rp;
            uint64_t v = rp.submit(nullptr, [&](VkCommandBuffer, uint64_t) {
                VkMemSpan s;
                // The second pass repeats the same use. It must again resolve to the shadow buffer
                // and be redirected to the mirror, without queueing the granules a second time.
                for (int again = 0; again < 2; again++) {
                    // The 16 bytes straddle a granule border: eight end granule 1 and eight begin
                    // granule 2, so this one small use needs both.
                    ASSERT_EQ(vk_mem_resolve(h + 2 * G - 8, 16, &s), 1);
                    VkBuffer shadow = s.buffer;
                    vk_mem_use(&s, 16);
                    EXPECT_NE(s.buffer, shadow) << "the span reads the mirror";
                    // The pool starts at h, so the offset in the mirror is simply the distance
                    // from h, as it is in the shadow buffer.
                    EXPECT_EQ(s.offset, 2 * G - 8) << "in the same layout";
                }
                PoolRec *rec = (PoolRec *)s.pool;
                ASSERT_EQ(rec->ngran, 4u);
                // A granule that was never used keeps 0 here. The two touched ones carry the same
                // non-zero value because one submission used them both.
                EXPECT_EQ(rec->gsub[0], 0u);
                EXPECT_NE(rec->gsub[1], 0u);
                EXPECT_EQ(rec->gsub[2], rec->gsub[1]);
                EXPECT_EQ(rec->gsub[3], 0u);
                EXPECT_EQ(vk_mem_mirror_pending(), 1) << "their first use waits for the prologue";
            });
            // The granules are filled by the GPU work of this submission, so reading the mirror
            // back before its fence could find them still empty.
            ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        }
        // Only granules 1 and 2 are compared, since nothing has filled the other two.
        EXPECT_EQ(mirror_bytes(h + G, 2 * G), guest_bytes(h + G, 2 * G));
        // Called directly with a frame number at which a census is printed, so no 600 frames have
        // to run. Two granules of 64 KiB are 0.125 MiB, printed as 0.1.
        vk_mem_census(600);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(logged(r, "; lazy granules used 2 (0.1 MiB) over the run")) << r.err;
}

// Follows a capture's life: one with no ranges is still an object that has to be released, either
// by the submission that takes it or by a drop.
TEST(VkMemoryMirrorThreads, CapturesOfNothingAndOfFlushedRanges)
{
    SKIP_UNLESS_WRITE_TRACKING();
    ChildResult r = run_on_device(MIRROR, [] {
        uint64_t h = guest_heap(2 * MiB);
        ASSERT_EQ(vk_init(), 1);
        pool_t p = pool_at(h, 256 * KiB, VKM_CPU_CACHED);
        ASSERT_EQ(vk_pool_init(&p), 1);
        {
            Replayer rp;
            // Passing no capture is allowed. Using every granule here makes the mirror, so that
            // the next capture has a finished state to compare with.
            rp.submit(nullptr, [&](VkCommandBuffer, uint64_t) { use_all(p); });
            void *cap = vk_mem_capture();
            EXPECT_EQ(as_capture(cap)->n, 0) << "nothing written since the mirror was made";
            rp.submit(cap, [](VkCommandBuffer, uint64_t) {
                EXPECT_EQ(vk_mem_mirror_pending(), 0) << "the empty capture was released";
            });
        }
        // A flushed range goes into the next capture, rounded out to pages.
        nvn_pool_flushed(&p, 0x1100, 0x100);
        void *cap = vk_mem_capture();
        ASSERT_EQ(as_capture(cap)->n, 1);
        // The flush covers 0x1100 to 0x1200, which lies inside the single 4 KiB page from 0x1000
        // to 0x2000.
        EXPECT_EQ(as_capture(cap)->c[0].off, 0x1000u);
        EXPECT_EQ(as_capture(cap)->c[0].size, 0x1000u);
        // Dropping a capture does not hand its ranges back: the next one below is empty, although
        // this flush was never submitted.
        vk_mem_capture_drop(cap);
        // Dropping a null capture must be harmless, as submissions may go without one.
        vk_mem_capture_drop(nullptr);
        cap = vk_mem_capture();
        EXPECT_EQ(as_capture(cap)->n, 0) << "the flush range was taken";
        vk_mem_capture_drop(cap);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkMemoryMirrorThreads, ACaptureBeyondItsArenaCopiesTheRestLive)
{
    SKIP_UNLESS_WRITE_TRACKING();
    ChildResult r = run_on_device(MIRROR, [] {
        // Writing 48 of each granule's 64 KiB leaves a gap of 16 KiB behind every range.
        // Neighbouring ranges therefore cannot merge, and the capture has exactly one per granule,
        // 2048 in all.
        const uint64_t SIZE = 128 * MiB, WRITTEN = 48 * KiB;
        uint64_t h = guest_heap(SIZE);
        ASSERT_EQ(vk_init(), 1);
        pool_t p = pool_at(h, SIZE, VKM_CPU_CACHED);
        ASSERT_EQ(vk_pool_init(&p), 1);
        {
            Replayer rp;
            rp.submit(nullptr, [&](VkCommandBuffer, uint64_t) { use_all(p); });
            // 48 KiB of every granule: 96 MiB in 2048 ranges.
            for (uint64_t g = 0; g < SIZE / G; g++)
                memset(guest(h + g * G), (int)(g % 251 + 1), WRITTEN);
            void *cap = vk_mem_capture();
            MCap *c = as_capture(cap);
            ASSERT_EQ(c->n, (int)(SIZE / G));
            ASSERT_NE(c->st, nullptr);
            EXPECT_EQ(c->st->size, 64 * MiB);
            int staged = 0;
            for (int i = 0; i < c->n; i++)
                staged += c->c[i].src != CR_UNSTAGED;
            // 64 MiB / 48 KiB is 1365 ranges with 16 KiB left over, too little for another. The
            // other 683 are marked CR_UNSTAGED.
            EXPECT_EQ(staged, (int)(64 * MiB / WRITTEN)) << "each range that still fits is staged";
            // The unstaged ranges are read from guest memory while the GPU runs, so the CPU must
            // not write there again until the fence below has passed.
            uint64_t v = rp.submit(cap);
            ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        }
        // Samples both ends and the border: 1365 ranges fit, so in address order granule 1364 is
        // the last one staged and 1365 the first one copied live.
        for (uint64_t g : {0ull, 1ull, 1364ull, 1365ull, 2047ull})
            EXPECT_EQ(mirror_bytes(h + g * G, G), guest_bytes(h + g * G, G)) << g;
        EXPECT_EQ(nvn_reads_snapshot(), 1) << "the live read is over";
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// A pool's initialisation thaws its range, and the guest-memory module keeps thawed ranges from
// freezing for good, so the regions that freeze are those the texture checks ask about outside
// pools.
TEST(VkMemoryMirrorThreads, IdleRegionsAreFrozenUntilTheCpuWritesThem)
{
    SKIP_UNLESS_WRITE_TRACKING();
    std::vector<Setting> settings = MIRROR;
    settings.push_back({"ZYQ_FREEZE_IDLE", "3"});
    ChildResult r = run_on_device(settings, [] {
        const uint64_t REGION = 2 * MiB;
        uint64_t h = guest_heap(2 * REGION);
        ASSERT_EQ(vk_init(), 1);
        ASSERT_EQ(vk_mem_mode.freeze_idle, 3);
        // Each submission checks both regions and takes a capture; the CPU writes only into
        // the second region.
        uint64_t g = 0;
        // Starts at 1 because epoch 0 means no epoch: a check with 0 asks the tracking every time.
        uint32_t epoch = 1;
        // Eight rounds are well past the limit of three idle captures, so the quiet region has
        // time to freeze.
        for (; epoch <= 8; epoch++) {
            // One byte in the first page is enough to keep the whole 2 MiB region from counting as
            // idle.
            guest(h + REGION)[epoch] = (uint8_t)epoch;
            vk_mem_changed_snap(h, 2 * REGION, g, epoch, &g);
            // Each capture is one step of the idle count. It is dropped at once because this test
            // submits nothing.
            vk_mem_capture_drop(vk_mem_capture());
        }
        EXPECT_EQ(mem_frozen(h), 1) << "the region nobody wrote for three captures";
        EXPECT_EQ(mem_frozen(h + REGION), 0) << "the busy one";
        // Both questions below start from this generation. The first one overwrites g, so the old
        // value has to be kept.
        uint64_t since = g;
        VkMemWwStats w;
        // Taking the statistics clears them, so the second call counts only the queries made by
        // the check in between.
        vk_mem_ww_stats_take(&w);
        EXPECT_EQ(vk_mem_changed(h, REGION, since, &g), 0);
        vk_mem_ww_stats_take(&w);
        EXPECT_EQ(w.calls, 0u) << "a frozen region needs no query";
        guest(h)[0x3000] = 0x77;
        EXPECT_EQ(mem_frozen(h), 0) << "the CPU's write thawed it";
        // After the loop epoch is 9, which no check has used yet, so the region is asked about
        // afresh. In an epoch already used, the write would stay unseen until the next one.
        EXPECT_EQ(vk_mem_changed_snap(h + 0x3000, 16, since, epoch, &g), 1);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// Asks twice for an arena that is too large and expects one line in the log; each refusal returns
// null and the caller has to cope with that.
TEST(VkMemoryMirrorThreads, AFailingArenaIsToldOnce)
{
    ChildResult r = run_on_device(MIRROR, [] {
        ASSERT_EQ(vk_init(), 1);
        // Past the device's largest allocation (2 GiB on lavapipe): an arena the device does not
        // promise is refused as a failed one, and the driver is never asked.
        const uint64_t TOO_BIG = 3 * 1024 * MiB;
        VkPhysicalDeviceMaintenance3Properties m3 = {};
        m3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
        VkPhysicalDeviceProperties2 props = {};
        props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        props.pNext = &m3;
        vkGetPhysicalDeviceProperties2(vk_ctx()->phys, &props);
        // Guards the premise of the test: on a device that allows allocations of this size the
        // refusal would not come from the limit.
        ASSERT_GT(TOO_BIG, m3.maxMemoryAllocationSize);
        EXPECT_EQ(vk_mem_stage_get(TOO_BIG), nullptr);
        EXPECT_EQ(vk_mem_stage_get(TOO_BIG), nullptr);
        // Two failures must not switch staging off for good, so a small request still has to
        // succeed.
        StageArena *a = vk_mem_stage_get(MiB);
        ASSERT_NE(a, nullptr) << "a later arena that fits is made";
        EXPECT_EQ(a->size, MiB);
        // The arena is handed back before the teardown, as nothing here submits it.
        vk_mem_stage_done(a);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "mem: staging arena of 3072.0 MiB failed: mirror copies read guest "
                              "memory on the GPU"),
              1u)
        << r.err;
}

// The same 32 bytes are written by the GPU and then by the CPU while the GPU's write-back is held
// up. Mirror and guest memory must both end with the GPU's 0xA5, and the CPU's 0x5A must vanish.
TEST(VkMemoryMirrorThreads, CapturedBytesGiveWayToAWriteBackInFlight)
{
    SKIP_UNLESS_WRITE_TRACKING();
    ChildResult r = run_on_device(MIRROR, [] {
        uint64_t h = guest_heap(2 * MiB);
        ASSERT_EQ(vk_init(), 1);
        pool_t p = pool_at(h, 256 * KiB, VKM_CPU_CACHED);
        ASSERT_EQ(vk_pool_init(&p), 1);
        uint8_t gpu[32];
        memset(gpu, 0xA5, sizeof gpu);
        {
            Replayer rp;
            rp.submit(vk_mem_capture(), [&](VkCommandBuffer, uint64_t) { use_all(p); });
            // Everything issued so far has to finish before the gate closes, so that only the GPU
            // write and what follows it are held back.
            vk_sync_fence_wait(vk_sync_issued(), WAIT_FOREVER);
            rp.close_gate();
            // The GPU writes, and its write-back to guest memory stays in flight behind the gate.
            rp.submit(vk_mem_capture(), [&](VkCommandBuffer cb, uint64_t fence) {
                gpu_write(cb, fence, h + 0x1000, gpu, sizeof gpu);
            });
            // The CPU writes the same bytes earlier in its own view; its capture would put
            // them into the mirror after the GPU's.
            memset(guest(h + 0x1000), 0x5A, 32);
            // Lies in the same page as the contested bytes but outside them. It shows that only
            // the 32 bytes are held back and not the whole page.
            guest(h)[0x1800] = 0x5B;
            // This capture is taken while the write-back is still pending; with the gate already
            // open there might be no conflict left to test.
            rp.submit(vk_mem_capture());
            rp.open_gate();
        }
        EXPECT_EQ(mirror_bytes(h + 0x1000, 32), std::vector<uint8_t>(32, 0xA5));
        EXPECT_EQ(guest_bytes(h + 0x1000, 32), std::vector<uint8_t>(32, 0xA5))
            << "the GPU's write came back after the CPU's";
        EXPECT_EQ(mirror_bytes(h + 0x1800, 1), std::vector<uint8_t>(1, 0x5B))
            << "the rest of the captured page reached the mirror";
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// CPU and GPU write at random into two adjoining pools for 60 rounds. They never share a block but
// often share a page, so page-sized captures keep meeting bytes that belong to the other side.
TEST(VkMemoryMirrorThreads, VerifyFindsNoDifferenceOverARandomRun)
{
    SKIP_UNLESS_WRITE_TRACKING();
    ChildResult r = run_on_device({{"ZYQ_MEMORY", "verify"}}, [] {
        const uint64_t SIZE = MiB, BLOCK = 256;
        uint64_t h = guest_heap(2 * SIZE);
        ASSERT_EQ(vk_init(), 1);
        pool_t pools[2] = {pool_at(h, SIZE, VKM_CPU_CACHED),
                           pool_at(h + SIZE, SIZE, VKM_CPU_UNCACHED)};
        for (pool_t &p : pools)
            ASSERT_EQ(vk_pool_init(&p), 1);
        // The fixed seed repeats the same draws on every run, so a failure can be reproduced.
        std::mt19937_64 rng(33);
        auto pick = [&](uint64_t n) { return (uint64_t)(rng() % n); };
        {
            Replayer rp;
            rp.submit(vk_mem_capture(), [&](VkCommandBuffer, uint64_t) {
                for (pool_t &p : pools)
                    use_all(p);
            });
            for (int round = 0; round < 60; round++) {
                // The CPU writes odd blocks, the GPU even ones; both sides share the pages.
                for (int w = 0; w < 24; w++) {
                    // The two pools hold 2 MiB / 256 = 8192 blocks, and setting the lowest bit
                    // picks an odd one. The offset is at most 247 and the length at most 8, so a
                    // write ends at byte 255 or earlier and never reaches the GPU's next block.
                    uint64_t at = h + (pick(2 * SIZE / BLOCK) | 1) * BLOCK + pick(BLOCK - 8);
                    memset(guest(at), (int)pick(256), 1 + pick(8));
                }
                uint64_t v = rp.submit(vk_mem_capture(), [&](VkCommandBuffer cb, uint64_t fence) {
                    for (int w = 0; w < 6; w++) {
                        // Clearing the lowest bit picks an even block. The offset is at most 188
                        // and the length at most 64, which ends at 252 of 256, and both are
                        // multiples of 4.
                        uint64_t at = h + (pick(2 * SIZE / BLOCK) & ~1ull) * BLOCK + pick(48) * 4;
                        uint8_t data[64];
                        for (uint8_t &b : data)
                            b = (uint8_t)pick(256);
                        gpu_write(cb, fence, at, data, 4 * (1 + pick(16)));
                    }
                    VkMemSpan s;
                    // A page-sized range at any byte offset, so it often touches two pages; the
                    // bound keeps its end within the pools.
                    uint64_t at = h + pick(2 * SIZE - 4 * KiB);
                    ASSERT_EQ(vk_mem_resolve(at, 4 * KiB, &s), 1);
                    vk_mem_use(&s, 4 * KiB);
                });
                // Waiting for the submission two before this one leaves up to two in flight, so
                // the next round's CPU writes overlap with pending write-backs. The test on v
                // keeps the unsigned subtraction from wrapping.
                if (v > 2)
                    vk_sync_fence_wait(v - 2, WAIT_FOREVER);
            }
            // A last capture and a wait for its fence, so that the copies are over before mirror
            // and guest memory are compared.
            uint64_t v = rp.submit(vk_mem_capture());
            ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        }
        for (const pool_t &p : pools)
            EXPECT_EQ(mirror_bytes(p.mem, SIZE), guest_bytes(p.mem, SIZE))
                << "after the last capture every mirror equals its guest memory";
        // Prints the census that carries the verify counts, which the parent reads from the log
        // below.
        vk_mem_census(600);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(r.err.find("mem: verify mismatch"), std::string::npos) << r.err;
    size_t at = r.err.find("; verify: pages compared ");
    ASSERT_NE(at, std::string::npos) << r.err;
    // atoll reads the digits right after the label and stops at the first other character. The
    // ASSERT above makes sure that the label was found.
    long long compared = atoll(r.err.c_str() + at + strlen("; verify: pages compared "));
    // A run that compared nothing would also report no mismatches, so a minimum number of compared
    // pages is required.
    EXPECT_GT(compared, 1000) << r.err.substr(at, 120);
    EXPECT_NE(r.err.find(", mismatches 0"), std::string::npos) << r.err.substr(at, 160);
}
