// Change tracking of guest and GPU writes over the platform's written-page tracking: consumers
// that each remember their own generation, frozen regions, the per-epoch region queries, ranges
// the tracking cannot tell about (memory outside the watched guest regions, and a kernel without
// the tracking), host writes, the replay recorder's page query and the call capture's record of
// each query. No GPU is needed.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/callcap.h"
#include "runtime/platform/platform.h"
#include "tests/support/callcap_file.h"
#include "tests/support/guest_arena.h"
#include "tests/support/settings.h"
#include "tests/support/vk_memory.h"
#include "tests/support/write_tracking.h"

namespace
{

// Runs the body in a child process. Turning the tracking off there, before the body makes its
// first query, leaves the parent and the other tests untouched.
ChildResult run_case(const std::function<void()> &body, bool untracked = false)
{
    return run_with_settings({}, [&] {
        plat_mem_test_untracked(untracked);
        body();
        // Turns failed expectations of the body into the exit status, which is all the parent sees
        // of them; hence each test checks r.status.
        exit_with_test_result();
    });
}

// The volatile access keeps the compiler from dropping or merging stores whose values nobody
// reads; the tests need the page write itself.
void store(uint64_t addr, uint8_t v)
{
    *(volatile uint8_t *)(uintptr_t)addr = v;
}

// Taking the statistics clears them, so the result counts from the previous call. A test calls
// this once and ignores the result to start from zero.
uint64_t queries_since_last(void)
{
    VkMemWwStats w;
    vk_mem_ww_stats_take(&w);
    return w.calls;
}

// The callback for vk_mem_record_pages; ctx is the vector that the caller passed along with it.
void add_page(void *ctx, uint64_t page)
{
    ((std::vector<uint64_t> *)ctx)->push_back(page);
}

} // namespace

