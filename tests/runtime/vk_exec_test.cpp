// The op-stream walker on lavapipe: broken streams end the process with their messages, calls
// nest eight deep, ops whose unit is not built yet are counted, logged once each and left out,
// long submissions are split between draws into several command buffers, and the frame line
// reports the frame's counters.
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/trace.h"
#include "runtime/vk_exec.h"
#include "tests/support/op_stream.h"
#include "tests/support/vk_memory.h"
#include "tests/support/vulkan_device.h"

namespace
{

// A chain of streams, each calling the next; depth calls in all.
std::vector<OpStream> call_chain(int depth)
{
    std::vector<OpStream> chain(depth + 1);
    chain[depth].add(OP_BEGIN).add(OP_BARRIER, p_barrier{}).add(OP_END);
    for (int i = depth - 1; i >= 0; i--)
        chain[i].add(OP_BEGIN).add(OP_CALL, p_jump{chain[i + 1].handle()}).add(OP_END);
    return chain;
}

std::string pointer_text(const void *p)
{
    char text[32];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

uint64_t submit_one(const OpStream &s)
{
    uint64_t h = s.handle();
    return vk_sync_submit(&h, 1);
}

} // namespace

TEST(VkExec, BrokenStreamsEndTheProcess)
{
    struct Case {
        const char *what;
        std::function<void()> submit;
        std::string fatal;
    };
    static OpStream short_record, bad_op;
    short_record.add(OP_BEGIN).add_bytes(OP_BARRIER, "\0\0\0", 4).add(OP_END);
    op_hdr *h = (op_hdr *)(short_record.data() + 8);
    h->size = 12;
    bad_op.add(OP_BEGIN).add(OP_COUNT_).add(OP_END);
    const Case cases[] = {
        {"a record whose size is not whole words", [] { submit_one(short_record); },
         "FATAL: vk: corrupt command record at " + pointer_text(h) + ": op 28 size 12"},
        {"an op beyond the last", [] { submit_one(bad_op); }, ": op 50 size 8"},
        {"a null handle",
         [] {
             static std::vector<OpStream> good = call_chain(0);
             uint64_t hs[2] = {good[0].handle(), 0};
             vk_sync_submit(hs, 2);
         },
         "FATAL: vk: command handle 1 of a submission is null"},
        {"calls nine deep",
         [] {
             static std::vector<OpStream> chain = call_chain(9);
             submit_one(chain[0]);
         },
         "FATAL: vk: command buffer calls nested deeper than 8"},
    };
    for (const Case &c : cases) {
        // Without uniform snapshots, so that the capture does not walk the stream first.
        ChildResult r = run_on_device({{"ZYQ_UBO_SNAPSHOT", "0"}}, [&] {
            ASSERT_EQ(vk_init(), 1);
            c.submit();
        });
        EXPECT_EQ(r.status, 70) << c.what << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.fatal)) << c.what << "\n" << r.err;
    }
}

TEST(VkExec, CallsNestEightDeep)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        std::vector<OpStream> chain = call_chain(8);
        uint64_t v = submit_one(chain[0]);
        EXPECT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkExec, OpsWithoutTheirUnitAreCountedLoggedOnceAndLeftOut)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        OpStream s;
        s.add(OP_BEGIN)
            .add(OP_DRAW, p_draw{})
            .add(OP_COPY_B2B, p_copy_b2b{})
            .add(OP_CLEAR_COLOR, p_clear_color{})
            .add(OP_DRAW, p_draw{})
            .add(OP_DISPATCH, p_dispatch{})
            .add(OP_VIEWPORTS, p_viewports{})
            .add(OP_END);
        uint64_t draws_skipped = gfx_stats().draws_skipped;
        submit_one(s);
        uint64_t v = submit_one(s);
        EXPECT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        EXPECT_EQ(vk_exec_frame.submits, 2u);
        EXPECT_EQ(vk_exec_frame.draws_seen, 4u);
        EXPECT_EQ(vk_exec_frame.draws, 0u);
        EXPECT_EQ(vk_exec_frame.copies, 2u);
        EXPECT_EQ(vk_exec_frame.clears, 2u);
        EXPECT_EQ(vk_exec_frame.dispatches, 2u);
        EXPECT_EQ(gfx_stats().draws_skipped - draws_skipped, 4u);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    for (const char *op : {"DRAW", "COPY_B2B", "CLEAR_COLOR", "DISPATCH"})
        EXPECT_EQ(count_of(r.err, std::string("vk: the replay of ") + op +
                                      " is not built yet: left out (logged once)"),
                  1u)
            << op;
    EXPECT_FALSE(has(r.err, "replay of VIEWPORTS")) << "the walker's own state ops";
}

