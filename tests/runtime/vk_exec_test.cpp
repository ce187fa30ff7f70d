// The op-stream walker on lavapipe, beside the recorder and completion threads (so the suite runs
// under ThreadSanitizer too): broken streams end the process with their messages, calls nest
// eight deep, every kind of op is counted in the frame, long submissions are split between draws
// into several command buffers, the replay record carries the guest state across submissions, code
// inside the replay records into its buffer, and the frame line reports the frame's counters.
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/trace.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_rec.h"
#include "tests/support/op_stream.h"
#include "tests/support/replay_inside.h"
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

TEST(VkExecThreads, BrokenStreamsEndTheProcess)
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

TEST(VkExecThreads, CallsNestEightDeep)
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

TEST(VkExecThreads, EveryKindOfOpIsCountedInTheFrame)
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
        EXPECT_EQ(gfx_stats().draws_skipped - draws_skipped, 0u) << "empty draws, replayed";
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// 240 submissions of a draw, a barrier and a draw: with a split after every draw the second
// draw finds the barrier recorded and starts a second part; with splitting off, one part each.
TEST(VkExecThreads, LongSubmissionsAreSplitBetweenDraws)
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

TEST(VkExecThreads, TheFrameLineReportsTheFrameAndStartsItAgain)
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
TEST(VkExecThreads, ASubmissionWithoutHandlesDropsTheCapturesHandedToIt)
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

namespace
{

// What a handler put in place of the draw code saw of the replay, draw by draw.
struct DrawSeen {
    float vp0_w;
    int has_vp, has_scissor, rt_resolved;
    uint32_t dirty, st_ref_front;
    uint64_t fence, recording_fence;
    VkCommandBuffer cb;
};

std::vector<DrawSeen> draws_seen;

void look_at_draw(VkExec *ex, uint32_t, const void *)
{
    draws_seen.push_back({ex->vp[0][2], ex->has_vp, ex->has_scissor, ex->rt_resolved, ex->dirty,
                          ex->st_ref[0], ex->fence, vk_exec_recording_fence(), ex->cb});
    ex->rt_resolved = 1; // as the target resolution before a draw would
    ex->dirty = 0;       // as the draw code after emitting the dynamic state
}

p_set_rt targets(uintptr_t color0)
{
    p_set_rt rt = {};
    rt.n = 1;
    rt.color[0] = (const tex_t *)color0;
    return rt;
}

} // namespace

// The replay record carries the guest state from one submission to the next; an identical
// OP_SET_RT keeps the resolved targets, another one drops them.
TEST(VkExecThreads, StateCarriesOverAndAnIdenticalTargetChangeKeepsTheTargets)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        vk_exec_handlers[OP_DRAW] = look_at_draw;
        p_viewports vp = {};
        vp.n = 1;
        vp.v[0][2] = 1280;
        p_stencil ref = {};
        ref.face = 1;
        ref.ref = 7;
        ref.which = 2;
        OpStream first, second;
        first.add(OP_BEGIN)
            .add(OP_VIEWPORTS, vp)
            .add(OP_STENCIL, ref)
            .add(OP_SET_RT, targets(0x1000))
            .add(OP_DRAW, p_draw{})
            .add(OP_SET_RT, targets(0x1000))
            .add(OP_DRAW, p_draw{})
            .add(OP_SET_RT, targets(0x2000))
            .add(OP_DRAW, p_draw{})
            .add(OP_END);
        second.add(OP_BEGIN).add(OP_DRAW, p_draw{}).add(OP_END);
        uint64_t v1 = submit_one(first), v2 = submit_one(second);
        ASSERT_EQ(draws_seen.size(), 4u);
        EXPECT_EQ(draws_seen[0].rt_resolved, 0);
        EXPECT_EQ(draws_seen[1].rt_resolved, 1) << "the same targets again";
        EXPECT_EQ(draws_seen[2].rt_resolved, 0) << "other targets";
        EXPECT_EQ(draws_seen[0].dirty, (uint32_t)VK_EXEC_DIRTY_ALL);
        EXPECT_EQ(draws_seen[1].dirty, 0u);
        const DrawSeen &next = draws_seen[3];
        EXPECT_EQ(next.vp0_w, 1280.0f) << "viewports stay in force";
        EXPECT_EQ(next.has_vp, 1);
        EXPECT_EQ(next.st_ref_front, 7u);
        EXPECT_EQ(next.has_scissor, 0);
        EXPECT_EQ(next.dirty, (uint32_t)VK_EXEC_DIRTY_ALL) << "a new command buffer";
        EXPECT_EQ(draws_seen[0].fence, v1);
        EXPECT_EQ(next.fence, v2);
        EXPECT_EQ(next.recording_fence, v2);
        EXPECT_EQ(vk_exec_recording_fence(), 0u) << "outside the replay";
        EXPECT_EQ(vk_sync_fence_wait(v2, WAIT_FOREVER), 1);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// Code inside the replay records into the submission's buffer: fills into buffers that go when
// the submission completes, each after the full barrier that inline work begins with.
TEST(VkExecThreads, InlineWorkRecordsIntoTheSubmissionsBuffer)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        int reopen = -1;
        EXPECT_EQ(vk_exec_inline_begin(&reopen), VK_NULL_HANDLE) << "outside the replay";
        EXPECT_EQ(reopen, 0);
        uint64_t recorded = 0, fence = 0;
        uint64_t v = replay_inside([&](VkExec *ex) {
            fence = vk_exec_recording_fence();
            for (int i = 0; i < 2; i++) {
                VkCommandBuffer cb = vk_exec_inline_begin(&reopen);
                EXPECT_EQ(cb, ex->cb);
                EXPECT_EQ(reopen, 0);
                VkBuffer b = vk_exec_inline_buffer(256);
                ASSERT_NE(b, VK_NULL_HANDLE);
                rc_vkCmdFillBuffer(cb, b, 0, 256, 0x5a5a5a5a);
                vk_exec_inline_end(reopen);
            }
            recorded = ex->recorded;
        });
        EXPECT_EQ(fence, v);
        EXPECT_EQ(recorded, 4u) << "two barriers and two fills";
        EXPECT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// With a split after every draw, the op after a draw that follows recorded work begins a new
// part, in which the dynamic state is emitted again.
TEST(VkExecThreads, ANewPartEmitsTheDynamicStateAgain)
{
    ChildResult r = run_on_device({{"ZYQ_SPLIT_DRAWS", "1"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        vk_exec_handlers[OP_DRAW] = look_at_draw;
        OpStream s;
        s.add(OP_BEGIN)
            .add(OP_DRAW, p_draw{})
            .add(OP_DRAW, p_draw{})
            .add(OP_BARRIER, p_barrier{})
            .add(OP_DRAW, p_draw{})
            .add(OP_DRAW, p_draw{})
            .add(OP_END);
        uint64_t v = submit_one(s);
        ASSERT_EQ(draws_seen.size(), 4u);
        EXPECT_EQ(draws_seen[1].dirty, 0u) << "nothing recorded before it: no new part";
        EXPECT_EQ(draws_seen[2].cb, draws_seen[0].cb) << "the part ends after the draw";
        EXPECT_EQ(draws_seen[3].dirty, (uint32_t)VK_EXEC_DIRTY_ALL);
        EXPECT_NE(draws_seen[3].cb, draws_seen[0].cb) << "the barrier went out in the first part";
        EXPECT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}
