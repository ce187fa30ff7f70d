// Submission preparation: handles are checked and stamped, deferred bindings are read again from
// the game's arrays (through jumps and calls up to a depth of 16), and with the asynchronous
// replay a copy that a queued replay still reads is cloned rather than rewritten, which the
// concurrent case checks with a replay thread that lags behind the submissions.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gfx.h"
#include "runtime/nvn_api.h"
#include "runtime/trace.h"
#include "runtime/vk_exec.h"
#include "tests/support/async_replay.h"
#include "tests/support/child.h"
#include "tests/support/command_buffer.h"
#include "tests/support/guest_arena.h"
#include "tests/support/null_gpu.h"
#include "tests/support/op_stream.h"

static const uint64_t CTL = 0x40000000;

// A deferred (or, with src 0, immediate) bind of n handles.
static p_bind_handles bind_of(int stage, int first, int n, const uint64_t *src, uint64_t handle0)
{
    p_bind_handles p;
    memset(&p, 0, sizeof p);
    p.stage = stage;
    p.first = first;
    p.n = n;
    p.src = guest_addr(src);
    for (int i = 0; i < n && i < 32; i++)
        p.h[i] = handle0 + (uint64_t)i;
    return p;
}

static size_t bind_bytes(const p_bind_handles &p)
{
    return 24 + 8 * (size_t)(p.n > 0 ? p.n : 0);
}

static p_bind_handles *append_bind(CommandBuffer &cb, uint32_t op, const p_bind_handles &p)
{
    size_t len = bind_bytes(p);
    void *payload = nvn_cmd_append(cb.cmd(), op, len);
    memcpy(payload, &p, len < sizeof p ? len : sizeof p);
    return (p_bind_handles *)payload;
}

// The payload of the index-th record of the op in a stream (following no jumps).
static p_bind_handles *bind_in(uint64_t handle, uint32_t op, int index = 0)
{
    for (uint8_t *rec = (uint8_t *)(uintptr_t)handle;; rec += ((op_hdr *)rec)->size) {
        op_hdr *h = (op_hdr *)rec;
        if (h->op == OP_END)
            return nullptr;
        if (h->op == op && index-- == 0)
            return (p_bind_handles *)(h + 1);
    }
}

static void expect_line(const char *fmt, uint64_t value)
{
    printf(fmt, (unsigned long long)value);
    fflush(stdout);
}

static void expect_fatal_as_announced(const ChildResult &r, const char *what)
{
    EXPECT_EQ(r.status, 70) << what << r.err;
    ASSERT_FALSE(r.out.empty()) << what;
    EXPECT_NE(r.err.find("FATAL: " + r.out + "\n"), std::string::npos) << what << ": " << r.err;
}

// --- stamps, counts and handle checks ----------------------------------------------------------

TEST(NvnSubmit, EachPreparationCountsAndStampsItsHandles)
{
    CommandBuffer cb;
    cb.control(CTL, 4096);
    uint64_t h[2] = {cb.record_bytes(16), cb.record_bytes(40)};
    EXPECT_EQ(nvn_submit_count(), 0u);
    nvn_submit_prepare(h, 2);
    EXPECT_EQ(nvn_submit_count(), 1u);
    EXPECT_EQ(prefix_of_handle(h[0])->used_at, 1u);
    EXPECT_EQ(prefix_of_handle(h[1])->used_at, 1u);
    nvn_submit_prepare(nullptr, 0);
    uint64_t out[1];
    nvn_submit_prepare_async(h + 1, out, 1);
    EXPECT_EQ(nvn_submit_count(), 3u);
    EXPECT_EQ(out[0], h[1]);
    EXPECT_EQ(prefix_of_handle(h[0])->used_at, 1u);
    EXPECT_EQ(prefix_of_handle(h[1])->used_at, 3u);
    EXPECT_EQ(prefix_of_handle(h[1])->made_at, 0u);
    uint64_t later = cb.record_bytes(16);
    EXPECT_EQ(prefix_of_handle(later)->made_at, 3u);
}

