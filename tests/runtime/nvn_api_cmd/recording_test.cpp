// Command buffer recording and command copies: the recording buffer and its growth, sealing by
// adoption or by copying, the command-memory budget, the copy index by control memory with
// release, zombies and the free list, the game's memory callbacks, inlining of recorded commands
// and texture pins.
//
// Every case runs in its own process, so the process-wide copy state starts empty in each.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gfx.h"
#include "runtime/hostfn.h"
#include "runtime/nvn_api.h"
#include "runtime/trace.h"
#include "tests/support/async_replay.h"
#include "tests/support/child.h"
#include "tests/support/command_buffer.h"
#include "tests/support/settings.h"

// The names of this file, apart from those of the other test files of its batch.
namespace recording_test
{

// Control memory is only an identity and is never touched, so any address serves.
static const uint64_t CTL = 0x40000000;
static const uint64_t KIB64 = 0x10000;

static uint64_t handle_count(const std::vector<uint64_t> &handles)
{
    uint64_t live = 0;
    for (uint64_t h : handles)
        live += (uint64_t)nvn_handle_live(h);
    return live;
}

// --- recording and sealing ---------------------------------------------------------------------

TEST(NvnCmdRecording, EmptyRecordingIsBeginAndEnd)
{
    CommandBuffer cb;
    EXPECT_EQ(cb.cmd()->magic, NVN_TAG_COMMAND_BUFFER);
    EXPECT_EQ(cb.cmd()->dev, CommandBuffer::DEVICE);
    cb.control(CTL, 4096);
    EXPECT_EQ(nvn_entry(nvnp_nvnCommandBufferIsRecording, guest_addr(cb.cmd())), 0u);
    cb.begin();
    EXPECT_EQ(nvn_entry(nvnp_nvnCommandBufferIsRecording, guest_addr(cb.cmd())), 1u);
    uint64_t h = cb.end();
    EXPECT_EQ(nvn_entry(nvnp_nvnCommandBufferIsRecording, guest_addr(cb.cmd())), 0u);

    const op_hdr want[2] = {{OP_BEGIN, 8}, {OP_END, 8}};
    std::vector<uint8_t> stream = stream_of(h);
    ASSERT_EQ(stream.size(), 16u);
    EXPECT_EQ(memcmp(stream.data(), want, 16), 0);
    EXPECT_EQ(nvn_handle_bytes(h), 16u);
    EXPECT_EQ(nvn_handle_live(h), 1);
    const copy_prefix *c = prefix_of_handle(h);
    EXPECT_EQ(c->magic, COPY_MAGIC);
    EXPECT_EQ(memcmp(&c->magic, "CMDCOPY", 8), 0);
    EXPECT_EQ(c->used_at, 0u);
    EXPECT_EQ(c->deferred, 0u);
    EXPECT_EQ(c->cap, KIB64);
    EXPECT_EQ(nvn_entry(nvnp_nvnCommandBufferGetControlMemoryUsed, guest_addr(cb.cmd())), 64u);
    EXPECT_EQ(nvn_entry(nvnp_nvnCommandBufferGetControlMemoryFree, guest_addr(cb.cmd())),
              4096u - 64);
    EXPECT_EQ(cb.cmd()->hw_used, 0u) << "BEGIN and END charge nothing";
    EXPECT_EQ(cb.cmd()->cmd_used, 16u);
}

TEST(NvnCmdRecording, RecordsComeBackByteForByteAfterTheBufferGrows)
{
    CommandBuffer cb;
    cb.control(CTL, 4096);
    cb.begin();
    std::vector<uint8_t> want = {OP_BEGIN, 0, 0, 0, 8, 0, 0, 0};
    // 5000 records of growing payloads: well beyond the first 64 KiB.
    for (uint32_t i = 0; i < 5000; i++) {
        size_t len = i % 61;
        uint8_t *p = (uint8_t *)nvn_cmd_append(cb.cmd(), OP_DRAW, len);
        for (size_t k = 0; k < len; k++)
            p[k] = (uint8_t)(i + k);
        op_hdr h = {OP_DRAW, op_rec_size(len)};
        const uint8_t *hb = (const uint8_t *)&h;
        want.insert(want.end(), hb, hb + 8);
        for (size_t k = 0; k < h.size - 8; k++)
            want.push_back(k < len ? (uint8_t)(i + k) : 0);
    }
    want.insert(want.end(), {0, 0, 0, 0, 8, 0, 0, 0});
    uint64_t capacity = (uint64_t)(cb.cmd()->end - cb.cmd()->seg);
    EXPECT_GT(capacity, KIB64);
    EXPECT_EQ(capacity & (capacity - 1), 0u) << "the buffer doubles from 64 KiB";
    uint64_t h = cb.end();
    EXPECT_EQ(stream_of(h), want);
    EXPECT_EQ(cb.cmd()->cmd_used, want.size());
    EXPECT_EQ(cb.cmd()->hw_used, want.size() - 16);
}

// Records a payload of bytes 0xFF, then begins a new recording over the same buffer.
static void begin_over_used_memory(CommandBuffer &cb, size_t bytes)
{
    cb.control(CTL, 4096);
    cb.begin();
    memset(nvn_cmd_append(cb.cmd(), OP_UPDATE_UB, bytes), 0xFF, bytes);
    cb.end();
    cb.begin();
}

TEST(NvnCmdRecording, AppendedPayloadsAreZeroedEvenInReusedMemory)
{
    CommandBuffer cb;
    begin_over_used_memory(cb, 200);
    const uint8_t *p = (const uint8_t *)nvn_cmd_append(cb.cmd(), OP_DRAW, 13);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(p[i], 0) << "byte " << i;
    EXPECT_EQ(((const op_hdr *)p)[-1].size, 24u);
}

// A payload the entry writes whole comes back as written, its rounding to whole words zeroed
// over whatever the buffer held before.
TEST(NvnCmdRecording, WholePayloadsKeepTheirBytesAndZeroTheirRounding)
{
    CommandBuffer cb;
    begin_over_used_memory(cb, 400);
    std::vector<uint8_t> want = {OP_BEGIN, 0, 0, 0, 8, 0, 0, 0};
    for (size_t len : {13u, 16u, 1u, 0u, 8u, 23u}) {
        uint8_t *p = (uint8_t *)nvn_cmd_append_unzeroed(cb.cmd(), OP_SCISSOR, len);
        op_hdr h = {OP_SCISSOR, op_rec_size(len)};
        const uint8_t *hb = (const uint8_t *)&h;
        want.insert(want.end(), hb, hb + 8);
        for (size_t k = 0; k < h.size - 8; k++) {
            if (k < len)
                p[k] = (uint8_t)(len + k + 1);
            want.push_back(k < len ? (uint8_t)(len + k + 1) : 0);
        }
    }
    want.insert(want.end(), {0, 0, 0, 0, 8, 0, 0, 0});
    EXPECT_EQ(stream_of(cb.end()), want);
}

// Payloads are zeroed in whole 32-byte stores, which may run into the room every reservation
// keeps past its record but never past the buffer: a record that leaves exactly that room takes
// the buffer as it is, and the stores stay inside it (AddressSanitizer watches the rest).
TEST(NvnCmdRecording, RecordsThatFillTheBufferStayInsideIt)
{
    for (size_t len = 0; len <= 72; len++) {
        for (bool whole : {false, true}) {
            CommandBuffer cb;
            cb.control(CTL, 4096);
            cb.begin();
            cmd_t *cmd = cb.cmd();
            size_t room = (size_t)(cmd->end - cmd->cur), need = op_rec_size(len) + NVN_CMD_SLACK;
            cb.add(OP_DRAW, room - need - 8, 0x77); // a filler that leaves exactly need
            ASSERT_EQ((size_t)(cmd->end - cmd->cur), need);
            uint8_t *seg = cmd->seg;
            uint8_t *p = (uint8_t *)(whole ? nvn_cmd_append_unzeroed(cmd, OP_DRAW, len)
                                           : nvn_cmd_append(cmd, OP_DRAW, len));
            EXPECT_EQ(cmd->seg, seg) << "payload " << len << ": the buffer was not grown";
            if (whole)
                memset(p, 0x11, len);
            for (size_t k = 0; k < op_rec_size(len) - 8; k++)
                ASSERT_EQ(p[k], k < len && whole ? 0x11 : 0) << "payload " << len << " byte " << k;
            cb.end();
        }
    }
}

// Sealing adopts the recording buffer when the stream fills about half of it: twice the stream
// plus 96 at least the capacity.
TEST(NvnCmdRecording, SealAdoptsAHalfFullBufferAndCopiesASmallerStream)
{
    struct Case {
        size_t bytes;
        bool adopted;
    } cases[] = {
        {16, false},
        {32712, false}, // 2 x 32712 + 96 = 65520, below 64 KiB
        {32720, true},  // 65536
        {100000, true}, // grows to 128 KiB, still at least half full
    };
    for (const Case &c : cases) {
        CommandBuffer cb;
        cb.control(CTL, 4096);
        cb.begin();
        if (c.bytes > 16)
            cb.add(OP_UPDATE_UB, c.bytes - 24, 0x33);
        uint8_t *seg = cb.cmd()->seg;
        uint64_t capacity = (uint64_t)(cb.cmd()->end - seg);
        uint64_t h = cb.end();
        EXPECT_EQ(nvn_handle_bytes(h), c.bytes);
        EXPECT_EQ(h == (uint64_t)(uintptr_t)(seg + 48), c.adopted) << c.bytes;
        if (c.adopted) {
            EXPECT_EQ(prefix_of_handle(h)->cap, capacity);
            EXPECT_NE(cb.cmd()->seg, seg) << "the command buffer goes on in a new block";
            EXPECT_EQ(cb.cmd()->cur, cb.cmd()->seg + 48);
            EXPECT_EQ((uint64_t)(cb.cmd()->end - cb.cmd()->seg), capacity);
        } else {
            EXPECT_EQ(cb.cmd()->seg, seg) << "the buffer stays with the command buffer";
            EXPECT_EQ(prefix_of_handle(h)->cap, (c.bytes + 48 + KIB64 - 1) / KIB64 * KIB64);
        }
        std::vector<uint8_t> s = stream_of(h);
        EXPECT_EQ(s.size(), c.bytes);
        for (size_t i = 16; i + 8 < s.size(); i++)
            ASSERT_EQ(s[i], 0x33) << c.bytes << " at " << i;
    }
}

TEST(NvnCmdRecording, AppendsOutsideARecordingAreDroppedAtTheNextBegin)
{
    CommandBuffer cb;
    cb.control(CTL, 4096);
    cb.add(OP_DRAW, 20); // no buffer yet
    cb.record_bytes(16);
    cb.add(OP_DRAW, 20); // after the end
    cb.begin();
    cb.add(OP_BARRIER, 8);
    uint64_t h = cb.end();
    std::vector<uint8_t> s = stream_of(h);
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(((const op_hdr *)s.data())[1].op, OP_BARRIER);
}

TEST(NvnCmdRecording, BeginWhileRecordingLogsAndStartsAgain)
{
    ChildResult r = run_in_child([] {
        CommandBuffer cb;
        cb.control(CTL, 4096);
        cb.begin();
        cb.add(OP_DRAW, 20);
        cb.begin();
        if (nvn_handle_bytes(cb.end()) != 16)
            _exit(3);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("nvn: BeginRecording on command buffer 0x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" while it records"), std::string::npos) << r.err;
}

// A command buffer initialised again in the middle of a recording starts empty; its old
// recording buffer is freed, which the leak checker of the sanitizer build verifies at exit.
TEST(NvnCmdRecording, InitialisingALiveBufferAgainStartsItAfresh)
{
    CommandBuffer cb;
    cb.control(CTL, 4096);
    cb.begin();
    cb.add(OP_DRAW, 20);
    EXPECT_EQ(
        nvn_entry(nvnp_nvnCommandBufferInitialize, guest_addr(cb.cmd()), CommandBuffer::DEVICE),
        1u);
    EXPECT_EQ(cb.cmd()->recording, 0u);
    EXPECT_EQ(cb.cmd()->seg, nullptr);
    cb.control(CTL, 4096);
    EXPECT_EQ(nvn_handle_bytes(cb.record_bytes(16)), 16u);
}

// Writes the message the case expects to standard output, before the call that must end the
// process: the addresses in it are the child's.
static void expect_message(const char *fmt, const void *at)
{
    printf(fmt, at);
    fflush(stdout);
}

TEST(NvnCmdRecording, FatalRecordings)
{
    struct Case {
        const char *what;
        void (*run)(CommandBuffer &cb);
    } cases[] = {
        {"end without begin",
         [](CommandBuffer &cb) {
             expect_message("nvn: EndRecording on command buffer %p, which does not record",
                            cb.cmd());
             cb.end();
         }},
        {"a bad op",
         [](CommandBuffer &cb) {
             cb.begin();
             cb.add(OP_DRAW, 20);
             expect_message("nvn: corrupt recording at %p (op 60 size 16)", cb.cmd()->cur);
             nvn_cmd_append(cb.cmd(), 60, 4);
             cb.end();
         }},
        {"a jump",
         [](CommandBuffer &cb) {
             cb.begin();
             expect_message("nvn: corrupt recording at %p (op 1 size 16)", cb.cmd()->cur);
             nvn_cmd_append(cb.cmd(), OP_JUMP, 8);
             cb.end();
         }},
        {"an early end",
         [](CommandBuffer &cb) {
             cb.begin();
             expect_message("nvn: recording at %p ends at 16 of 56 bytes", cb.cmd()->seg + 48);
             nvn_cmd_append(cb.cmd(), OP_END, 0);
             cb.add(OP_DRAW, 20);
             cb.end();
         }},
    };
    for (const Case &c : cases) {
        ChildResult r = run_in_child([&] {
            CommandBuffer cb;
            cb.control(CTL, 4096);
            c.run(cb);
        });
        EXPECT_EQ(r.status, 70) << c.what << r.err;
        ASSERT_FALSE(r.out.empty()) << c.what;
        EXPECT_NE(r.err.find("FATAL: " + r.out + "\n"), std::string::npos)
            << c.what << ": " << r.out << " / " << r.err;
    }
}

// --- the command-memory budget -----------------------------------------------------------------

TEST(NvnCmdMemory, ChargesAreWhatTheGameSeesAndFreeStopsAtZero)
{
    CommandBuffer cb;
    pool_t pool = {};
    pool.mem = 0x70000000;
    cb.command(&pool, 0x100, 96);
    EXPECT_EQ(cb.cmd()->cmd_base, 0x70000100u);
    EXPECT_EQ(nvn_entry(nvnp_nvnCommandBufferGetCommandMemorySize, guest_addr(cb.cmd())), 96u);
    cb.control(CTL, 4096);
    cb.begin();
    cb.add(OP_DRAW, 20); // 32
    EXPECT_EQ(cb.cmd()->last_rec, 32u);
    nvn_cmd_append(cb.cmd(), OP_DRAW_IDX, 32); // 40, charged 48
    nvn_cmd_charge(cb.cmd(), 48);
    EXPECT_EQ(cb.cmd()->last_rec, 48u);
    EXPECT_EQ(nvn_entry(nvnp_nvnCommandBufferGetCommandMemoryUsed, guest_addr(cb.cmd())), 80u);
    EXPECT_EQ(nvn_entry(nvnp_nvnCommandBufferGetCommandMemoryFree, guest_addr(cb.cmd())), 16u);
    nvn_cmd_append(cb.cmd(), OP_BIND_VBUF, 24); // 32, charged 24
    nvn_cmd_charge(cb.cmd(), 24);
    EXPECT_EQ(cb.cmd()->hw_used, 104u);
    EXPECT_EQ(cb.cmd()->cmd_used, 8u + 32 + 40 + 32);
    EXPECT_EQ(nvn_entry(nvnp_nvnCommandBufferGetCommandMemoryUsed, guest_addr(cb.cmd())), 96u);
    EXPECT_EQ(nvn_entry(nvnp_nvnCommandBufferGetCommandMemoryFree, guest_addr(cb.cmd())), 0u);
    cb.end();

    cb.command(nullptr, 0x2000, 512); // without a pool the offset is the address
    EXPECT_EQ(cb.cmd()->cmd_base, 0x2000u);
    EXPECT_EQ(cb.cmd()->hw_used, 0u);
    EXPECT_EQ(cb.cmd()->cmd_used, 0u);
    EXPECT_EQ(nvn_entry(nvnp_nvnCommandBufferGetCommandMemoryFree, guest_addr(cb.cmd())), 512u);
}

// --- the copy index and release ----------------------------------------------------------------

TEST(NvnCmdCopies, EachRecordingTakesTheNextSlotOfControlMemory)
{
    CommandBuffer cb;
    cb.control(CTL, 192);
    std::vector<uint64_t> h;
    for (int i = 0; i < 5; i++)
        h.push_back(cb.record_bytes(16));
    // Slots CTL, CTL+64, CTL+128; then the control memory is used up and the rest go to CTL.
    EXPECT_EQ(nvn_entry(nvnp_nvnCommandBufferGetControlMemoryUsed, guest_addr(cb.cmd())), 192u);
    EXPECT_EQ(nvn_entry(nvnp_nvnCommandBufferGetControlMemoryFree, guest_addr(cb.cmd())), 0u);
    CommandBuffer other;
    other.control(CTL + 64, 1); // releases only the copy at CTL + 64
    EXPECT_EQ(nvn_handle_live(h[1]), 0);
    EXPECT_EQ(handle_count(h), 4u);
    other.control(CTL + 65, 63); // nothing lies there
    EXPECT_EQ(handle_count(h), 4u);
    other.control(CTL, 1);
    EXPECT_EQ(nvn_handle_live(h[0]) + nvn_handle_live(h[3]) + nvn_handle_live(h[4]), 0);
    EXPECT_EQ(nvn_handle_live(h[2]), 1);
    EXPECT_EQ(nvn_handle_bytes(h[0]), 0u);
}

TEST(NvnCmdCopies, AddingTheSameControlMemoryAgainReleasesTheCopiesMadeSince)
{
    CommandBuffer cb;
    cb.control(CTL, 4096);
    uint64_t first = cb.record_bytes(16);
    cb.control(CTL, 4096);
    EXPECT_EQ(nvn_handle_live(first), 0);
    uint64_t a = cb.record_bytes(16), b = cb.record_bytes(24);
    EXPECT_EQ(nvn_handle_live(a) + nvn_handle_live(b), 2);
    cb.control(CTL, 4096);
    EXPECT_EQ(nvn_handle_live(a) + nvn_handle_live(b), 0);
}

TEST(NvnCmdCopies, ReleaseWalksEveryPageOfTheRange)
{
    CommandBuffer cb;
    cb.control(3 * KIB64 - 64, 4 * KIB64);
    std::vector<uint64_t> h;
    for (int i = 0; i < 3; i++) // pages 2, 3 and 3
        h.push_back(cb.record_bytes(16));
    CommandBuffer other;
    other.control(3 * KIB64 + 64, KIB64); // the third only
    EXPECT_EQ(nvn_handle_live(h[2]), 0);
    EXPECT_EQ(handle_count(h), 2u);
    other.control(2 * KIB64, 2 * KIB64);
    EXPECT_EQ(handle_count(h), 0u);
}

TEST(NvnCmdCopies, ZeroSizedOrWrappingControlMemoryReleasesNothing)
{
    CommandBuffer cb;
    cb.control(CTL, 4096);
    uint64_t h = cb.record_bytes(16);
    CommandBuffer other;
    other.control(CTL, 0);
    other.control(CTL, ~0ull);
    EXPECT_EQ(nvn_handle_live(h), 1);
    EXPECT_EQ(other.cmd()->ctl_size, ~0ull) << "the memory is still taken";
}

TEST(NvnCmdCopies, WithoutControlMemoryCopiesAreNeverReleased)
{
    CommandBuffer cb;
    uint64_t a = cb.record_bytes(16), b = cb.record_bytes(32);
    CommandBuffer other;
    other.control(0, 4 * KIB64);
    EXPECT_EQ(nvn_handle_live(a) + nvn_handle_live(b), 2);
}

TEST(NvnCmdCopies, ReleasedBlocksServeLaterCopies)
{
    CommandBuffer cb;
    cb.control(CTL, 64);
    uint64_t h = cb.record_bytes(16);
    cb.control(CTL, 64);
    EXPECT_EQ(nvn_handle_live(h), 0);
    EXPECT_EQ(cb.record_bytes(40), h) << "the released block came back from the free list";
}

// A released copy that a queued replay may still read waits until that replay has finished.
TEST(NvnCmdCopiesThreads, ZombiesWaitForTheReplayOfTheirLastUse)
{
    ChildResult r = run_with_async_replay([] {
        CommandBuffer cb;
        cb.control(CTL, 64);
        uint64_t h = cb.record_bytes(16);
        uint64_t out;
        nvn_submit_prepare_async(&h, &out, 1); // submission 1, queued and not replayed
        EXPECT_EQ(prefix_of_handle(h)->used_at, 1u);
        cb.control(CTL, 64);
        EXPECT_EQ(nvn_handle_live(h), 0);
        EXPECT_EQ(prefix_of_handle(h)->magic, 0u) << "the zombie is still readable";
        EXPECT_EQ(prefix_of_handle(h)->bytes, 16u);
        uint64_t next = cb.record_bytes(16);
        EXPECT_NE(next, h) << "a zombie's block is not reused";
        cb.control(CTL, 64); // releases next at once; the zombie still waits
        EXPECT_EQ(cb.record_bytes(16), next);

        replay_catch_up();
        cb.control(CTL, 64); // the sweep returns the zombie, then the release returns the copy
        uint64_t a = cb.record_bytes(16), b = cb.record_bytes(16);
        EXPECT_TRUE((a == h && b == next) || (a == next && b == h)) << "both blocks came back";
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
}

// The free list serves a copy with the smallest block from its rounded size up to twice that.
TEST(NvnCmdCopies, FreeListTakesBlocksUpToTwiceTheNeed)
{
    struct Case {
        size_t released_bytes; // stream of the released copy
        uint64_t released_cap;
        bool reused_for_small; // a 16-byte stream needs 64 KiB
    } cases[] = {
        {70000, 2 * KIB64, true},
        {140000, 3 * KIB64, false},
    };
    for (const Case &c : cases) {
        ChildResult r = run_in_child([&] {
            CommandBuffer cb;
            cb.control(CTL, 4096);
            // A large first recording leaves the command buffer with a 512 KiB block, in which
            // the later streams are copied rather than adopted.
            cb.record_bytes(300000);
            EXPECT_EQ((uint64_t)(cb.cmd()->end - cb.cmd()->seg), 8 * KIB64);
            cb.control(CTL + 0x200000, 64);
            uint64_t h = cb.record_bytes(c.released_bytes);
            EXPECT_EQ(prefix_of_handle(h)->cap, c.released_cap);
            cb.control(CTL + 0x200000, 64);
            EXPECT_EQ(nvn_handle_live(h), 0);
            uint64_t small = cb.record_bytes(16);
            EXPECT_EQ(small == h, c.reused_for_small) << c.released_bytes;
            EXPECT_EQ(prefix_of_handle(small)->cap, c.reused_for_small ? c.released_cap : KIB64);
            exit_with_test_result();
        });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

TEST(NvnCmdCopies, WithoutTheCopyCacheEveryCopyIsAFreshExactBlock)
{
    ChildResult r = run_with_settings({{"ZYQ_COPY_CACHE", "off"}}, [] {
        CommandBuffer cb;
        cb.control(CTL, 4096);
        cb.begin();
        cb.add(OP_BARRIER, 4); // a 10-byte op: a 16-byte record in a 32-byte stream
        uint8_t *seg = cb.cmd()->seg;
        uint64_t h = cb.end();
        EXPECT_EQ(prefix_of_handle(h)->cap, KIB64);
        EXPECT_NE(h, (uint64_t)(uintptr_t)(seg + 48));
        uint64_t half = cb.record_bytes(40000); // would be adopted with the cache
        EXPECT_EQ(prefix_of_handle(half)->cap, KIB64);
        EXPECT_EQ(cb.cmd()->seg, seg);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("nvn: ZYQ_COPY_CACHE off"), std::string::npos) << r.err;
}

TEST(NvnCmdCopies, FinalizeKeepsTheCopies)
{
    uint64_t h;
    {
        CommandBuffer cb;
        cb.control(CTL, 4096);
        cb.begin();
        cb.add(OP_DRAW, 20, 7);
        h = cb.end();
    }
    EXPECT_EQ(nvn_handle_bytes(h), 48u);
    EXPECT_EQ(stream_of(h)[8 + 8], 7);
}

TEST(NvnCmdCopies, TheTwenty000thCopyIsTraced)
{
    ChildResult r = run_in_child([] {
        rt_trace |= RT_TRACE_GFX;
        CommandBuffer cb;
        for (int i = 0; i < 20000; i++) {
            cb.control(CTL, 64);
            cb.record_bytes(16);
        }
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("nvn: recording copies: 20000 made, 1 live, 0.0 MiB, submit 0\n"),
              std::string::npos)
        << r.err.substr(0, 2000);
}

} // namespace recording_test
