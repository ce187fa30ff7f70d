// The memory census and statistics lines on lavapipe: when they come with and without the
// performance trace bit, the traffic window, the pool groups, and the dirty census, which mirror
// mode and shadow capture leave out.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/host.h"
#include "runtime/trace.h"
#include "tests/support/text.h"
#include "tests/support/vk_memory.h"
#include "tests/support/vulkan_device.h"
#include "tests/support/write_tracking.h"

namespace
{

// The physical and virtual pools are placed here without any guest heap behind them; only the
// imported pool takes its address from guest_heap.
const uint64_t WINDOW = 0x8000000000ull;

// The first log line after the text after that begins with start, without its "[host] "
// prefix; empty when there is none.
std::string line_of(const ChildResult &r, const std::string &start, const std::string &after = "")
{
    // An empty after is found at position 0, so the whole log is searched. An after that is
    // missing gives npos, from which nothing can be found, so the result is empty and not a line
    // from the wrong place.
    size_t at = r.err.find("[host] " + start, r.err.find(after));
    if (at == std::string::npos)
        return "";
    // Skips the seven characters of "[host] ". On a last line without a newline the length below
    // becomes huge, and substr stops at the end of the log.
    at += 7;
    return r.err.substr(at, r.err.find('\n', at) - at);
}

} // namespace

// The child counts known traffic for 2000 frames and the parent then reads its log. Running 200
// frames past the second census also shows that no third one comes by then.
TEST(VkMemoryCensusThreads, WithoutThePerformanceBitAtFrames600And1800)
{
    ChildResult r = run_on_device({}, [] {
        uint64_t h = guest_heap(2 * MiB);
        ASSERT_EQ(vk_init(), 1);
        // 256 KiB is 0.25 MiB, exactly halfway between two printed values, and printf rounds that
        // to the even digit. That is why the lines expected below say 0.2 and not 0.3.
        pool_t imp = pool_at(h, 256 * KiB, VKM_CPU_CACHED);
        pool_t phys = pool_at(WINDOW, MiB, VKM_CPU_NO_ACCESS | VKM_PHYSICAL);
        pool_t virt = pool_at(WINDOW + 2 * MiB, 256 * KiB, VKM_CPU_NO_ACCESS | VKM_VIRTUAL);
        for (pool_t *p : {&imp, &phys, &virt})
            ASSERT_EQ(vk_pool_init(p), 1);
        for (uint64_t frame = 1; frame <= 2000; frame++) {
            // 3 MiB a frame of vertex data up to frame 1200, 1 MiB after it.
            vk_mem_count(VK_MCLS_DEVICE, VK_MUSE_VB, (frame <= 1200 ? 3 : 1) * MiB);
            // The same amount in every frame, so both censuses must print 0.500 for it, while the
            // vertex traffic differs between them.
            vk_mem_count(VK_MCLS_HOST_CACHED, VK_MUSE_CPU_READ, 512 * KiB);
            vk_mem_count(VK_MCLS_N, VK_MUSE_VB, MiB); // ignored
            vk_mem_census(frame);
        }
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "mem: census at frame "), 2u) << r.err;
    EXPECT_TRUE(logged(r, "mem: census at frame 600: import 1 pools 0.2 MiB (0 without a GPU "
                          "buffer), physical 1 pools 1.0 MiB, virtual 1 pools 0.2 MiB of address "
                          "space\n"))
        << r.err;
    EXPECT_TRUE(logged(r, "mem: census at frame 1800: ")) << r.err;
    EXPECT_TRUE(logged(r, "mem:   import 0x4 CPU_CACHED: 1 pools, 0.2 MiB\n")) << r.err;
    EXPECT_TRUE(logged(r, "mem:   physical 0x101 CPU_NO_ACCESS|PHYSICAL: 1 pools, 1.0 MiB\n"))
        << r.err;
    EXPECT_TRUE(logged(r, "mem:   virtual 0x201 CPU_NO_ACCESS|VIRTUAL: 1 pools, 0.2 MiB\n"))
        << r.err;
    // Both censuses report 600 frames although 1200 lie between them, so the window has to start
    // again at frame 1200, where no census is printed.
    EXPECT_EQ(count_of(r.err, "mem: traffic per frame over 600 frames, MiB (bound ranges, not "
                              "bytes read): class: vertex index uniform storage indirect "
                              "copy-src gpu-write cpu-read\n"),
              2u)
        << r.err;
    EXPECT_TRUE(logged(r, "mem:   device: 3.00 0.00 0.00 0.00 0.000 0.00 0.00 0.000\n")) << r.err;
    // Frames 1201 to 1800 count 1 MiB each, which gives 1.00. An average since the first census
    // would be (600 * 3 + 600 * 1) / 1200 = 2.00.
    EXPECT_TRUE(logged(r, "mem:   device: 1.00 0.00 0.00 0.00 0.000 0.00 0.00 0.000\n"))
        << "the traffic of frames 1200 to 1800 in the second census\n"
        << r.err;
    EXPECT_EQ(count_of(r.err, "mem:   host CPU_CACHED: 0.00 0.00 0.00 0.00 0.000 0.00 0.00 "
                              "0.500\n"),
              2u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "mem: shadow at frame "), 2u) << r.err;
    // These three lines depend on the performance bit, which this child never sets; the next test
    // sets it and expects them.
    EXPECT_FALSE(logged(r, "mem: write-watch frame")) << r.err;
    EXPECT_FALSE(logged(r, "mem: vram frame")) << r.err;
    EXPECT_FALSE(logged(r, "mem: dirty frame")) << r.err;
}

