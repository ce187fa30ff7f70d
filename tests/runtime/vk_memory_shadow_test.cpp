// Shadow storage on lavapipe with the validation layer on: the write-back modes after a GPU write
// (changed bytes, the whole range, page by page with the CPU's pages left out), the sync that
// leaves out bytes with a GPU write pending, and shadow captures; and, without a GPU, the
// snapshot classes and the changed-bytes copy.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/settings.h"
#include "tests/support/vk_memory.h"
#include "tests/support/vulkan_device.h"
#include "tests/support/write_tracking.h"

namespace
{

// The pool's guest bytes: a pattern of the offset.
uint64_t patterned_pool(pool_t *p, uint64_t size)
{
    uint64_t h = guest_heap(size);
    for (uint64_t i = 0; i < size; i++)
        guest(h)[i] = (uint8_t)(i * 7 + 1);
    *p = pool_at(h, size, VKM_CPU_CACHED);
    EXPECT_EQ(vk_pool_init(p), 1);
    return h;
}

uint8_t pattern(uint64_t i)
{
    return (uint8_t)(i * 7 + 1);
}

// A GPU write of 32 bytes at off that changes only byte 5, while the CPU changes byte 16 of the
// range; the guest bytes at both once the write is done.
void write_while_the_cpu_writes(uint64_t h, uint64_t off, uint8_t *gpu_byte, uint8_t *cpu_byte)
{
    Replayer rp;
    uint8_t data[32];
    memcpy(data, guest(h + off), 32);
    data[5] = 0xEE;
    uint64_t v = rp.submit(nullptr, [&](VkCommandBuffer cb, uint64_t fence) {
        gpu_write(cb, fence, h + off, data, 32);
        guest(h + off)[16] = 0x77; // the CPU writes while the GPU write is pending
    });
    ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
    *gpu_byte = guest(h + off)[5];
    *cpu_byte = guest(h + off)[16];
}

} // namespace

TEST(VkMemoryShadowThreads, TheWriteBackModes)
{
    const struct {
        const char *what, *env, *value;
        bool cpu_byte_kept;
    } cases[] = {
        {"changed bytes", nullptr, nullptr, true},
        {"the whole range", "ZYQ_SHADOW_WB", "full", false},
        // With a snapshot the diagnostics keep to the changed bytes.
        {"diagnostics", "ZYQ_SHADOW_DIAG", "1", true},
    };
    for (const auto &c : cases) {
        ChildResult r = run_on_device({}, [&] {
            if (c.env)
                setenv(c.env, c.value, 1);
            ASSERT_EQ(vk_init(), 1);
            pool_t p;
            uint64_t h = patterned_pool(&p, 2 * MiB);
            uint8_t gpu_byte, cpu_byte;
            write_while_the_cpu_writes(h, 0x1000, &gpu_byte, &cpu_byte);
            EXPECT_EQ(gpu_byte, 0xEE) << c.what << ": the byte the GPU changed comes back";
            EXPECT_EQ(cpu_byte, c.cpu_byte_kept ? 0x77 : pattern(0x1010)) << c.what;
            for (uint64_t i : {0x1000ull, 0x1004ull, 0x101Full, 0x1020ull})
                EXPECT_EQ(guest(h)[i], pattern(i)) << c.what << " " << i;
            // A write-back that no pending write announced has no snapshot: the whole range,
            // page by page under the diagnostics.
            guest(h)[0x8000] = 0x66;
            vk_gpu_written(h + 0x8000, 16);
            EXPECT_EQ(guest(h)[0x8000], pattern(0x8000)) << c.what;
            vk_mem_census(600);
            memory_teardown();
        });
        EXPECT_TRUE(ran_clean(r)) << c.what;
        if (c.env && strcmp(c.env, "ZYQ_SHADOW_WB") == 0) {
            EXPECT_TRUE(logged(r, "mem: shadow write-backs copy the whole range "
                                  "(ZYQ_SHADOW_WB=full)\n"))
                << r.err;
        }
        if (c.env && strcmp(c.env, "ZYQ_SHADOW_DIAG") == 0) {
            EXPECT_TRUE(logged(r, "mem: shadow diagnostics on, write-backs copy the whole range\n"))
                << r.err;
            EXPECT_TRUE(logged(r, "mem: shadow diag at frame 600: GPU writes recorded 1 "))
                << r.err;
        }
        if (!c.env) {
            EXPECT_TRUE(logged(r, "mem: shadow diff write-backs: 0.00 MiB changed by the GPU "
                                  "copied back\n"))
                << r.err;
        }
    }
}