TEST(NvnSubmit, AHandleThatIsNotLiveEndsTheProcess)
{
    for (int async = 0; async < 2; async++) {
        for (int released = 0; released < 2; released++) {
            ChildResult r = run_in_child([&] {
                CommandBuffer cb;
                cb.control(CTL, 4096);
                uint64_t h[2] = {cb.record_bytes(16), 0x7700};
                if (released) {
                    h[1] = cb.record_bytes(16);
                    cb.control(CTL + 64, 1);
                }
                expect_line("nvn: QueueSubmitCommands: command handle %#llx is not a live "
                            "recording (released or never recorded)",
                            h[1]);
                uint64_t out[2];
                if (async)
                    nvn_submit_prepare_async(h, out, 2);
                else
                    nvn_submit_prepare(h, 2);
            });
            expect_fatal_as_announced(r, async ? "async" : "sync");
        }
    }
}

// A copy released while its synchronous submission is being replayed waits as a zombie until the
// replay has ended, even though the back end counts that submission as replayed already.
TEST(NvnSubmit, ACopyReleasedDuringItsSynchronousReplayWaitsForItsEnd)
{
    CommandBuffer cb;
    cb.control(CTL, 64);
    uint64_t h = cb.record_bytes(40, 0x11);
    std::vector<uint8_t> before = stream_of(h);
    uint64_t s = nvn_submit_prepare(&h, 1);
    EXPECT_EQ(s, nvn_submit_count());
    cb.control(CTL, 64); // another game thread reuses the control memory meanwhile
    EXPECT_EQ(nvn_handle_live(h), 0);
    uint64_t during = cb.record_bytes(40, 0x22);
    EXPECT_NE(during, h) << "the block of a copy being replayed is not handed out";
    EXPECT_EQ(stream_of(h), before);
    nvn_submit_replayed(s);
    cb.control(CTL, 64); // the sweep returns the zombie, the release returns during
    uint64_t a = cb.record_bytes(40), b = cb.record_bytes(40);
    EXPECT_TRUE((a == h && b == during) || (a == during && b == h)) << "both blocks came back";
}

// --- deferred bindings -------------------------------------------------------------------------

TEST(NvnSubmitDeferred, SubmissionReadsTheGameArraysAgain)
{
    uint64_t tex[4] = {0x11, 0x12, 0x13, 0x14}, samp[2] = {0x21, 0x22}, img[1] = {0x31};
    CommandBuffer cb;
    cb.control(CTL, 4096);
    cb.begin();
    append_bind(cb, OP_BIND_TEX, bind_of(0, 0, 2, nullptr, 0x900)); // immediate
    cb.add(OP_DRAW, 20);
    append_bind(cb, OP_BIND_TEX, bind_of(1, 2, 4, tex, 0x11));
    append_bind(cb, OP_BIND_SAMP, bind_of(4, 0, 2, samp, 0x21));
    append_bind(cb, OP_BIND_IMG, bind_of(5, 7, 1, img, 0x31));
    uint64_t h = cb.end();
    uint64_t bytes = nvn_handle_bytes(h);
    std::vector<uint8_t> before = stream_of(h);

    nvn_submit_prepare(&h, 1);
    EXPECT_EQ(stream_of(h), before) << "nothing changed yet";
    EXPECT_EQ(prefix_of_handle(h)->deferred, 2u);

    tex[1] = 0x99;
    samp[0] = 0x88;
    img[0] = 0x77;
    nvn_submit_prepare(&h, 1);
    const p_bind_handles *t = bind_in(h, OP_BIND_TEX, 1);
    EXPECT_EQ(memcmp(t->h, tex, sizeof tex), 0);
    EXPECT_EQ(bind_in(h, OP_BIND_SAMP)->h[0], 0x88u);
    EXPECT_EQ(bind_in(h, OP_BIND_IMG)->h[0], 0x77u);
    EXPECT_EQ(bind_in(h, OP_BIND_TEX, 0)->h[0], 0x900u) << "an immediate bind stays";
    EXPECT_EQ(nvn_handle_bytes(h), bytes);
}

