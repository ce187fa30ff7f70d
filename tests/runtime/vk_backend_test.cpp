// The Vulkan back end on lavapipe with the validation layer on: submissions replayed in order on
// the replay thread (held through the queue lock, which every queue submission takes), fences of
// values still queued, the frame bound and the skipped present, the flight bound, the stop frame,
// the guest-read path, shutdown and restart, and the same op streams giving the same bytes
// replayed synchronously and asynchronously, with the deferred recorder on and off.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "runtime/gfx.h"
#include "runtime/host.h"
#include "runtime/nvn_api.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"
#include "runtime/vk.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_fsr3_internal.h"
#include "runtime/vk_rec.h"
#include "tests/support/async_replay.h"
#include "tests/support/fg_scene.h"
#include "tests/support/gpu_images.h"
#include "tests/support/guest_texture.h"
#include "tests/support/null_gpu.h"
#include "tests/support/op_stream.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

namespace
{

const GfxBackend &be = gfx_vulkan_backend;

// --- an op that fills a buffer -------------------------------------------------------------------

// The op every test stream carries: OP_SIGNAL_EVENT, whose handler fills 64 bytes of the target
// buffer at payload.val with the word payload.value and notes the value in replay order.
struct FillTarget {
    GpuBuffer buf;
    std::mutex m;
    std::vector<uint32_t> order;
    std::deque<OpStream> streams; // alive until replayed
    std::atomic<int> on_caller{0};
    std::thread::id caller;
    VkExecOpFn saved = nullptr;
};
FillTarget *fill;

enum : uint64_t { TARGET_BYTES = 4096, FILL_BYTES = 64 };

void fill_op(VkExec *, uint32_t, const void *payload)
{
    const p_signal_event *p = (const p_signal_event *)payload;
    int reopen = 0;
    VkCommandBuffer cb = vk_exec_inline_begin(&reopen);
    rc_vkCmdFillBuffer(cb, fill->buf.buffer, p->val, FILL_BYTES, p->value);
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    vk_exec_inline_end(reopen);
    std::lock_guard<std::mutex> lock(fill->m);
    fill->order.push_back(p->value);
    fill->on_caller += std::this_thread::get_id() == fill->caller;
}

// Installs the fill op over a fresh buffer of zeros; the device is up.
void fill_begin(FillTarget &t)
{
    fill = &t;
    t.buf = gpu_host_buffer(TARGET_BYTES);
    ASSERT_NE(t.buf.ptr, nullptr);
    memset(t.buf.ptr, 0, TARGET_BYTES);
    t.caller = std::this_thread::get_id();
    t.saved = vk_exec_handlers[OP_SIGNAL_EVENT];
    vk_exec_handlers[OP_SIGNAL_EVENT] = fill_op;
}

void fill_end(FillTarget &t)
{
    vk_exec_handlers[OP_SIGNAL_EVENT] = t.saved;
    gpu_buffer_free(t.buf);
    fill = nullptr;
}

// Submits one stream filling at offset with value through the back end; its fence value.
uint64_t submit_fill(uint64_t offset, uint32_t value)
{
    p_signal_event p = {};
    p.val = offset;
    p.value = value;
    OpStream *s;
    {
        std::lock_guard<std::mutex> lock(fill->m);
        s = &fill->streams.emplace_back();
    }
    s->add(OP_BEGIN).add(OP_SIGNAL_EVENT, p).add(OP_END);
    uint64_t h = s->handle();
    nvn_submit_prepare(nullptr, 0); // numbered as the front end numbers its submissions
    return be.submit(&h, 1);
}

// The bytes the fills leave, computed on the CPU.
struct FillModel {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(TARGET_BYTES);
    void apply(uint64_t offset, uint32_t value)
    {
        for (uint64_t i = 0; i < FILL_BYTES; i += 4)
            memcpy(&bytes[offset + i], &value, 4);
    }
};

// The fills of the comparison: overlapping, so that the bytes show the order they ran in.
void fill_sequence(FillModel &m, int n)
{
    for (int i = 0; i < n; i++) {
        uint64_t offset = (uint64_t)(i * 40 % (TARGET_BYTES - FILL_BYTES)) & ~3ull;
        uint32_t value = 0x01010101u * (uint32_t)(i + 1) ^ 0xA5000000u;
        submit_fill(offset, value);
        m.apply(offset, value);
    }
}

// A texture record without storage: the present finds no image and skips it.
tex_t no_image(void)
{
    tex_t t = {};
    t.magic = NVN_TAG_TEXTURE;
    t.d.format = NVN_FORMAT_RGBA8;
    t.d.width = t.d.height = 16;
    t.serial = 0x5151;
    return t;
}

// Runs fn on a thread of its own and tells whether it has returned.
struct Background {
    std::atomic<int> done{0};
    std::thread thread;
    template <class F>
    explicit Background(F fn)
        : thread([this, fn] {
              fn();
              done = 1;
          })
    {
    }
    ~Background()
    {
        if (thread.joinable())
            thread.join();
    }
    // Still running after a pause long enough for any unblocked call to have returned.
    bool blocked()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return !done;
    }
};

} // namespace