TEST(VkMemoryShadowThreads, SkippingCpuPagesKeepsWhatTheCpuWroteInFlight)
{
    SKIP_UNLESS_WRITE_TRACKING();
    ChildResult r = run_on_device({}, [] {
        setenv("ZYQ_SHADOW_WB_SKIP_CPU", "1", 1);
        ASSERT_EQ(vk_init(), 1);
        pool_t p;
        uint64_t h = patterned_pool(&p, 2 * MiB);
        uint8_t gpu_byte, cpu_byte;
        write_while_the_cpu_writes(h, 0x4000, &gpu_byte, &cpu_byte);
        EXPECT_EQ(cpu_byte, 0x77) << "the page the CPU wrote keeps the CPU's bytes";
        EXPECT_EQ(gpu_byte, pattern(0x4005)) << "the whole page is left out";
        vk_mem_census(600);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(logged(r, "mem: shadow diagnostics off, write-backs leave out pages the CPU wrote "
                          "in flight\n"))
        << r.err;
    EXPECT_TRUE(logged(r, "write-backs 1: pages the CPU wrote in flight 1, bytes reverted 2,"))
        << r.err;
}

TEST(VkMemoryShadowThreads, TheSyncLeavesOutBytesWithAGpuWritePending)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t p;
        uint64_t h = patterned_pool(&p, 2 * MiB);
        PoolRec *rec = record_of(h);
        ASSERT_NE(rec, nullptr);
        vk_mem_gpu_pending(h + 0x2000, 64);
        guest(h)[0x2008] = 0x11; // inside the pending write
        guest(h)[0x3000] = 0x22; // outside it
        record_of(h);            // the pool is resolved again, so the next sync looks at it
        vk_mem_shadow_sync();
        EXPECT_EQ(rec->smap[0x2008], pattern(0x2008));
        EXPECT_EQ(rec->smap[0x3000], 0x22);
        vk_gpu_written(h + 0x2000, 64);
        EXPECT_EQ(guest(h)[0x2008], 0x11) << "the GPU changed nothing, so nothing comes back";
        record_of(h);
        vk_mem_shadow_sync();
        EXPECT_EQ(rec->smap[0x2008], 0x11) << "no write pending any more";
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// Repeated GPU writes of one 64-byte range, driven by hand: the GPU's work is written into the
// shadow directly, submissions are the shadow syncs. In every case the GPU's last write changes
// bytes 0-3, an earlier one bytes 0-15 with 0xA1, and the CPU writes byte 8 between the two
// write-backs. Where the earlier GPU write ran before the last one was recorded, the last
// write-back must keep the CPU's byte, which it does only with a snapshot of its own that holds
// the earlier write's bytes; two writes recorded in one part share the snapshot of the shadow
// before both, so both write-backs copy what the part changed.
TEST(VkMemoryShadowThreads, RepeatedWritesShareASnapshotOnlyWhileItIsTheShadowsBytes)
{
    struct Steps {
        uint64_t h;
        PoolRec *rec;
        uint64_t at(uint64_t off) const { return h + 0x6000 + off; }
        void pending() const { vk_mem_gpu_pending(at(0), 64); }
        void written() const { vk_gpu_written(at(0), 64); }
        void gpu(uint64_t off, uint64_t n, uint8_t v) const
        {
            memset(rec->smap + (at(off) - h), v, n);
        }
    };
    const struct {
        const char *what;
        uint8_t byte8; // after the last write-back
        void (*run)(const Steps &);
    } cases[] = {
        {"two writes in one part share a snapshot", 0xA1,
         [](const Steps &s) {
             s.pending();
             guest(s.at(40))[0] = 0x66; // the sync leaves it out: a write is pending
             s.pending();
             s.gpu(0, 16, 0xA1);
             s.gpu(0, 4, 0xB2);
             s.written();
             // A snapshot handed back too early would be this one's block.
             vk_mem_gpu_pending(s.at(0x101), 64);
             vk_gpu_written(s.at(0x101), 64);
             guest(s.at(8))[0] = 0x77;
             s.written();
         }},
        {"a part submitted between the writes", 0x77,
         [](const Steps &s) {
             s.pending();
             vk_mem_shadow_sync();
             s.gpu(0, 16, 0xA1); // the first write runs before the second is recorded
             s.pending();
             s.gpu(0, 4, 0xB2);
             s.written();
             guest(s.at(8))[0] = 0x77;
             s.written();
         }},
        {"a write submitted earlier still pending when the first snapshot is taken", 0x77,
         [](const Steps &s) {
             s.pending();
             vk_mem_shadow_sync();
             s.pending();
             s.gpu(0, 16, 0xA1); // the earlier write runs and is written back
             s.written();
             s.pending();
             s.gpu(0, 4, 0xB2);
             s.written();
             guest(s.at(8))[0] = 0x77;
             s.written();
         }},
        {"the write that took the snapshot already written back", 0x77,
         [](const Steps &s) {
             s.pending();
             s.gpu(0, 16, 0xA1);
             s.written();
             s.pending();
             s.gpu(0, 4, 0xB2);
             guest(s.at(8))[0] = 0x77;
             s.written();
         }},
    };
    for (const auto &c : cases) {
        ChildResult r = run_on_device({}, [&] {
            ASSERT_EQ(vk_init(), 1);
            pool_t p;
            Steps s = {patterned_pool(&p, 2 * MiB), nullptr};
            s.rec = record_of(s.h);
            ASSERT_NE(s.rec, nullptr);
            c.run(s);
            const uint8_t *g = guest(s.at(0));
            EXPECT_EQ(g[0], 0xB2) << c.what;
            EXPECT_EQ(g[8], c.byte8) << c.what << ": the CPU wrote 0x77 after the first write-back";
            EXPECT_EQ(g[12], 0xA1) << c.what;
            EXPECT_EQ(g[16], pattern(0x6010)) << c.what;
            EXPECT_EQ(g[40], c.byte8 == 0xA1 ? 0x66 : pattern(0x6028)) << c.what;
            memory_teardown();
        });
        EXPECT_TRUE(ran_clean(r)) << c.what << "\n" << r.err;
    }
}

// Writes whose callers register a write-back with each (the transfers) need no second record of
// a range within one part: the first write's write-back runs once the submission has finished,
// after every write of the part. The answers of vk_mem_gpu_pending_once ("o", 1: the caller
// registers a write-back), with plain pending writes ("p"), write-backs ("w") and submissions
// ("s") between them. After the case every write-back has run; a CPU byte written then must
// reach the shadow at the next sync, which it does only when no record is left pending.
TEST(VkMemoryShadowThreads, AWriteOfARangeAlreadyPendingInThePartNeedsNoWriteBack)
{
    const struct {
        const char *what, *steps, *answers;
    } cases[] = {
        {"a second write in one part", "oo", "10"},
        {"many writes in one part", "oooo", "1000"},
        {"a part submitted between the writes", "osow", "11"},
        {"the first write already written back", "owo", "11"},
        {"a plain pending write does not register a write-back", "poow", "10"},
    };
    for (const auto &c : cases) {
        ChildResult r = run_on_device({}, [&] {
            ASSERT_EQ(vk_init(), 1);
            pool_t p;
            uint64_t h = patterned_pool(&p, 2 * MiB), at = h + 0x6000;
            PoolRec *rec = record_of(h);
            ASSERT_NE(rec, nullptr);
            std::string answers;
            int owed = 0; // write-backs registered and not run yet
            for (const char *q = c.steps; *q; q++) {
                if (*q == 'o') {
                    int wb = vk_mem_gpu_pending_once(at, 64);
                    answers += wb ? '1' : '0';
                    owed += wb;
                } else if (*q == 'p') {
                    vk_mem_gpu_pending(at, 64);
                    owed++;
                } else if (*q == 'w') {
                    vk_gpu_written(at, 64);
                    owed--;
                } else {
                    vk_mem_shadow_sync();
                }
            }
            EXPECT_EQ(answers, c.answers) << c.what;
            for (; owed > 0; owed--)
                vk_gpu_written(at, 64);
            guest(at)[8] = 0x5A;
            record_of(h); // the sync copies the pools resolved since the last one
            vk_mem_shadow_sync();
            EXPECT_EQ(rec->smap[0x6008], 0x5A) << c.what << ": a record left pending";
            memory_teardown();
        });
        EXPECT_TRUE(ran_clean(r)) << c.what << "\n" << r.err;
    }
}

TEST(VkMemoryShadowThreads, ACaptureFillsTheShadowWithTheBytesOfTheSubmitCall)
{
    SKIP_UNLESS_WRITE_TRACKING();
    ChildResult r = run_on_device({{"ZYQ_SHADOW_CAPTURE", "1"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        EXPECT_EQ(vk_mem_shadow_captures(), 1);
        EXPECT_EQ(vk_mem_snapshots(), 1);
        pool_t p;
        uint64_t h = patterned_pool(&p, 2 * MiB);
        PoolRec *rec = record_of(h);
        {
            Replayer rp;
            rp.submit(vk_mem_capture()); // takes what was written before the pool existed
            guest(h)[0x5000] = 0x42;
            guest(h)[0x9001] = 0x43;
            void *cap = vk_mem_capture();
            guest(h)[0x5000] = 0x44; // after the submit call
            uint64_t v = rp.submit(cap);
            ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
            EXPECT_EQ(rec->smap[0x5000], 0x42);
            EXPECT_EQ(rec->smap[0x9001], 0x43);
            v = rp.submit(vk_mem_capture());
            ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
            EXPECT_EQ(rec->smap[0x5000], 0x44) << "the next capture takes the later write";
            EXPECT_EQ(nvn_reads_snapshot(), 1);
        }
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkMemoryShadow, SnapshotClasses)
{
    const struct {
        uint64_t n;
        int cls;
    } cases[] = {
        {0, 4},
        {1, 4},
        {16, 4},
        {17, 5},
        {4096, 12},
        {4097, 13},
        {1ull << 39, 39},
        {(1ull << 39) + 1, -1}, // no snapshot: the write-back copies the whole range
    };
    for (const auto &c : cases)
        EXPECT_EQ(vk_mem_snap_class(c.n), c.cls) << c.n;
}

TEST(VkMemoryShadow, TheChangedBytesCopy)
{
    const struct {
        const char *what;
        std::vector<int> changed; // offsets the GPU changed
        uint64_t n;
    } cases[] = {
        {"nothing", {}, 40},
        {"one byte", {9}, 40},
        {"a run across words", {6, 7, 8, 9, 10}, 40},
        {"first and last", {0, 39}, 40},
        {"a tail shorter than a word", {37}, 39},
        {"every byte", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> before(c.n, 0x10), cur(c.n, 0x10), dst(c.n, 0x55);
        for (int i : c.changed)
            cur[i] = 0x20;
        EXPECT_EQ(vk_mem_copy_changed(dst.data(), cur.data(), before.data(), c.n), c.changed.size())
            << c.what;
        for (uint64_t i = 0; i < c.n; i++)
            EXPECT_EQ(dst[i], cur[i] != before[i] ? 0x20 : 0x55) << c.what << " " << i;
    }
}

TEST(VkMemoryShadowThreads, WriteBacksOnTheCompletionThreadBesideCpuWrites)
{
    // The CPU writes odd 256-byte blocks while the completion thread writes the GPU's even ones
    // back into the same pages.
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t p;
        const uint64_t SIZE = 256 * KiB, BLOCK = 256;
        uint64_t h = patterned_pool(&p, SIZE);
        std::vector<uint8_t> expect(guest(h), guest(h) + SIZE);
        {
            Replayer rp;
            uint64_t last = 0;
            for (int round = 0; round < 40; round++) {
                for (int w = 0; w < 16; w++) {
                    uint64_t at = ((uint64_t)(round * 16 + w) * 37 % (SIZE / BLOCK)) | 1;
                    memset(guest(h + at * BLOCK), round + 1, BLOCK);
                    memset(&expect[at * BLOCK], round + 1, BLOCK);
                }
                if (last) {
                    ASSERT_EQ(vk_sync_fence_wait(last, WAIT_FOREVER), 1);
                }
                last = rp.submit(nullptr, [&](VkCommandBuffer cb, uint64_t fence) {
                    for (int w = 0; w < 4; w++) {
                        uint64_t at = ((uint64_t)(round * 4 + w) * 53 % (SIZE / BLOCK)) & ~1ull;
                        uint8_t data[BLOCK];
                        memset(data, 0x80 + round, BLOCK);
                        gpu_write(cb, fence, h + at * BLOCK, data, BLOCK);
                        memset(&expect[at * BLOCK], 0x80 + round, BLOCK);
                    }
                });
            }
            ASSERT_EQ(vk_sync_fence_wait(last, WAIT_FOREVER), 1);
        }
        EXPECT_EQ(std::vector<uint8_t>(guest(h), guest(h) + SIZE), expect);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}