TEST(NvnSubmitDeferred, ACopyWithoutDeferredBindsIsScannedOnce)
{
    uint64_t tex[33] = {};
    struct Case {
        const char *what;
        p_bind_handles bind;
    } cases[] = {
        {"immediate", bind_of(0, 0, 3, nullptr, 1)},
        {"no handles", bind_of(0, 0, 0, tex, 1)},
        {"too many handles", bind_of(0, 0, 33, tex, 1)},
    };
    for (const Case &c : cases) {
        CommandBuffer cb;
        cb.control(CTL, 4096);
        cb.begin();
        p_bind_handles *rec = append_bind(cb, OP_BIND_TEX, c.bind);
        (void)rec;
        uint64_t h = cb.end();
        nvn_submit_prepare(&h, 1);
        EXPECT_EQ(prefix_of_handle(h)->deferred, 1u) << c.what;
        // Never read again: a record broken now would end the process if it were.
        ((op_hdr *)bind_in(h, OP_BIND_TEX))[-1].size = 12;
        nvn_submit_prepare(&h, 1);
        uint64_t out;
        nvn_submit_prepare_async(&h, &out, 1);
        EXPECT_EQ(out, h) << c.what;
    }
}

TEST(NvnSubmitDeferred, TheFirstChangesAreTraced)
{
    ChildResult r = run_in_child([] {
        rt_trace |= RT_TRACE_GFX;
        uint64_t tex[1] = {0x11};
        CommandBuffer cb;
        cb.control(CTL, 4096);
        cb.begin();
        append_bind(cb, OP_BIND_TEX, bind_of(1, 2, 1, tex, 0x11));
        uint64_t h = cb.end();
        for (uint64_t i = 1; i <= 9; i++) {
            tex[0] = 0x20 + i;
            nvn_submit_prepare(&h, 1);
        }
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("nvn: deferred bind read new handles at submit: stage 1 slot 2, 0x11 at "
                         "record -> 0x21\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("slot 2, 0x25 at record -> 0x26\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("-> 0x27"), std::string::npos) << "six lines at most: " << r.err;
}

// A live copy whose one 16-byte record is turned into a JUMP or CALL to hand-made streams, as
// only a reader of foreign streams would meet them.
struct Nested {
    CommandBuffer cb;
    uint64_t handle;
    p_jump *link;

    Nested()
    {
        cb.control(CTL, 4096);
        cb.begin();
        link = (p_jump *)nvn_cmd_append(cb.cmd(), OP_BARRIER, 8);
        handle = cb.end();
        link = (p_jump *)((uint8_t *)(uintptr_t)handle + 8 + 8);
    }
    void point(uint32_t op, const OpStream &to)
    {
        ((op_hdr *)link)[-1].op = op;
        link->target = to.handle();
    }
};

// Streams 1..depth, each calling the next, the last holding a deferred bind of tex.
static std::vector<OpStream> call_chain(int depth, const uint64_t *tex)
{
    std::vector<OpStream> chain((size_t)depth);
    for (int i = depth - 1; i >= 0; i--) {
        chain[i].add(OP_BEGIN);
        if (i == depth - 1) {
            p_bind_handles b = bind_of(0, 0, 1, tex, 0x1);
            chain[i].add_bytes(OP_BIND_TEX, &b, bind_bytes(b));
        } else {
            chain[i].add(OP_CALL, p_jump{chain[i + 1].handle()});
        }
        chain[i].add(OP_END);
    }
    return chain;
}

TEST(NvnSubmitDeferred, JumpsAndCallsAreFollowedToADepthOf16)
{
    uint64_t tex[1] = {0x55};
    for (uint32_t op : {OP_JUMP, OP_CALL}) {
        Nested n;
        std::vector<OpStream> chain = call_chain(16, tex);
        if (op == OP_JUMP)
            n.point(OP_JUMP, chain[15]); // the jump lands on a stream's OP_BEGIN
        else
            n.point(OP_CALL, chain[0]);
        nvn_submit_prepare(&n.handle, 1);
        EXPECT_EQ(bind_in(chain[15].handle(), OP_BIND_TEX)->h[0], 0x55u) << op;
        EXPECT_EQ(prefix_of_handle(n.handle)->deferred, 2u) << op;
    }
}

TEST(NvnSubmitDeferred, FatalStreams)
{
    struct Case {
        const char *what;
        void (*run)(Nested &n);
    } cases[] = {
        {"call depth 17",
         [](Nested &n) {
             static uint64_t tex[1] = {1};
             static std::vector<OpStream> chain = call_chain(17, tex);
             n.point(OP_CALL, chain[0]);
             printf("nvn: deferred bind resolution: call depth over 16");
             fflush(stdout);
             nvn_submit_prepare(&n.handle, 1);
         }},
        {"a record of 12 bytes",
         [](Nested &n) {
             op_hdr *h = (op_hdr *)(n.link) - 1;
             h->size = 12;
             printf("nvn: corrupt recording at %p while resolving deferred binds (op 28 size 12)",
                    (void *)h);
             fflush(stdout);
             nvn_submit_prepare(&n.handle, 1);
         }},
        {"op 50",
         [](Nested &n) {
             op_hdr *h = (op_hdr *)(n.link) - 1;
             h->op = 50;
             printf("nvn: corrupt recording at %p while resolving deferred binds (op 50 size 16)",
                    (void *)h);
             fflush(stdout);
             uint64_t out;
             nvn_submit_prepare_async(&n.handle, &out, 1);
         }},
    };
    for (const Case &c : cases) {
        ChildResult r = run_in_child([&] {
            Nested n;
            c.run(n);
        });
        expect_fatal_as_announced(r, c.what);
    }
}

// --- asynchronous preparation ------------------------------------------------------------------

// A copy with one deferred texture bind of tex[0] and one without any.
struct TwoCopies {
    uint64_t tex[1] = {0x100};
    CommandBuffer cb;
    uint64_t deferred, plain;

    TwoCopies()
    {
        cb.control(CTL, 4096);
        cb.begin();
        cb.add(OP_DRAW, 20, 1);
        append_bind(cb, OP_BIND_TEX, bind_of(0, 0, 1, tex, 0x100));
        deferred = cb.end();
        plain = cb.record_bytes(48, 3);
    }
};

TEST(NvnSubmitAsyncThreads, CopiesThatAQueuedReplayReadsAreClonedOnlyWhenTheyChange)
{
    ChildResult r = run_with_async_replay([] {
        TwoCopies c;
        uint64_t in[3] = {c.deferred, c.deferred, c.plain}, out[3];
        nvn_submit_prepare_async(in, out, 3); // submission 1: nothing queued reads them yet
        EXPECT_EQ(std::vector<uint64_t>(out, out + 3), std::vector<uint64_t>(in, in + 3))
            << "the same handle twice in one submission is used in place both times";

        c.tex[0] = 0x200;
        nvn_submit_prepare_async(in, out, 3); // submission 2, while 1 is still queued
        EXPECT_NE(out[0], c.deferred);
        EXPECT_NE(out[1], c.deferred) << "not in place: the copy's own stamp is still 1";
        EXPECT_NE(out[0], out[1]) << "one clone per use";
        EXPECT_EQ(out[2], c.plain) << "nothing in it ever changes";
        for (int i = 0; i < 2; i++) {
            const copy_prefix *k = prefix_of_handle(out[i]);
            EXPECT_EQ(k->magic, 0u);
            EXPECT_EQ(k->used_at, 2u);
            EXPECT_EQ(k->bytes, prefix_of_handle(c.deferred)->bytes);
            EXPECT_EQ(k->cap, 0x10000u);
            EXPECT_EQ(k->deferred, 2u);
            EXPECT_EQ(bind_in(out[i], OP_BIND_TEX)->h[0], 0x200u) << "the clone has the new handle";
            EXPECT_EQ(nvn_handle_live(out[i]), 0);
        }
        EXPECT_EQ(bind_in(c.deferred, OP_BIND_TEX)->h[0], 0x100u)
            << "the queued replay's copy stays";
        EXPECT_EQ(prefix_of_handle(c.deferred)->used_at, 1u);

        // Once submission 2 is replayed, the next preparation's sweep returns both clones and the
        // copy is used in place again.
        replay_catch_up();
        uint64_t clones[2] = {out[0], out[1]};
        c.tex[0] = 0x300;
        nvn_submit_prepare_async(in, out, 1);
        EXPECT_EQ(out[0], c.deferred);
        EXPECT_EQ(bind_in(c.deferred, OP_BIND_TEX)->h[0], 0x300u);
        uint64_t a = c.cb.record_bytes(16), b = c.cb.record_bytes(16);
        EXPECT_TRUE((a == clones[0] && b == clones[1]) || (a == clones[1] && b == clones[0]))
            << "the clones' blocks came back";
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
}

TEST(NvnSubmitAsync, WithTheSynchronousReplayNothingIsCloned)
{
    TwoCopies c;
    for (uint64_t i = 0; i < 5; i++) {
        c.tex[0] = 0x100 + i;
        uint64_t out[2];
        nvn_submit_prepare_async(&c.deferred, out, 1);
        nvn_submit_prepare_async(&c.deferred, out + 1, 1);
        EXPECT_EQ(out[0], c.deferred);
        EXPECT_EQ(out[1], c.deferred);
        EXPECT_EQ(bind_in(c.deferred, OP_BIND_TEX)->h[0], 0x100 + i);
    }
    uint64_t h = c.deferred;
    c.cb.control(CTL, 4096);
    EXPECT_EQ(c.cb.record_bytes(16), h) << "a released copy goes back at once";
}

TEST(NvnSubmitAsync, EveryThe7200thSubmissionIsLogged)
{
    for (int async = 0; async < 2; async++) {
        ChildResult r = run_in_child([&] {
            for (int i = 0; i < 14400; i++) {
                uint64_t out;
                if (async)
                    nvn_submit_prepare_async(nullptr, &out, 0);
                else
                    nvn_submit_prepare(nullptr, 0);
            }
        });
        EXPECT_EQ(r.status, 0) << r.err;
        const char *at_7200 = "nvn: asynchronous replay at submit 7200: 0 recording clones so "
                              "far, 0 copies waiting for the replay\n";
        const char *at_14400 = "nvn: asynchronous replay at submit 14400: 0 recording clones so "
                               "far, 0 copies waiting for the replay\n";
        EXPECT_EQ(r.err.find(at_7200) != std::string::npos, async == 1) << r.err;
        EXPECT_EQ(r.err.find(at_14400) != std::string::npos, async == 1) << r.err;
    }
}

// The game thread rewrites its handle array before every submission and now and then records its
// copy anew over the same control memory; the replay thread reads each submitted stream twice
// with a pause between and finds the handles of its own submission both times, never those of
// a later one. Released copies it may still read stay allocated until it has finished them.
// The reading is done inside the real asynchronous replay, as the handler of the bind op.
namespace
{
struct ReplayReads {
    std::mutex m;
    std::deque<uint64_t> want; // the first handle each queued submission must find
    std::atomic<int> wrong{0}, read{0};
};
ReplayReads *replay_reads;
} // namespace

TEST(NvnSubmitAsyncThreads, AConcurrentReplayNeverSeesItsHandlesRewritten)
{
    ChildResult r = run_with_async_replay([] {
        enum { SUBMITS = 3000, HANDLES = 8, RERECORD_EVERY = 97 };
        ReplayReads reads;
        replay_reads = &reads;
        VkExecOpFn saved[3] = {vk_exec_handlers[OP_BIND_TEX], vk_exec_handlers[OP_DRAW],
                               vk_exec_handlers[OP_UPDATE_UB]};
        vk_exec_handlers[OP_DRAW] = [](VkExec *, uint32_t, const void *) {};
        vk_exec_handlers[OP_UPDATE_UB] = [](VkExec *, uint32_t, const void *) {};
        vk_exec_handlers[OP_BIND_TEX] = [](VkExec *, uint32_t, const void *payload) {
            ReplayReads &rr = *replay_reads;
            uint64_t want;
            {
                std::lock_guard<std::mutex> lock(rr.m);
                want = rr.want.front();
                rr.want.pop_front();
            }
            const p_bind_handles *b = (const p_bind_handles *)payload;
            for (int pass = 0; pass < 2; pass++) {
                for (int i = 0; i < HANDLES; i++)
                    rr.wrong += __atomic_load_n(&b->h[i], __ATOMIC_RELAXED) != want + i;
                rr.read++;
                std::this_thread::yield();
            }
        };

        uint64_t tex[HANDLES];
        CommandBuffer cb;
        uint64_t copy = 0, plain = 0;
        int cloned = 0;
        auto record = [&] {
            cb.control(CTL, 4096); // releases the previous copies, which may still be queued
            cb.begin();
            cb.add(OP_DRAW, 20);
            append_bind(cb, OP_BIND_TEX, bind_of(0, 0, HANDLES, tex, tex[0]));
            copy = cb.end();
            plain = cb.record_bytes(48);
        };
        for (int i = 0; i < HANDLES; i++)
            tex[i] = (uint64_t)i;
        record();
        for (uint64_t n = 1; n <= SUBMITS; n++) {
            if (n % RERECORD_EVERY == 0)
                record();
            for (int i = 0; i < HANDLES; i++)
                tex[i] = (n << 8) + (uint64_t)i;
            uint64_t in[2] = {copy, plain}, out[2];
            {
                std::lock_guard<std::mutex> lock(reads.m);
                reads.want.push_back(n << 8);
            }
            // The submit lock of the queue: preparation and hand-over in the order of the numbers.
            nvn_submit_prepare_async(in, out, 2);
            cloned += out[0] != copy;
            EXPECT_EQ(stream_of(out[1]).size(), 48u);
            gfx_vulkan_backend.submit(out, 2);
        }
        gfx_vulkan_backend.finish();
        EXPECT_EQ(reads.read.load(), 2 * SUBMITS);
        EXPECT_EQ(reads.wrong.load(), 0);
        EXPECT_GT(cloned, 0) << "the replay never lagged: nothing was tested";
        vk_exec_handlers[OP_BIND_TEX] = saved[0];
        vk_exec_handlers[OP_DRAW] = saved[1];
        vk_exec_handlers[OP_UPDATE_UB] = saved[2];
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
}

// --- the road to a back end --------------------------------------------------------------------

// A recording prepared for submission and replayed by the null back end writes guest memory,
// including a uniform update recorded in a copy that CallCommands inlined.
TEST(NvnSubmitNull, APreparedRecordingChangesGuestMemory)
{
    ChildResult r = run_in_child([] {
        const uint64_t storage = GUEST_ARENA, size = 0x10000;
        GuestArena arena(storage, size);
        NVNmemoryPool object = {};
        NVNmemoryPoolBuilder b = {};
        nvn_entry(nvnp_nvnMemoryPoolBuilderSetDefaults, guest_addr(&b));
        nvn_entry(nvnp_nvnMemoryPoolBuilderSetStorage, guest_addr(&b), storage, size);
        nvn_entry(nvnp_nvnMemoryPoolBuilderSetFlags, guest_addr(&b),
                  4); // CPU-cached: the pool is the storage
        use_null_gpu();
        ASSERT_EQ(nvn_entry(nvnp_nvnMemoryPoolInitialize, guest_addr(&object), guest_addr(&b)), 1u);

        CommandBuffer cb;
        cb.control(CTL, 4096);
        cb.begin();
        p_update_ub *u = (p_update_ub *)nvn_cmd_append(cb.cmd(), OP_UPDATE_UB, 16 + 5);
        u->dst = storage + 0x100;
        u->size = 5;
        memcpy(u->data, "hello", 5);
        uint64_t inner = cb.end();

        cb.begin();
        p_clear_buf *fill = (p_clear_buf *)nvn_cmd_append(cb.cmd(), OP_CLEAR_BUF, sizeof *fill);
        fill->addr = storage;
        fill->size = 16;
        fill->value = 0xA1B2C3D4;
        nvn_entry(nvnp_nvnCommandBufferCallCommands, guest_addr(cb.cmd()), 1, guest_addr(&inner));
        uint64_t outer = cb.end();

        nvn_submit_prepare(&outer, 1);
        EXPECT_EQ(gfx_null_backend.submit(&outer, 1), 1u);
        const uint32_t *words = (const uint32_t *)(uintptr_t)storage;
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(words[i], 0xA1B2C3D4u) << i;
        EXPECT_EQ(words[4], 0u);
        EXPECT_EQ(memcmp((const void *)(uintptr_t)(storage + 0x100), "hello", 6), 0);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}