// --- order and fences ----------------------------------------------------------------------------

TEST(VkBackendThreads, SubmissionsReturnAtOnceAndReplayInOrderOnTheReplayThread)
{
    ChildResult r = run_with_async_replay([] {
        FillTarget t;
        fill_begin(t);
        vk_queue_lock(); // the replay cannot submit: nothing completes
        uint64_t first = submit_fill(0, 1);
        std::vector<uint64_t> values = {first};
        for (uint32_t i = 2; i <= 5; i++)
            values.push_back(submit_fill(64 * i, i));
        for (size_t i = 1; i < values.size(); i++)
            EXPECT_EQ(values[i], first + i) << "consecutive values in call order";
        EXPECT_EQ(be.fence_wait(values.back(), 2000000), 0) << "not replayed yet";
        EXPECT_LT(be.fence_done(), first);
        EXPECT_LE(gfx_replayed_submits(), 1u) << "at most the first is walked, none submitted";
        tex_t none = {};
        be.texture_release(&none);                 // no storage: nothing to queue
        be.program_release((const prog_t *)&none); // no queued submission binds it
        vk_queue_unlock();
        EXPECT_EQ(be.fence_wait(values.back(), ~0ull), 1) << "a queued value is waited for";
        EXPECT_EQ(t.order, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
        EXPECT_EQ(t.on_caller.load(), 0) << "replayed on the replay thread";
        for (uint32_t i = 1; i <= 5; i++) {
            uint32_t word;
            memcpy(&word, t.buf.ptr + (i == 1 ? 0 : 64 * i), 4);
            EXPECT_EQ(word, i);
        }
        fill_end(t);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_NE(r.err.find("vk: replay on its own thread, at most one frame behind the game "
                         "(ZYQ_REPLAY_ASYNC=1)"),
              std::string::npos)
        << r.err;
}

TEST(VkBackendThreads, TheSynchronousReplayRunsOnTheSubmittingThread)
{
    ChildResult r = run_on_device({{"ZYQ_REPLAY_ASYNC", "0"}}, [] {
        rt_config_edit()->gpu = "vulkan";
        EXPECT_EQ(gfx_replay_async(), 0);
        FillTarget t;
        fill_begin(t);
        uint64_t v = submit_fill(0, 9);
        EXPECT_EQ(t.on_caller.load(), 1) << "replayed before submit returned";
        EXPECT_EQ(be.fence_wait(v, ~0ull), 1);
        EXPECT_EQ(gfx_replayed_submits(), nvn_submit_count());
        fill_end(t);
        vk_backend_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_NE(r.err.find("vk: replay on the submitting thread (ZYQ_REPLAY_ASYNC=0)"),
              std::string::npos)
        << r.err;
}

// The same op streams give the same bytes replayed on the submitting thread and on the replay
// thread, with the deferred recorder on and off.
TEST(VkBackendThreads, SynchronousAndAsynchronousReplaysLeaveTheSameBytes)
{
    std::vector<std::string> digests;
    for (const char *async : {"0", "1"}) {
        for (const char *recorder : {"0", "1"}) {
            ChildResult r =
                run_on_device({{"ZYQ_REPLAY_ASYNC", async}, {"ZYQ_VK_RECORDER", recorder}}, [] {
                    rt_config_edit()->gpu = "vulkan";
                    gfx_replay_async(); // brings the device up
                    FillTarget t;
                    fill_begin(t);
                    FillModel m;
                    fill_sequence(m, 120);
                    be.finish();
                    std::vector<uint8_t> got(t.buf.ptr, t.buf.ptr + TARGET_BYTES);
                    EXPECT_EQ(first_difference(got, m.bytes), -1);
                    uint64_t sum = 0;
                    for (size_t i = 0; i < got.size(); i++)
                        sum = sum * 1099511628211ull + got[i];
                    printf("digest %s\n", hex(sum).c_str());
                    fill_end(t);
                    vk_backend_shutdown();
                });
            EXPECT_TRUE(ran_clean(r)) << "async " << async << ", recorder " << recorder;
            digests.push_back(r.out);
        }
    }
    for (const std::string &d : digests)
        EXPECT_EQ(d, digests[0]);
}

// --- program releases ---------------------------------------------------------------------------

// A released program that a queued submission may bind is waited for until that submission is
// replayed; one that no queued submission binds is released at once.
TEST(VkBackendThreads, AProgramReleaseWaitsOnlyForQueuedSubmissionsThatBindIt)
{
    for (const char *snapshots : {"0", "1"}) {
        ChildResult r = run_with_async_replay(
            [snapshots] {
                FillTarget t;
                fill_begin(t);
                prog_t p = {};
                vk_queue_lock();
                submit_fill(0, 1);
                submit_fill(64, 2);
                Background release([&] { be.program_release(&p); });
                if (snapshots[0] == '1') {
                    release.thread.join(); // the snapshots list no program for either
                    EXPECT_LT(gfx_replayed_submits(), nvn_submit_count()) << "still queued";
                } else {
                    EXPECT_TRUE(release.blocked()) << "without a snapshot any program may be bound";
                }
                vk_queue_unlock();
                if (release.thread.joinable())
                    release.thread.join();
                be.finish();
                EXPECT_EQ(gfx_replayed_submits(), nvn_submit_count()) << snapshots;
                fill_end(t);
            },
            {{"ZYQ_UBO_SNAPSHOT", snapshots}, {"ZYQ_PROG_COPY", "0"}});
        EXPECT_TRUE(ran_clean(r)) << "snapshots " << snapshots;
    }
}

// --- program copies ------------------------------------------------------------------------------

// A guest program of one vertex stage whose code is four copies of a word; the stage's code
// size lies at byte 1796 of its control section, its stage at byte 1812.
struct GuestProgram {
    std::vector<uint8_t> ctl = std::vector<uint8_t>(2176);
    uint32_t code[4] = {};
    prog_t p = {};
    explicit GuestProgram(uint32_t word)
    {
        uint32_t size = sizeof code;
        memcpy(&ctl[0x704], &size, 4);
        rewrite(word);
        p.magic = NVN_TAG_PROGRAM;
        p.nstage = 1;
        p.sd[0].data = (uint64_t)(uintptr_t)code;
        p.sd[0].control = (uint64_t)(uintptr_t)ctl.data();
        p.serial = 0x5157;
    }
    // The guest reuses the program's memory for other shaders.
    void rewrite(uint32_t word)
    {
        for (uint32_t &w : code)
            __atomic_store_n(&w, word, __ATOMIC_RELAXED);
    }
};

// The first code word of the bound program, read the way the draw code reads it: a copy's from
// its own code, a guest program's from guest memory.
uint32_t bound_word(const prog_t *p)
{
    if (!p)
        return 0;
    const uint32_t *code = p->magic == VK_PROG_COPY_MAGIC
                               ? (const uint32_t *)((const VkProgCopy *)p)->code[0]
                               : (const uint32_t *)(uintptr_t)p->sd[0].data;
    return __atomic_load_n(code, __ATOMIC_RELAXED);
}

// Gates that hold the replay thread inside a submission until the test opens them.
enum : uint32_t { HOLD = 0xF0F0F000u, GATES = 2 };
std::atomic<int> gate_open[GATES];
std::atomic<int> held_at{-1};

// OP_SIGNAL_EVENT in these streams: with value HOLD + g it waits at gate g, otherwise it fills
// 64 bytes at payload.val with the first code word of the program bound at that op.
void code_op(VkExec *ex, uint32_t, const void *payload)
{
    const p_signal_event *p = (const p_signal_event *)payload;
    if (p->value >= HOLD && p->value < HOLD + GATES) {
        held_at = (int)(p->value - HOLD);
        while (!gate_open[p->value - HOLD])
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    int reopen = 0;
    VkCommandBuffer cb = vk_exec_inline_begin(&reopen);
    rc_vkCmdFillBuffer(cb, fill->buf.buffer, p->val, FILL_BYTES, bound_word(ex->prog));
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    vk_exec_inline_end(reopen);
}

// Submits a stream binding prog (when not NULL) and then running the code ops of the values
// (HOLD + g to wait at gate g, else the offset to fill); its NVN submission number.
uint64_t submit_code(const prog_t *prog, std::initializer_list<uint32_t> values)
{
    OpStream *s;
    {
        std::lock_guard<std::mutex> lock(fill->m);
        s = &fill->streams.emplace_back();
    }
    s->add(OP_BEGIN);
    if (prog) {
        p_bind_program b = {};
        b.prog = (uint64_t)(uintptr_t)prog;
        b.stages = 1;
        s->add(OP_BIND_PROGRAM, b);
    }
    for (uint32_t v : values) {
        p_signal_event e = {};
        e.val = v;
        e.value = v;
        s->add(OP_SIGNAL_EVENT, e);
    }
    s->add(OP_END);
    uint64_t h = s->handle();
    nvn_submit_prepare(nullptr, 0);
    be.submit(&h, 1);
    return nvn_submit_count();
}

uint32_t word_at(const FillTarget &t, uint64_t offset)
{
    uint32_t w;
    memcpy(&w, (const uint8_t *)t.buf.ptr + offset, 4);
    return w;
}

// A program released while queued submissions bind it returns once the running submission has
// taken the copy; every later submission replays with the copy made for it (the one with the
// smallest need number not yet replayed), whatever the guest wrote into the program since, and
// the copies are freed once no submission can bind them.
TEST(VkBackendThreads, ReleasedProgramsAreReplayedFromTheCopyMadeForEachSubmission)
{
    ChildResult r = run_with_async_replay(
        [] {
            FillTarget t;
            fill_begin(t);
            vk_exec_handlers[OP_SIGNAL_EVENT] = code_op;
            GuestProgram g(0x11111111);
            submit_code(nullptr, {HOLD + 0});
            submit_code(&g.p, {HOLD + 1, 0});
            uint64_t third = submit_code(&g.p, {64});
            while (held_at != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            {
                // The running submission may bind any program: the release waits until it has
                // taken the copy at its next op.
                Background release([&] { be.program_release(&g.p); });
                EXPECT_TRUE(release.blocked());
                gate_open[0] = 1;
            }
            EXPECT_LT(gfx_replayed_submits(), third) << "returned while still queued";
            EXPECT_NE(vk_prog_resolve(&g.p), &g.p) << "the copy is kept";
            g.rewrite(0x22222222);
            uint64_t fourth = submit_code(&g.p, {128});
            while (held_at != 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            {
                Background release([&] { be.program_release(&g.p); });
                EXPECT_TRUE(release.blocked()) << "the running submission binds it";
                gate_open[1] = 1;
            }
            g.rewrite(0x33333333);
            submit_code(&g.p, {192});
            be.finish();
            EXPECT_EQ(word_at(t, 0), 0x11111111u);
            EXPECT_EQ(word_at(t, 64), 0x11111111u);
            EXPECT_EQ(word_at(t, 128), 0x22222222u);
            EXPECT_EQ(word_at(t, 192), 0x33333333u) << "the live program after the copies";
            EXPECT_GT(gfx_replayed_submits(), fourth);
            EXPECT_EQ(vk_prog_resolve(&g.p), &g.p) << "every copy is freed";
            fill_end(t);
        },
        {{"ZYQ_UBO_SNAPSHOT", "0"}, {"ZYQ_PROG_COPY", "1"}});
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "program_release (copied) 2 calls, 2 waited")) << r.err;
}

// A copy is a private snapshot of the program: its record is marked, its control sections and
// code lie in the copy, and a program whose code is implausibly long is not copied but waited for.
TEST(VkBackendThreads, AProgramCopyHoldsItsOwnControlAndCodeAndTooLongCodeIsWaitedFor)
{
    ChildResult r = run_with_async_replay(
        [] {
            FillTarget t;
            fill_begin(t);
            vk_exec_handlers[OP_SIGNAL_EVENT] = code_op;
            GuestProgram g(0x44444444);
            GuestProgram huge(0x55555555);
            uint32_t too_long = 0x4000001;
            memcpy(&huge.ctl[0x704], &too_long, 4);
            submit_code(nullptr, {HOLD + 0});
            uint64_t second = submit_code(&g.p, {0});
            while (held_at != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            {
                Background release([&] { be.program_release(&g.p); });
                Background waits([&] { be.program_release(&huge.p); });
                EXPECT_TRUE(release.blocked()) << "the held submission may bind it";
                gate_open[0] = 1;
                release.thread.join();
                const VkProgCopy *c = (const VkProgCopy *)vk_prog_resolve(&g.p);
                ASSERT_NE((const prog_t *)c, &g.p);
                EXPECT_EQ(c->p.magic, (uint32_t)VK_PROG_COPY_MAGIC);
                EXPECT_EQ(c->orig, &g.p);
                EXPECT_EQ(c->need, second);
                EXPECT_EQ(c->p.serial, g.p.serial);
                const uint8_t *ctl = (const uint8_t *)(uintptr_t)c->p.sd[0].control;
                EXPECT_EQ(ctl, (const uint8_t *)(c + 1))
                    << "the control section follows the record";
                EXPECT_EQ(memcmp(ctl, g.ctl.data(), g.ctl.size()), 0);
                EXPECT_EQ(c->code[0], ctl + 2176);
                EXPECT_EQ(memcmp(c->code[0], g.code, sizeof g.code), 0);
                waits.thread.join();
                EXPECT_GE(gfx_replayed_submits(), second) << "the uncopied release waited";
            }
            be.finish();
            EXPECT_EQ(word_at(t, 0), 0x44444444u);
            fill_end(t);
        },
        {{"ZYQ_UBO_SNAPSHOT", "0"}});
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "program_release (copied) 1 calls")) << r.err;
    EXPECT_TRUE(has(r.err, " program_release 1 calls, 1 waited")) << r.err;
}

// With ZYQ_WAIT_SITES=1 the replay thread reports its busy time per kind of item every 2 s.
TEST(VkBackendThreads, TheReplayThreadReportsItsBusyTime)
{
    ChildResult r = run_with_async_replay([] {
        setenv("ZYQ_WAIT_SITES", "1", 1); // an environment variable only
        FillTarget t;
        fill_begin(t);
        submit_fill(0, 1);
        be.finish();
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        submit_fill(0, 2);
        be.finish();
        fill_end(t);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk: replay thread busy "), 1u) << r.err;
    EXPECT_NE(r.err.find(" s: submits 2 ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("releases 0 (0%), presents 0 (0%, 0.00 ms each)"), std::string::npos)
        << r.err;
}

// --- presents ------------------------------------------------------------------------------------

TEST(VkBackendThreads, TheFrameBoundHoldsASecondPresentUntilTheFirstIsReplayed)
{
    ChildResult r = run_with_async_replay([] {
        tex_t t = no_image();
        vk_queue_lock();
        be.present(&t, nullptr, 0);
        int crop[4] = {0, 0, 8, 8};
        Background second([&] { be.present(&t, crop, 0); });
        EXPECT_TRUE(second.blocked()) << "the first present is not replayed yet";
        vk_queue_unlock();
        second.thread.join();
        be.finish();
        EXPECT_EQ(gfx_stats().frames, 2u);
        uint64_t top = vk_sync_reserved();
        EXPECT_EQ(be.fence_wait(top, ~0ull), 1) << "skipped presents signal their values";
        gfx_present_wait_blit(2); // both count as copied out
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "skipped: no colour image"), 2u) << r.err;
}

// Pictures with a colour image go to the present thread, which blits each, signals its value and
// shows it; with the present trace bit every flip is logged.
TEST(VkBackendThreads, ThePresentThreadShowsEveryPictureInOrder)
{
    for (const char *async : {"0", "1"}) {
        ChildResult r = run_on_device({{"ZYQ_REPLAY_ASYNC", async}}, [] {
            rt_config_edit()->gpu = "vulkan";
            gfx_replay_async();
            rt_trace |= RT_TRACE_PRESENT;
            pool_t *pool = guest_pool(1 * MiB);
            tex_t t = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 64, 32));
            render(t, 3);
            int crop[4] = {0, 0, 60, 30};
            for (int i = 0; i < 3; i++)
                be.present(&t, i == 1 ? crop : nullptr, kern_now_ns() + 1000000);
            gfx_present_wait_blit(3);
            be.finish();
            EXPECT_EQ(gfx_stats().frames, 3u);
            EXPECT_EQ(be.fence_wait(vk_sync_reserved(), ~0ull), 1);
            be.pool_fini(pool);
            vk_backend_shutdown();
        });
        EXPECT_TRUE(ran_clean(r)) << async;
        for (const char *frame : {"present: frame 1 interval 0.000 ms, game 0.000 ms, waited",
                                  "present: frame 2 interval", "present: frame 3 interval"})
            EXPECT_EQ(count_of(r.err, frame), 1u) << frame << "\n" << r.err;
        EXPECT_EQ(count_of(r.err, "skipped: no colour image"), 0u) << r.err;
    }
}

namespace
{

const uint64_t SPACING = 30000000, FRAMES = 8; // ns between the frames' times

// FRAMES presents of one picture, each with a scene record of its size, SPACING apart.
void present_paced_frames(void)
{
    rt_config_edit()->gpu = "vulkan";
    gfx_window_start();
    if (!vk_fg_own_wanted(vk_ctx()))
        GTEST_SKIP() << "no built-in frame generation on this device";
    rt_trace |= RT_TRACE_PRESENT;
    pool_t *pool = guest_pool(1 * MiB);
    tex_t t = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 64, 32));
    render(t, 3);
    {
        SceneRecord scene(64, 32);
        uint64_t t0 = kern_now_ns() + SPACING;
        for (uint64_t i = 0; i < FRAMES; i++) {
            // The record the upscale of this frame left.
            FR = scene.fr;
            FR.gen = __atomic_load_n(&images_gen, __ATOMIC_ACQUIRE);
            be.present(&t, nullptr, t0 + i * SPACING);
        }
        gfx_present_wait_blit(FRAMES);
        be.finish();
        vk_present_drain();
    }
    be.pool_fini(pool);
    vk_backend_shutdown();
}

// The shortest time between two frames' flips in a present trace, in ms (infinity for none).
double shortest_flip_interval(const std::string &trace)
{
    double shortest = INFINITY;
    const std::string head = "present: frame ";
    for (size_t at = trace.find(head); at != std::string::npos; at = trace.find(head, at + 1)) {
        unsigned long long frame = 0;
        double interval = 0;
        if (sscanf(trace.c_str() + at + head.size(), "%llu interval %lf ms", &frame, &interval) ==
                2 &&
            interval > 0)
            shortest = std::min(shortest, interval);
    }
    return shortest;
}

} // namespace

// With the built-in frame generation each frame after the first is a pair: the present thread
// shows the interpolated picture at the frame's time and the game's half a pair interval later,
// the interval following the spacing of the generated pictures.
TEST(VkBackendThreads, ThePresentThreadPacesEachPairOfPictures)
{
    ChildResult r = run_on_device({{"ZYQ_FRAME_GEN", "1"},
                                   {"ZYQ_FSR3", "1"},
                                   {"ZYQ_VK_PRESENT", "immediate"},
                                   {"ZYQ_WINDOW_SIZE", "256x128"}},
                                  present_paced_frames);
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "present: frame 1 generated"), 0u) << "it made the interpolation";
    // A frame the present drops (a slow machine missing the acquire's second) is a single
    // picture, and so is the one after it.
    int pairs = 0, sampled = 0;
    const std::string tail = " generated, interval ";
    for (size_t at = r.err.find(tail); at != std::string::npos; at = r.err.find(tail, at + 1)) {
        double interval = -1, after = -1;
        ASSERT_EQ(sscanf(r.err.c_str() + at + tail.size(),
                         "%lf ms, the game's picture %lf ms after it", &interval, &after),
                  2)
            << r.err;
        if (pairs++ == 0) {
            EXPECT_EQ(interval, 0.0) << "no generated picture before the first";
        }
        // Only spacings below 100 ms are sampled.
        EXPECT_GE(interval, 0.0) << r.err;
        EXPECT_LT(interval, 100.0) << r.err;
        EXPECT_GE(after, interval / 2 - 0.001) << r.err;
        sampled += interval > 0;
    }
    EXPECT_GE(pairs, 2) << r.err;
    // Where two frames were shown well within 100 ms of each other, their generated pictures
    // were too, and the interval was sampled. A slow build or a loaded machine may show none so
    // close; then there is nothing to sample.
    if (shortest_flip_interval(r.err) < 50.0) {
        EXPECT_GT(sampled, 0) << r.err;
    }
}

// While a frame capture runs, each present ends it or starts the next listed frame's once the
// present thread has taken the picture.
TEST(VkBackendThreads, FrameCapturesFollowThePresents)
{
    for (const char *async : {"0", "1"}) {
        TempDir dir;
        ChildResult r =
            run_on_device({{"ZYQ_REPLAY_ASYNC", async},
                           {"ZYQ_RDOC", "2"},
                           {"ZYQ_RDOC_DLL", test_rdoc_lib()},
                           {"ZYQ_RDOC_DIR", (dir / "caps").c_str()}},
                          [] {
                              rt_config_edit()->gpu = "vulkan";
                              gfx_replay_async();
                              pool_t *pool = guest_pool(1 * MiB);
                              tex_t t = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 32, 32));
                              render(t, 4);
                              for (int i = 0; i < 3; i++)
                                  be.present(&t, nullptr, 0);
                              be.finish();
                              be.pool_fini(pool);
                              vk_backend_shutdown();
                          });
        EXPECT_TRUE(ran_clean(r)) << async;
        size_t start = r.err.find("rdoc: capture of frame 2 started");
        size_t done = r.err.find("rdoc: frame 2 captured");
        ASSERT_NE(start, std::string::npos) << async << "\n" << r.err;
        ASSERT_NE(done, std::string::npos) << r.err;
        EXPECT_LT(start, done);
    }
}

TEST(VkBackendThreads, APresentWithoutAColourImageIsSkippedInBothModes)
{
    for (const char *async : {"0", "1"}) {
        ChildResult r = run_on_device({{"ZYQ_REPLAY_ASYNC", async}}, [] {
            rt_config_edit()->gpu = "vulkan";
            tex_t t = no_image();
            for (int i = 0; i < 10; i++)
                be.present(&t, nullptr, 0);
            be.finish();
            EXPECT_EQ(gfx_stats().frames, 10u);
            EXPECT_EQ(be.fence_wait(vk_sync_reserved(), ~0ull), 1);
            gfx_present_wait_blit(10);
            vk_backend_shutdown();
        });
        EXPECT_TRUE(ran_clean(r)) << async;
        EXPECT_EQ(count_of(r.err, "skipped: no colour image"), 8u) << "logged for the first eight\n"
                                                                   << r.err;
    }
}

// Every 1800 presents the replay queue's waits of the period are logged, then counted afresh.
TEST(VkBackendThreads, TheQueueStatisticsAreLoggedEvery1800Frames)
{
    ChildResult r = run_with_async_replay([] {
        tex_t t = no_image();
        for (int i = 0; i < 3600; i++)
            be.present(&t, nullptr, 0);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk: replay queue at frame 1800: frame bound 1800 calls, "), 1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "vk: replay queue at frame 3600: frame bound 1800 calls, "), 1u)
        << "per period";
    EXPECT_EQ(count_of(r.err, "vk: replay queue over the run to frame 3600: "), 1u);
    EXPECT_EQ(count_of(r.err, "frame bound 3600 calls"), 1u) << "the whole run";
}

TEST(VkBackendThreads, TheStopFrameEndsTheProcessAtTheFirstPresent)
{
    for (const char *async : {"0", "1"}) {
        for (const char *stop : {"1", "2"}) {
            ChildResult r =
                run_on_device({{"ZYQ_REPLAY_ASYNC", async}, {"ZYQ_STOP_FRAME", stop}}, [] {
                    rt_config_edit()->gpu = "vulkan";
                    tex_t t = no_image();
                    be.present(&t, nullptr, 0);
                    be.finish();
                    printf("still running\n");
                    fflush(stdout);
                    be.present(&t, nullptr, 0);
                    be.finish();
                    ADD_FAILURE() << "not ended";
                });
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(count_of(r.err, "gfx: ZYQ_STOP_FRAME reached; exiting"), 1u) << r.err;
            EXPECT_EQ(r.out.find("still running"), std::string::npos)
                << "async " << async << ", stop " << stop;
        }
    }
}

TEST(VkBackend, WaitingForACopyOutReturnsAtOnceWithoutTheVulkanBackEnd)
{
    ChildResult r = run_on_null_gpu([] {
        gfx_backend();
        gfx_present_wait_blit(1000); // the null back end never blits
        EXPECT_EQ(gfx_replay_async(), 0);
        EXPECT_EQ(vk_ctx(), nullptr);
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// --- texture releases ----------------------------------------------------------------------------

// A texture is released only once the submissions queued before the release are replayed; the
// first release tells how the frame bound counts releases.
TEST(VkBackendThreads, ATextureReleaseWaitsForTheSubmissionsBeforeIt)
{
    for (const char *bound : {"1", "0"}) {
        ChildResult r = run_with_async_replay(
            [] {
                pool_t *pool = guest_pool(1 * MiB);
                tex_t t = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 16, 16));
                render(t, 2);
                auto released = [] {
                    VkTexCensus c = {};
                    vk_texture_census(&c);
                    return c.released;
                };
                vk_queue_lock();
                be.submit(nullptr, 0);
                be.texture_release(&t);
                EXPECT_EQ(released(), 0u) << "queued behind the submission";
                vk_queue_unlock();
                be.finish();
                EXPECT_EQ(released(), 1u);
                be.pool_fini(pool);
            },
            {{"ZYQ_FRAME_BOUND", bound}});
        EXPECT_TRUE(ran_clean(r)) << bound;
        const char *told =
            bound[0] == '1' ? "vk: frame bound: one present behind the replay (ZYQ_FRAME_BOUND=1)"
                            : "vk: frame bound: releases count as presents (ZYQ_FRAME_BOUND=0)";
        EXPECT_EQ(count_of(r.err, told), 1u) << r.err;
    }
}

// --- the flight bound ----------------------------------------------------------------------------

namespace
{
// Submits the fills 0 to n - 1 from a thread of its own while the replay is held, so that nothing
// completes: with wait, the thread must still be submitting after a pause; without, it must be
// done while the replay is still held. Then the replay is let go and drained.
void fills_while_held(uint32_t n, bool wait)
{
    vk_queue_lock();
    Background many([n] {
        for (uint32_t i = 0; i < n; i++)
            submit_fill(0, i);
    });
    if (wait)
        EXPECT_TRUE(many.blocked()) << n << " submissions";
    else
        many.thread.join();
    vk_queue_unlock();
    if (many.thread.joinable())
        many.thread.join();
    be.finish();
}
} // namespace

TEST(VkBackendThreads, TheFlightBoundWaitsForTheSeventhOutstandingValue)
{
    ChildResult r = run_with_async_replay([] {
        FillTarget t;
        fill_begin(t);
        fills_while_held(6, false);
        fills_while_held(7, true); // seven values outstanding, none complete
        fill_end(t);
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkBackendThreads, WithoutAFlightBoundSubmitsNeverWait)
{
    ChildResult r = run_with_async_replay(
        [] {
            FillTarget t;
            fill_begin(t);
            fills_while_held(40, false);
            fill_end(t);
        },
        {{"ZYQ_FLIGHT_MAX", "0"}});
    EXPECT_TRUE(ran_clean(r));
}

// With 1024 items queued behind the one being replayed, the next enqueue waits for room.
TEST(VkBackendThreads, AFullQueueHoldsTheNextSubmission)
{
    ChildResult r = run_with_async_replay(
        [] {
            FillTarget t;
            fill_begin(t);
            fills_while_held(1026, true); // one replaying, 1024 queued, one waiting
            uint32_t word;
            memcpy(&word, t.buf.ptr, 4);
            EXPECT_EQ(word, 1025u) << "the last fill ran last";
            fill_end(t);
        },
        {{"ZYQ_FLIGHT_MAX", "0"}});
    EXPECT_TRUE(ran_clean(r));
    // Counted at least once: the queue may fill up again while the replay catches up.
    EXPECT_NE(r.err.find("; queue full "), std::string::npos) << r.err;
}

// --- texel reads ---------------------------------------------------------------------------------

// A texture the GPU never wrote is read from guest memory without waiting for the replay; the
// replay check reads it again after a full drain and finds the same bytes.
TEST(VkBackendThreads, ReadingTexelsNeverWrittenByTheGpuDoesNotWait)
{
    for (const char *check : {"0", "1"}) {
        ChildResult r = run_with_async_replay(
            [check] {
                FillTarget f;
                fill_begin(f);
                pool_t *pool = guest_pool(1 * MiB);
                tex_t t = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 16, 16));
                LevelBox b = level_box(t, 0);
                std::vector<uint8_t> texels = pattern(b.bytes, 9), got(b.bytes);
                storage_put(t, 0, 0, texels);
                int hold = check[0] == '0'; // the check drains the replay: nothing may hold it
                if (hold)
                    vk_queue_lock();
                submit_fill(0, 1);
                be.read_texels(&t, &b.v, &b.r, got.data(), b.row, 0);
                EXPECT_EQ(got, texels);
                if (hold) {
                    EXPECT_EQ(be.fence_done() < vk_sync_reserved(), true) << "still queued";
                    vk_queue_unlock();
                }
                be.finish();
                fill_end(f);
                be.pool_fini(pool);
            },
            {{"ZYQ_REPLAY_CHECK", check}});
        EXPECT_TRUE(ran_clean(r)) << check;
        EXPECT_EQ(count_of(r.err, "vk: ZYQ_REPLAY_CHECK: every ReadTexels is read again after a "
                                  "full replay drain and compared"),
                  check[0] == '1' ? 1u : 0u)
            << r.err;
        EXPECT_EQ(count_of(r.err, "vk: replay check: ReadTexels"), 0u) << r.err;
        if (check[0] == '1') {
            EXPECT_EQ(count_of(r.err, "check (run): 1 reads, 0 differ"), 1u) << r.err;
        }
    }
}

// --- guest reads ---------------------------------------------------------------------------------

TEST(VkBackend, AGuestReadOfMemoryNoTextureRenderedToNeedsNoDevice)
{
    ChildResult r = run_on_device({}, [] {
        be.guest_read(0x100000, 4096);
        be.cpu_synced(5);
        EXPECT_EQ(vk_ctx(), nullptr) << "nothing was stale: the device stays down";
    });
    EXPECT_TRUE(ran_clean(r));
}

// A guest read over a texture that a queued submission renders waits for that submission, then
// finds the rendered texels in guest memory.
TEST(VkBackendThreads, AGuestReadWaitsForTheQueuedRenderAndWritesItBack)
{
    ChildResult r = run_with_async_replay([] {
        pool_t *pool = guest_pool(1 * MiB);
        tex_t t = guest_tex(pool, 256 * KiB, tex_desc(NVN_FORMAT_RGBA8, 64, 64));
        std::vector<uint8_t> texels = render(t, 7); // uploads: before the queue lock is held
        vk_queue_lock();
        uint64_t v = be.submit(nullptr, 0);
        gpu_written_at(t, v);
        EXPECT_EQ(vk_texture_cpu_stale(t.mem, storage_bytes(t)), 1);
        Background read([&] { be.guest_read(t.mem, storage_bytes(t)); });
        EXPECT_TRUE(read.blocked()) << "the render's submission is still queued";
        vk_queue_unlock();
        read.thread.join();
        EXPECT_GE(be.fence_done(), v);
        EXPECT_EQ(vk_texture_cpu_stale(t.mem, storage_bytes(t)), 0);
        EXPECT_EQ(storage_level(t, 0), texels);
        be.finish();
        be.pool_fini(pool);
    });
    EXPECT_TRUE(ran_clean(r));
}

// After a fence wait the small textures that the waited-for work rendered reach guest memory.
TEST(VkBackendThreads, TheSmallWriteBackFollowsAFenceWait)
{
    ChildResult r = run_with_async_replay([] {
        pool_t *pool = guest_pool(1 * MiB);
        tex_t t = guest_tex(pool, 64 * KiB, tex_desc(NVN_FORMAT_RGBA8, 32, 32));
        std::vector<uint8_t> texels = render(t, 5);
        uint64_t v = be.submit(nullptr, 0);
        gpu_written_at(t, v);
        EXPECT_EQ(be.fence_wait(v, ~0ull), 1);
        be.cpu_synced(v - 1);
        EXPECT_EQ(vk_texture_small_dirty(), 1) << "synced short of the render";
        be.cpu_synced(v);
        EXPECT_EQ(vk_texture_small_dirty(), 0);
        EXPECT_EQ(storage_level(t, 0), texels);
        be.pool_fini(pool);
    });
    EXPECT_TRUE(ran_clean(r));
}

// --- shutdown and restart ------------------------------------------------------------------------

TEST(VkBackendThreads, AfterAShutdownTheBackEndStartsAgainAndTheTimelineGoesOn)
{
    ChildResult r = run_with_async_replay([] {
        uint64_t last = 0;
        for (int round = 0; round < 3; round++) {
            FillTarget t;
            fill_begin(t);
            FillModel m;
            fill_sequence(m, 20);
            uint64_t v = submit_fill(128, 0x77);
            m.apply(128, 0x77);
            EXPECT_GT(v, last) << round;
            last = v;
            EXPECT_EQ(be.fence_wait(v, ~0ull), 1);
            be.finish();
            std::vector<uint8_t> got(t.buf.ptr, t.buf.ptr + TARGET_BYTES);
            EXPECT_EQ(first_difference(got, m.bytes), -1) << round;
            fill_end(t);
            vk_backend_shutdown();
            EXPECT_EQ(vk_ctx(), nullptr) << "the device went down";
            be.finish(); // the next operation brings it up again
            EXPECT_NE(vk_ctx(), nullptr);
        }
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_NE(r.err.find("vk: replay queue over the run to frame 0:"), std::string::npos)
        << "the whole-run line at the first shutdown\n"
        << r.err;
    EXPECT_EQ(count_of(r.err, "vk: replay queue over the run to"), 1u) << "once\n" << r.err;
}