// 240 submissions of a draw, a barrier and a draw: with a split after every draw the second
// draw finds the barrier recorded and starts a second part; with splitting off, one part each.
TEST(VkExec, LongSubmissionsAreSplitBetweenDraws)
{
    struct Case {
        const char *split;
        const char *logged;
        const char *parts;
    } cases[] = {
        {"1", "split every 1 draws between passes, parts of at least 0 us\n", "2.00"},
        {"0", "split every 0 draws between passes, parts of at least 0 us (off)", "1.00"},
    };
    for (const Case &c : cases) {
        ChildResult r = run_on_device({{"ZYQ_SPLIT_DRAWS", c.split}}, [] {
            rt_trace |= RT_TRACE_PERF;
            ASSERT_EQ(vk_init(), 1);
            OpStream s;
            s.add(OP_BEGIN)
                .add(OP_DRAW, p_draw{})
                .add(OP_BARRIER, p_barrier{})
                .add(OP_DRAW, p_draw{})
                .add(OP_END);
            uint64_t v = 0;
            for (int i = 0; i < 240; i++)
                v = submit_one(s);
            EXPECT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
            memory_teardown();
        });
        EXPECT_TRUE(ran_clean(r)) << c.split;
        EXPECT_TRUE(has(r.err, c.logged)) << r.err;
        EXPECT_EQ(count_of(r.err, std::string("perf: replay command buffer parts per submission ") +
                                      c.parts),
                  1u)
            << c.split;
    }
}

TEST(VkExec, TheFrameLineReportsTheFrameAndStartsItAgain)
{
    ChildResult r = run_on_device({}, [] {
        rt_trace |= RT_TRACE_GFX;
        ASSERT_EQ(vk_init(), 1);
        OpStream s;
        s.add(OP_BEGIN).add(OP_COPY_B2B, p_copy_b2b{}).add(OP_END);
        submit_one(s);
        uint64_t v = submit_one(s);
        EXPECT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        tex_t t = {};
        t.mem = 0x12340000;
        t.d.width = 64;
        t.d.height = 32;
        t.d.format = 0x25;
        vk_exec_frame_written(&t);
        vk_exec_frame_written(&t);
        vk_exec_frame_log(&t, 7);
        EXPECT_EQ(vk_exec_frame.submits, 0u) << "the counters start again";
        vk_exec_frame_log(&t, 8);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "frame 7: submits 2 passes 0 draws 0/0 clears 0 copies 2 dispatches 0; "
                           "present 0x12340000 64x32/0x25 written 1;"))
        << r.err;
    EXPECT_TRUE(has(r.err, "; targets 0x12340000:64x32/0x25*2\n"));
    EXPECT_TRUE(has(r.err, "frame 8: submits 0 passes 0 draws 0/0 clears 0 copies 0 dispatches 0; "
                           "present 0x12340000 64x32/0x25 written 0;"));
}

// Captures handed to a submission without handles are released (the leak check of the
// sanitizer build sees it), and the next recording takes its own.
TEST(VkExec, ASubmissionWithoutHandlesDropsTheCapturesHandedToIt)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        vk_exec_captures(vk_mem_capture(), nullptr);
        vk_sync_submit(nullptr, 0);
        OpStream s;
        s.add(OP_BEGIN).add(OP_BARRIER, p_barrier{}).add(OP_END);
        uint64_t v = submit_one(s);
        EXPECT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}