TEST(VkMemoryPages, EveryConsumerSeesAWriteThatAnotherOnesQueryReported)
{
    SKIP_UNLESS_WRITE_TRACKING();
    ChildResult r = run_case([] {
        uint64_t h = guest_heap(2 * MiB);
        uint64_t first = 0, second = 0;
        // The first question of each consumer only fetches a generation to start from, so its
        // answer is ignored.
        vk_mem_changed(h, 64 * KiB, 0, &first);
        vk_mem_changed(h, 64 * KiB, 0, &second);
        store(h + 4 * KiB, 1);
        // This query takes the page out of the platform's report, so the second consumer can learn
        // of the write only from the generation stamped on the page.
        EXPECT_EQ(vk_mem_changed(h, 64 * KiB, first, &first), 1);
        EXPECT_EQ(vk_mem_changed(h, 64 * KiB, second, &second), 1)
            << "the first consumer's query took the report, the stamp stays";
        EXPECT_EQ(vk_mem_changed(h, 64 * KiB, first, &first), 0);
        EXPECT_EQ(vk_mem_changed(h, 64 * KiB, second, &second), 0);
        // Asks from generation 0, for which any stamp would count, about 8 to 16 KiB; the write
        // went to the page at 4 KiB.
        EXPECT_EQ(vk_mem_changed(h + 8 * KiB, 8 * KiB, 0, &second), 0)
            << "the written page lies outside the range";
        uint64_t now = 77;
        EXPECT_EQ(vk_mem_changed(h, 0, 5, &now), 0) << "size 0";
        // An empty range hands the caller's own generation back, replacing the 77, so a consumer
        // that stores the result loses nothing.
        EXPECT_EQ(now, 5u);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(VkMemoryPages, AFrozenRegionThatNobodyWroteNeedsNoQuery)
{
    SKIP_UNLESS_WRITE_TRACKING();
    ChildResult r = run_case([] {
        uint64_t h = guest_heap(4 * MiB);
        uint64_t g = 0;
        store(h, 1);
        // Collects the write above before the freeze, so that the frozen region has nothing left
        // to report.
        vk_mem_changed(h, 64 * KiB, 0, &g);
        ASSERT_EQ(mem_freeze(h), 1);
        // Clears the count, so that the zero below concerns only the check on the frozen region.
        queries_since_last();
        EXPECT_EQ(vk_mem_changed(h, 64 * KiB, g, &g), 0);
        EXPECT_EQ(queries_since_last(), 0u) << "a frozen region holds no unreported write";
        store(h + 8 * KiB, 2); // thaws the region
        EXPECT_EQ(mem_frozen(h), 0);
        EXPECT_EQ(vk_mem_changed(h, 64 * KiB, g, &g), 1);
        EXPECT_GE(queries_since_last(), 1u);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(VkMemoryPages, ChecksOfOneEpochAskTheTrackingOnce)
{
    SKIP_UNLESS_WRITE_TRACKING();
    ChildResult r = run_case([] {
        uint64_t h = guest_heap(2 * MiB);
        uint64_t checks, calls, untracked, first = 0, now = 0;
        vk_mem_changed(h, 64 * KiB, 0, &first);
        // Reading these counters resets them; the call is here only to start from zero.
        vk_mem_snap_stats(&checks, &calls, &untracked);
        EXPECT_EQ(vk_mem_changed_snap(h, 4 * KiB, first, 7, &now), 0);
        EXPECT_EQ(vk_mem_changed_snap(h + 16 * KiB, 4 * KiB, first, 7, &now), 0);
        store(h + 100, 3);
        // Epoch 7 has already asked about this region, and the stored answer is used again without
        // a new query.
        EXPECT_EQ(vk_mem_changed_snap(h, 4 * KiB, first, 7, &now), 0)
            << "a write within the epoch is seen from the next one on";
        vk_mem_snap_stats(&checks, &calls, &untracked);
        EXPECT_EQ(checks, 3u);
        EXPECT_EQ(calls, 1u) << "one query for the region in epoch 7";
        EXPECT_EQ(untracked, 0u);
        // A new epoch asks again and finds the write. The check after it starts from the
        // generation returned here, so the same write is not reported twice.
        EXPECT_EQ(vk_mem_changed_snap(h, 4 * KiB, first, 8, &now), 1);
        EXPECT_EQ(vk_mem_changed_snap(h, 4 * KiB, now, 8, &now), 0);
        vk_mem_snap_stats(&checks, &calls, &untracked);
        // Two checks were made in epoch 8, but only the first one asked the tracking.
        EXPECT_EQ(calls, 1u);
        // Epoch 0 asks as vk_mem_changed does, every time.
        store(h + 200, 4);
        EXPECT_EQ(vk_mem_changed_snap(h, 4 * KiB, now, 0, &now), 1);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The answer has a third value: -1 means that the tracking cannot tell, which a caller must not
// take for unchanged (0).
TEST(VkMemoryPages, RangesTheTrackingCannotTellAbout)
{
    for (bool untracked_kernel : {false, true}) {
        ChildResult r = run_case(
            [untracked_kernel] {
                uint64_t h = guest_heap(2 * MiB);
                GuestArena plain(UNWATCHED, 64 * KiB);
                uint64_t now = 0;
                const struct {
                    const char *what;
                    uint64_t addr;
                    bool only_without_tracking;
                } cases[] = {
                    {"memory outside the watched regions", UNWATCHED, false},
                    {"above the guest range", 0x8000001000ull, false},
                    {"the heap", h, true},
                };
                for (const auto &c : cases) {
                    // The heap can be answered for when the tracking works, and then nothing was
                    // written, so 0. Every other combination gives -1.
                    int expect = c.only_without_tracking && !untracked_kernel ? 0 : -1;
                    // Fetches a starting generation for the heap first, so that the 0 expected
                    // below means no write since then.
                    if (c.only_without_tracking && !untracked_kernel)
                        vk_mem_changed(c.addr, 4 * KiB, 0, &now);
                    EXPECT_EQ(vk_mem_changed(c.addr, 4 * KiB, now, &now), expect) << c.what;
                    EXPECT_EQ(vk_mem_changed_snap(c.addr, 4 * KiB, now, 3, &now), expect) << c.what;
                }
                uint64_t checks, calls, untracked;
                vk_mem_snap_stats(&checks, &calls, &untracked);
                // Above the guest range the check asks as vk_mem_changed does, uncounted.
                EXPECT_EQ(untracked, untracked_kernel ? 2u : 1u);
            },
            untracked_kernel);
        EXPECT_EQ(r.status, 0) << untracked_kernel << r.out << r.err;
    }
}

TEST(VkMemoryPages, HostWritesAreSeenByTheNextQuestion)
{
    SKIP_UNLESS_WRITE_TRACKING();
    ChildResult r = run_case([] {
        uint64_t h = guest_heap(2 * MiB), now = 0, later = 0;
        vk_mem_changed(h, 64 * KiB, 0, &now);
        // One byte stamps its whole page, 0 to 4 KiB of the heap.
        vk_guest_written(h + 100, 1);
        vk_guest_written(0x8000000000ull, 4096); // the GPU window has no pages to stamp
        vk_guest_written(h + 8 * KiB, 0);
        // The range from 4 to 12 KiB contains the address of the zero-sized write above, so the 0
        // shows that an empty write stamps nothing.
        EXPECT_EQ(vk_mem_changed(h + 4 * KiB, 8 * KiB, now, &later), 0);
        EXPECT_EQ(vk_mem_changed(h, 4 * KiB, now, &later), 1);
        vk_guest_written(h + 64 * KiB, 8);
        // The generation in later was taken before this last host write, so only that write can
        // make the answer 1.
        EXPECT_EQ(vk_mem_changed_snap(h + 64 * KiB, 64, later, 9, &now), 1);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(VkMemoryPages, TheReplayRecordersPages)
{
    SKIP_UNLESS_WRITE_TRACKING();
    ChildResult r = run_case([] {
        uint64_t h = guest_heap(2 * MiB);
        std::vector<uint64_t> pages;
        // Fetches a starting generation. Pages reported from generation 0 are of no interest and
        // are cleared before the real stores.
        uint64_t g = vk_mem_record_pages(0, h, h + 64 * KiB, add_page, &pages);
        pages.clear();
        store(h, 1);
        store(h + 12 * KiB + 5, 2);
        g = vk_mem_record_pages(g, h, h + 64 * KiB, add_page, &pages);
        // Pages are reported by the address of their first byte, so the store at 12 KiB + 5
        // appears as h + 12 KiB.
        EXPECT_EQ(pages, (std::vector<uint64_t>{h, h + 12 * KiB}));
        pages.clear();
        g = vk_mem_record_pages(g, h, h + 64 * KiB, add_page, &pages);
        EXPECT_TRUE(pages.empty()) << "nothing written since";
        // Host writes come through the stamps and not through the platform's tracking, and the
        // recorder has to see them as well.
        vk_guest_written(h + 20 * KiB, 1);
        vk_mem_record_pages(g, h, h + 64 * KiB, add_page, &pages);
        EXPECT_EQ(pages, (std::vector<uint64_t>{h + 20 * KiB}));
        pages.clear();
        GuestArena plain(UNWATCHED, 64 * KiB);
        store(UNWATCHED, 1);
        // The store just above goes unseen because this memory is not watched. The recorder says
        // so in the log, which the parent checks.
        vk_mem_record_pages(0, UNWATCHED, UNWATCHED + 64 * KiB, add_page, &pages);
        EXPECT_TRUE(pages.empty()) << "an untracked range reports only pages stamped already";
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    char line[96];
    snprintf(line, sizeof line,
             "rec: %#llx+0x10000 is not write-watched: its writes are not recorded\n",
             (unsigned long long)UNWATCHED);
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
}

// Holding and releasing act as a switch and not as a count: two holds are undone by one release.
TEST(VkMemoryPages, HoldingTheCaptureKeepsMemoryFromFreezing)
{
    ChildResult r = run_case([] {
        guest_heap(2 * MiB);
        vk_mem_mode.freeze_idle = 60;
        vk_mem_capture_hold(1);
        EXPECT_EQ(vk_mem_mode.freeze_idle, 0);
        // If a second hold saved the current setting again, it would save 0, and the release would
        // bring back 0 and not 60.
        vk_mem_capture_hold(1);
        EXPECT_EQ(vk_mem_mode.freeze_idle, 0);
        vk_mem_capture_hold(0);
        EXPECT_EQ(vk_mem_mode.freeze_idle, 60);
        vk_mem_capture_hold(0);
        EXPECT_EQ(vk_mem_mode.freeze_idle, 60) << "repeats do nothing";
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The call capture's writer is a thread of its own.
TEST(VkMemoryPagesThreads, EachTrackingQueryIsACallCaptureRecord)
{
    SKIP_UNLESS_WRITE_TRACKING();
    // Made in the parent, so the folder outlives the child that writes and reads the capture file.
    TempDir dir;
    std::string folder = dir / "calls";
    ChildResult r = run_with_settings({{"ZYQ_CALLCAP", folder.c_str()}}, [&] {
        const uint64_t MS = 1000000;
        callcap_init();
        uint64_t h = guest_heap(2 * MiB);
        uint64_t g = 0;
        vk_mem_changed(h, 64 * KiB, 0, &g);
        // The first question was asked in this frame, so its record goes with it and frame 2 holds
        // exactly one query.
        callcap_frame(1, MS); // a quick frame: its records are dropped
        store(h + 12 * KiB, 1);
        store(h + 4 * KiB, 1);
        EXPECT_EQ(vk_mem_changed(h, 64 * KiB, g, &g), 1);
        // The clock moves from 1 ms to 11 ms, so this frame lasts 10 ms and is slow enough to be
        // kept.
        callcap_frame(2, 11 * MS);
        // The records are written on another thread, so the capture has to be finished before its
        // file is read.
        callcap_finish();
        Capture c = read_capture(folder + "/f000002.ccap");
        ASSERT_EQ(c.recs.size(), 1u);
        const CapRecord &q = c.recs[0];
        EXPECT_EQ(q.kind, (uint32_t)CC_WWQUERY);
        EXPECT_EQ(q.tid, (uint32_t)plat_thread_id());
        ASSERT_EQ(q.blobs.size(), 2u);
        // Three 64-bit numbers, compared as raw bytes: a range of 64 KiB, the two pages found and
        // room for 65536.
        const uint64_t head[3] = {64 * KiB, 2, 65536};
        EXPECT_EQ(q.blobs[0], std::string((const char *)head, sizeof head))
            << "the range's size, the pages found and the room for them";
        ASSERT_EQ(q.blobs[1].size(), 2 * sizeof(uint32_t));
        uint32_t pages[2];
        memcpy(pages, q.blobs[1].data(), sizeof pages);
        // Sorted first, so that the test does not depend on the order in which the tracking
        // reports pages.
        std::sort(pages, pages + 2);
        // The stores at 4 KiB and 12 KiB fall into pages 1 and 3, as a page is 4 KiB.
        EXPECT_EQ(pages[0], 1u) << "page numbers from the start of the range";
        EXPECT_EQ(pages[1], 3u);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}