// Over 600 frames the write-watch and dirty lines come every 60 frames, so ten times each, and the
// vram line comes once, at frame 600.
TEST(VkMemoryCensusThreads, ThePerformanceBitAddsTheVramWriteWatchAndDirtyLines)
{
    SKIP_UNLESS_WRITE_TRACKING();
    ChildResult r = run_on_device({}, [] {
        // Set inside the child, so the trace bit does not carry over to the other tests.
        rt_trace |= RT_TRACE_PERF;
        uint64_t h = guest_heap(2 * MiB);
        ASSERT_EQ(vk_init(), 1);
        pool_t p = pool_at(h, 256 * KiB, VKM_CPU_CACHED);
        ASSERT_EQ(vk_pool_init(&p), 1);
        for (uint64_t frame = 1; frame <= 600; frame++) {
            vk_mem_dirty_submit();
            vk_mem_bound_note(record_of(h));
            // The pool has 64 pages of 4 KiB, so the remainder keeps every write inside it and
            // gives neighbouring frames different pages; frame 64 is back at page 0.
            guest(h)[(frame % 64) * 4 * KiB] = (uint8_t)frame; // one page a frame
            vk_mem_census(frame);
        }
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "mem: vram frame "), 1u) << r.err;
    EXPECT_TRUE(logged(r, "mem: vram frame 600: vma ")) << r.err;
    EXPECT_EQ(count_of(r.err, "mem: write-watch frame "), 10u) << r.err;
    EXPECT_EQ(count_of(r.err, "mem: dirty frame "), 10u) << r.err;
    std::string dirty = line_of(r, "mem: dirty frame 120: ");
    // The line at frame 120 covers frames 61 to 120. One submission a frame gives 1.00, and one 4
    // KiB page a frame is 4 / 1024 = 0.004 MiB, all of it in the cached column.
    EXPECT_NE(dirty.find("frames 60 submits_per_frame 1.00; per frame, cached/uncached/other: "
                         "eager_mib 0.004/0.000/0.000 lazy_mib 0.004/0.000/0.000"),
              std::string::npos)
        << dirty;
    EXPECT_NE(dirty.find("mirror: live_pools 1/0/0 live_mib 0.2/0.0/0.0 ever_pools 1/0/0"),
              std::string::npos)
        << dirty;
    // Searching from the dirty line of frame 120 onwards skips the KiB line that belongs to frame
    // 60. It holds one entry per frame, each with the single cached page.
    std::string kib = line_of(r, "mem: dirty frames KiB cached/uncached/other:", dirty);
    EXPECT_EQ(count_of(kib, " 4/0/0"), 60u) << kib;
}

// Runs the same setup once with mirror mode and once with shadow capture; either setting alone
// must silence the dirty census even with the performance bit set.
TEST(VkMemoryCensusThreads, MirrorsAndShadowCapturesHaveNoDirtyCensus)
{
    for (const char *key : {"ZYQ_MEMORY", "ZYQ_SHADOW_CAPTURE"}) {
        ChildResult r =
            run_on_device({{key, std::string(key) == "ZYQ_MEMORY" ? "mirror" : "1"}}, [] {
                rt_trace |= RT_TRACE_PERF;
                uint64_t h = guest_heap(2 * MiB);
                ASSERT_EQ(vk_init(), 1);
                pool_t p = pool_at(h, 256 * KiB, VKM_CPU_CACHED);
                ASSERT_EQ(vk_pool_init(&p), 1);
                for (uint64_t frame = 1; frame <= 60; frame++) {
                    vk_mem_dirty_submit();
                    vk_mem_bound_note(record_of(h));
                    vk_mem_census(frame);
                }
                memory_teardown();
            });
        EXPECT_TRUE(ran_clean(r)) << key;
        EXPECT_FALSE(logged(r, "mem: dirty frame")) << key << "\n" << r.err;
        // This line shows that the 60-frame interval did end, so the missing dirty line cannot
        // come from a run that was too short.
        EXPECT_TRUE(logged(r, "mem: write-watch frame 60: ")) << key << "\n" << r.err;
    }
}
