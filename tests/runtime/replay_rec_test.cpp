// The replay-capture recorder on the null back end and on lavapipe (validation on): a capture
// started by ZYQ_RECORD_FROM, recorded from a test stream and read back record for record by the
// capture reader; command blocks reached by calls and jumps (a block two handles reach written
// once); a truncated capture read up to its last whole record; foreign and future-version files
// refused naming the file; the exit road stopping a running capture; where the keys, the arm file
// and the menu start and stop captures; the guest memory notes and the submit trace; a write
// failure; the pictures a capture writes; calls from many threads while a capture runs.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/replay_log.h"
#include "runtime/gfx.h"
#include "runtime/nvn.h"
#include "runtime/rec_menu.h"
#include "runtime/replay.h"
#include "runtime/tex.h"
#include "tests/support/capture_backend.h"
#include "tests/support/null_gpu.h"
#include "tests/support/op_stream.h"
#include "tests/support/png_pixels.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tex_desc.h"
#include "tests/support/text.h"
#include "tests/support/vk_memory.h"
#include "tests/support/vk_texture.h"
#include "tests/support/vulkan_device.h"

namespace
{

// One record as the reader handed it out, with its payload copied so that tests can look at fields
// by byte offset.
struct Rec {
    uint32_t kind;
    std::vector<uint8_t> payload;
    // Reads a T at a byte offset through memcpy, since payload offsets need not suit T's
    // alignment. Nothing checks the range: off + sizeof(T) must lie within the payload, which is
    // why tests compare payload sizes or kinds first.
    template <typename T>
    T at(size_t off) const
    {
        T v;
        memcpy(&v, payload.data() + off, sizeof v);
        return v;
    }
};

struct Capture {
    RecHeader header;
    std::vector<Rec> recs;
    int truncated;
};

// Reads a capture whole; path may be the capture's folder or a log file itself. Payloads are
// copied out of the reader's buffer, so the result stays usable after replay_log_close. The
// truncated flag is taken after the loop, when the reader has gone as far as it can.
Capture read_capture(const std::string &path)
{
    Capture c = {};
    ReplayLog log;
    char err[1200];
    EXPECT_EQ(replay_log_open(&log, path.c_str(), err, sizeof err), 1) << err;
    c.header = log.header;
    RecRecord r;
    const uint8_t *p;
    while (replay_log_next(&log, &r, &p))
        c.recs.push_back({r.kind, std::vector<uint8_t>(p, p + r.size)});
    c.truncated = log.truncated;
    replay_log_close(&log);
    return c;
}

// The kinds in order, leaving out guest memory (commits and deltas) and texture snapshots.
std::vector<uint32_t> call_kinds(const Capture &c)
{
    std::vector<uint32_t> k;
    for (const Rec &r : c.recs)
        if (r.kind != RR_COMMIT && r.kind != RR_DELTA && r.kind != RR_IMAGE)
            k.push_back(r.kind);
    return k;
}

// Finds the first delta that covers a guest address. A delta's payload begins with its base
// address and its length, and the end is exclusive: base 0x2000 with length 0x1000 covers 0x2fff
// but not 0x3000. The pointer leads into c.recs, so c must outlive it unchanged.
const Rec *find_delta(const Capture &c, uint64_t page)
{
    for (const Rec &r : c.recs)
        if (r.kind == RR_DELTA && r.at<uint64_t>(0) <= page &&
            page < r.at<uint64_t>(0) + r.at<uint64_t>(8))
            return &r;
    return nullptr;
}

// A heap of 1 MiB, or 256 pages of 4096 bytes. The texture begins at page 16, clear of pages 2, 3
// and 5, which expect_capture looks at one by one.
enum : uint64_t { HEAP = 1 << 20, TEX_OFF = 64 << 10 };

// The test stream: state before the capture, present 1 (after which the capture starts), then
// a written page, a submission whose root calls one block and jumps to another, an empty
// submission, the sync and finish calls and present 2, which ends the one-frame capture. With
// loop set a second submission's two handles reach the same tail.
void record_stream(const std::string &root, bool loop)
{
    const GfxBackend *b = backend_capturing_to(root, {{"ZYQ_RECORD_FROM", "2"}});
    ASSERT_STREQ(b->name, "record");
    uint64_t h = guest_heap(HEAP);
    // The heap starts zeroed, and page 2 gets a single byte before the capture begins. Page 2 must
    // therefore turn up in the preamble, while page 5, which nothing writes, must not.
    memset(guest(h), 0, HEAP);
    guest(h + 2 * 4096)[5] = 0xAB;
    pool_t *pool = new pool_t(pool_at(h, HEAP, NVN_POOL_CPU_UNCACHED));
    ASSERT_EQ(b->pool_init(pool), 1);
    tex_t t = tex_at(h + TEX_OFF, tex_desc(NVN_FORMAT_RGBA8, 16, 16), pool);
    t.off = TEX_OFF;
    memset(guest(h + TEX_OFF), 0x5C, 16 * 16 * 4); // the same picture in every layout
    b->texture_register(3, &t, nullptr);
    samp_par s = {};
    s.lod_max = 4;
    b->sampler_register(5, &s);
    // The extra slot is registered on the null back end only. It must not add a texture record or
    // raise the "1 texture slots" count in the log.
    if (rec_unwrap(b) == &gfx_null_backend) // forwarded, never journaled
        b->texture_register(0x100000, &t, nullptr);
    b->present(&t, nullptr, 1);

    // Page 3 is written after present 1, so it belongs to the captured frame and not to the
    // preamble.
    guest(h + 3 * 4096)[9] = 0x5A;
    b->guest_written(h + 3 * 4096, 4096);
    // Static streams keep their ops between calls. This function is meant to run once in a
    // process: a second run would append to them, and the block sizes that expect_capture checks
    // would no longer hold.
    static OpStream callee, tail, root_s;
    callee.add(OP_BEGIN).add(OP_END);
    tail.add(OP_END);
    root_s.add(OP_BEGIN)
        .add(OP_CALL, p_jump{callee.handle()})
        .add(OP_JUMP, p_jump{tail.handle()})
        .add(OP_END); // the null back end steps over jumps; the block ends at the jump

    // The value submit returns is handed to cpu_synced below, after the other submissions.
    uint64_t handle = root_s.handle();
    uint64_t v = b->submit(&handle, 1);
    if (loop) {
        // A second handle that jumps to the tail the first one already reached.
        static OpStream other;
        other.add(OP_BEGIN).add(OP_JUMP, p_jump{tail.handle()}).add(OP_END);
        // Walking both handles reaches callee, tail, root and other, which makes four command
        // records. The tail is reached by two jumps but written once.
        uint64_t both[2] = {handle, other.handle()};
        b->submit(both, 2);
    }
    b->submit(nullptr, 0);
    b->cpu_synced(v);
    b->finish();
    // The crop and the 77 are distinct values that expect_capture finds again at fixed offsets in
    // the present record.
    int crop[4] = {1, 2, 8, 9};
    b->present(&t, crop, 77);
    b->submit(&handle, 1); // after the capture: not recorded
    b->finish();
}

// Checks the capture that record_stream left under root. The loop argument must be the one given
// to record_stream, and vulkan tells which back end ran, since that decides the picture's bytes.
void expect_capture(const std::string &root, bool loop, bool vulkan)
{
    std::string dir = root + "/frame-2";
    Capture c = read_capture(dir);
    EXPECT_EQ(memcmp(c.header.magic, "ZYQREC01", 8), 0);
    // The version and sizes are written as literals and not taken from REC_VERSION or sizeof, so a
    // change of the file format fails here until the numbers are changed too.
    EXPECT_EQ(c.header.version, 7u);
    EXPECT_EQ(c.header.sz_tex, 128u);
    EXPECT_EQ(c.header.sz_samp, 44u);
    EXPECT_EQ(c.truncated, 0);
    // State set before the capture comes first, as if it had just been registered. Then follow the
    // written page, the three blocks of the first submission (callee, tail, root) and the
    // submission itself.
    std::vector<uint32_t> want = {RR_NVN_STATE, RR_POOL_INIT, RR_TEX_REG, RR_SAMP_REG, RR_GUEST,
                                  RR_CMD,       RR_CMD,       RR_CMD,     RR_SUBMIT};
    if (loop) // the second submission writes every block again, the shared tail once
        want.insert(want.end(), {RR_CMD, RR_CMD, RR_CMD, RR_CMD, RR_SUBMIT});
    // The list ends with present 2, so the submit and finish that record_stream makes after it
    // must have left no record.
    want.insert(want.end(), {RR_SUBMIT, RR_CPU_SYNCED, RR_FINISH, RR_PRESENT});
    EXPECT_EQ(call_kinds(c), want);

    // The heap's address was local to record_stream, so it is taken from the header, and the page
    // offsets are added to it.
    uint64_t heap = c.header.heap_base;
    const Rec *pre = find_delta(c, heap + 2 * 4096);
    ASSERT_NE(pre, nullptr) << "the non-zero page of the preamble";
    // Both the base and the length of a delta are whole pages, though only one byte of page 2 was
    // set.
    EXPECT_EQ(pre->at<uint64_t>(0) % 4096, 0u);
    EXPECT_EQ(pre->at<uint64_t>(8) % 4096, 0u);
    EXPECT_EQ(find_delta(c, heap + 5 * 4096), nullptr) << "zero pages are left out";
    if (vulkan) {
        EXPECT_NE(find_delta(c, heap + 3 * 4096), nullptr) << "the page written in the frame";
    }

    // These pointers lead into c.recs, which is not changed from here on. For the texture and the
    // present the last one seen is kept; the list of kinds above allows one of each.
    std::vector<const Rec *> cmds, submits;
    const Rec *tex = nullptr, *present = nullptr;
    for (const Rec &r : c.recs) {
        if (r.kind == RR_CMD)
            cmds.push_back(&r);
        if (r.kind == RR_SUBMIT)
            submits.push_back(&r);
        if (r.kind == RR_TEX_REG)
            tex = &r;
        if (r.kind == RR_PRESENT)
            present = &r;
    }
    // Guards the indexes 0 to 2 used below.
    ASSERT_GE(cmds.size(), 3u);
    // Reached blocks come first: the callee (two records), the tail (one), then the root.
    EXPECT_EQ(cmds[0]->at<uint64_t>(8), 16u);
    EXPECT_EQ(cmds[1]->at<uint64_t>(8), 8u);
    // BEGIN takes 8 bytes, and CALL and JUMP take 16 each: 40 in all. The END after the jump is
    // not counted, because the block ends at the jump.
    EXPECT_EQ(cmds[2]->at<uint64_t>(8), 8u + 16 + 16);
    // A command record is a 16-byte head, with the block's address at 0 and its length at 8,
    // followed by the block's bytes.
    EXPECT_EQ(cmds[2]->payload.size(), 16u + 40);
    // With loop there are the one-handle, the two-handle and the empty submission; without it the
    // two-handle one is missing.
    ASSERT_EQ(submits.size(), loop ? 3u : 2u);
    // Eight bytes come before the handles and each handle takes eight more, so one handle gives 16
    // and none gives 8. The handle at offset 8 equals the address in the root's command record,
    // which is how a submission finds its block.
    EXPECT_EQ(submits[0]->payload.size(), 16u);
    EXPECT_EQ(submits[0]->at<uint64_t>(8), cmds[2]->at<uint64_t>(0));
    EXPECT_EQ(submits.back()->payload.size(), 8u) << "a submission without handles";

    ASSERT_NE(tex, nullptr);
    // The slot is at 0, the 128 bytes of the texture begin at 8 and 16 bytes more begin at 136.
    // The texture was registered with a null last argument, and the field at 4 and those 16 bytes
    // are zero.
    EXPECT_EQ(tex->payload.size(), 8u + 128 + 16);
    EXPECT_EQ(tex->at<int32_t>(0), 3);
    EXPECT_EQ(tex->at<uint32_t>(4), 0u);
    EXPECT_EQ(std::vector<uint8_t>(tex->payload.begin() + 136, tex->payload.end()),
              std::vector<uint8_t>(16, 0));

    ASSERT_NE(present, nullptr);
    // The texture fills bytes 0 to 127. The field at 128 is 1 when a crop was passed, the four
    // crop values begin at 136, the third argument of present is at 152, the present's number at
    // 160 and the picture's hash at 168. Offset 136 + 12 is thus the fourth crop value, 9.
    ASSERT_EQ(present->payload.size(), 176u);
    EXPECT_EQ(present->at<uint32_t>(128), 1u);
    EXPECT_EQ(present->at<int32_t>(136 + 12), 9);
    EXPECT_EQ(present->at<uint64_t>(152), 77u);
    EXPECT_EQ(present->at<uint64_t>(160), 2u);
    // The null back end's textures read as zeros.
    std::vector<uint8_t> px(16 * 16 * 4, vulkan ? 0x5C : 0);
    EXPECT_EQ(present->at<uint64_t>(168), rec_picture_hash(px.data(), px.size()));

    std::string info = read_text(dir + "/info.txt");
    char hash[64];
    // The hash is padded to 16 hex digits, so the line compared with info.txt has a fixed width
    // even when the hash has leading zeros.
    snprintf(hash, sizeof hash, "first picture hash: %016llx\n",
             (unsigned long long)rec_picture_hash(px.data(), px.size()));
    for (std::string line :
         {std::string("kind: frame\n"), std::string("first frame: 2\n"),
          std::string("picture: 16x16, NVN format 0x25\n"), std::string(hash),
          std::string("record version: 7\n"), "replay: zyq.exe --replay " + dir + "\n"})
        EXPECT_TRUE(has(info, line)) << line << info;
}

} // namespace

TEST(ReplayRec, ACaptureOnTheNullBackEndReadsBackRecordForRecord)
{
    TempDir d;
    std::string err = on_null_gpu([&] { record_stream(d.path(), true); });
    EXPECT_EQ(count_of(err, "rec: frame capture into " + d.path() + "/frame-2"), 1u) << err;
    EXPECT_EQ(count_of(err, "rec: recording stopped: its frames are recorded"), 1u) << err;
    // The counts cover the state set before present 1. One texture slot, although two were
    // registered, shows that slot 0x100000 was left out.
    EXPECT_TRUE(has(err, "rec: armed at present 1: 1 pools (0 maps), 1 texture slots, 1 samplers"))
        << err;
    expect_capture(d.path(), true, false);
}

TEST(ReplayRecThreads, ACaptureOnLavapipeReadsBackRecordForRecord)
{
    TempDir d;
    // Runs the same stream on the Vulkan back end. The gpu setting has to be changed before
    // record_stream asks for the back end, and the loop variant is left to the null back end's
    // test.
    ChildResult r = run_on_device({{"ZYQ_REPLAY_ASYNC", "1"}}, [&] {
        rt_config_edit()->gpu = "vulkan";
        record_stream(d.path(), false);
    });
    ASSERT_TRUE(ran_clean(r));
    expect_capture(d.path(), false, true);
}

TEST(ReplayRec, TheExitRoadWritesOutARunningCapture)
{
    TempDir d;
    // Present 1 starts a clip of five frames, and the window closes before any of them is
    // presented. The finish is the last call made, so it must be the last record if the exit road
    // wrote out what was pending.
    ChildResult r = run_on_null_gpu([&] {
        const GfxBackend *b =
            backend_capturing_to(d.path(), {{"ZYQ_RECORD_FROM", "2"}, {"ZYQ_RECORD_FRAMES", "5"}});
        tex_t t = {};
        b->present(&t, nullptr, 0);
        b->finish();
        gfx_window_closed(); // ends the process without exit handlers
    });
    EXPECT_EQ(count_of(r.err, "rec: recording stopped: the game ended"), 1u) << r.err;
    Capture c = read_capture(d.path() + "/clip-2");
    EXPECT_EQ(call_kinds(c).back(), RR_FINISH);
}

// --- starting and stopping ---------------------------------------------------------------------

// The folders a run of presents leaves under the root, with the number of presents in each.
std::string captures_of(const std::string &root)
{
    // Gives for example "frame-3:1 clip-5:3 ": frames before clips, each by rising number and with
    // a space after it. Only numbers 1 to 12 are looked for, so a test must keep its presents
    // within that range. The log is probed with fopen first, because read_capture reports a
    // failure for a log that cannot be opened.
    std::string found;
    for (const char *kind : {"frame", "clip"})
        for (int n = 1; n <= 12; n++) {
            std::string dir = root + "/" + kind + "-" + std::to_string(n);
            FILE *f = fopen((dir + "/log.bin").c_str(), "rb");
            if (!f)
                continue;
            fclose(f);
            size_t presents = 0;
            for (const Rec &r : read_capture(dir).recs)
                presents += r.kind == RR_PRESENT;
            found +=
                std::string(kind) + "-" + std::to_string(n) + ":" + std::to_string(presents) + " ";
        }
    return found;
}

TEST(ReplayRec, ASecondWrapKeepsTheFirstBackEnd)
{
    // Wrapping again hands back the recorder and does not replace the back end it forwards to.
    // Unwrapping something other than the recorder returns it as it is.
    on_null_gpu([] {
        const GfxBackend *b = gfx_backend();
        EXPECT_EQ(b, &rec_be);
        EXPECT_EQ(rec_wrap(&gfx_vulkan_backend), &rec_be);
        EXPECT_EQ(rec_unwrap(b), &gfx_null_backend);
        EXPECT_EQ(rec_unwrap(&gfx_vulkan_backend), &gfx_vulkan_backend) << "not the recorder";
    });
}

TEST(ReplayRec, TheKeysChooseWhereACaptureStartsAndHowLongItRuns)
{
    // A capture from frame N starts after present N - 1, so 1 and 0 give nothing here. One frame,
    // also the length when the key is unset, makes a "frame" folder, and more make a "clip" one.
    // The last case needs presents 7 and 8, which is why the loop below makes eight.
    struct Case {
        const char *from, *frames;
        std::string captures;
    } cases[] = {
        {"5", nullptr, "frame-5:1 "}, {"1", nullptr, ""},      {"0", "3", ""},
        {"2", "1", "frame-2:1 "},     {"3", "4", "clip-3:4 "}, {"7", "2", "clip-7:2 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + (c.frames ? c.frames : "-"));
        TempDir d;
        on_null_gpu([&] {
            const GfxBackend *b = backend_capturing_to(
                d.path(), {{"ZYQ_RECORD_FROM", c.from}, {"ZYQ_RECORD_FRAMES", c.frames}});
            tex_t t = {};
            for (int n = 0; n < 8; n++)
                b->present(&t, nullptr, 0);
        });
        EXPECT_EQ(captures_of(d.path()), c.captures);
    }
}

TEST(ReplayRec, TheArmFileAndTheMenuStartAndStopCaptures)
{
    TempDir d;
    std::string arm = d / "arm";
    std::string err = on_null_gpu([&] {
        // The trailing numbers count the presents. The arm file and menu requests are acted on
        // during a present, and a capture begins with the one after it, so the order of requests
        // and presents here decides the folder names checked at the end.
        const GfxBackend *b =
            backend_capturing_to(d.path(), {{"ZYQ_RECORD_ARM_FILE", arm.c_str()}});
        tex_t t = {};
        b->present(&t, nullptr, 0); // 1
        // The file is empty: that it exists is enough to arm a capture.
        write_text(arm, "");
        b->present(&t, nullptr, 0); // 2: finds the file; the frame capture is present 3
        EXPECT_FALSE(std::ifstream(arm).good()) << "the arm file is deleted";
        EXPECT_EQ(rec_menu_state(), REC_MENU_FRAME);
        b->present(&t, nullptr, 0); // 3
        EXPECT_EQ(rec_menu_state(), 0);
        rec_menu_request(REC_MENU_CLIP);
        b->present(&t, nullptr, 0); // 4: the clip starts with present 5
        EXPECT_EQ(rec_menu_state(), REC_MENU_CLIP);
        // Had this request been kept, another frame folder would appear in the list below.
        rec_menu_request(REC_MENU_FRAME); // ignored while the clip runs
        b->present(&t, nullptr, 0);       // 5
        b->present(&t, nullptr, 0);       // 6
        // The stop takes effect once present 7 is recorded, so the clip holds presents 5, 6 and 7.
        rec_menu_request(REC_MENU_STOP);
        b->present(&t, nullptr, 0); // 7, recorded, then the stop
        EXPECT_EQ(rec_menu_state(), 0);
        // This one must not log a second stop; the count of the F1 menu line below stays at 1.
        rec_menu_request(REC_MENU_STOP); // nothing to stop
        b->present(&t, nullptr, 0);
        char folder[1024];
        EXPECT_EQ(rec_menu_folder(folder, sizeof folder), 1);
        EXPECT_EQ(std::string(folder), d.path());
        // A buffer of size 0 has no room even for the terminator, so the call returns 0.
        EXPECT_EQ(rec_menu_folder(folder, 0), 0);
    });
    EXPECT_EQ(captures_of(d.path()), "frame-3:1 clip-5:3 ");
    EXPECT_EQ(count_of(err, "rec: " + arm + " found: capturing from the next frame"), 1u) << err;
    EXPECT_EQ(count_of(err, "rec: recording stopped: stopped from the F1 menu"), 1u) << err;
}

TEST(ReplayRec, GuestMemoryNotesAndTheSubmitTrace)
{
    TempDir d;
    std::string err = on_null_gpu([&] {
        const GfxBackend *b =
            backend_capturing_to(d.path(), {{"ZYQ_RECORD_FROM", "2"}, {"ZYQ_REC_TRACE", "1"}});
        uint64_t h = guest_heap(HEAP);
        memset(guest(h), 0, HEAP);
        tex_t t = {};
        // If this were recorded, it would show up below as a commit at offset 0.
        rec_note_commit(h, 4096); // not recording: nothing
        b->present(&t, nullptr, 0);
        rec_note_commit(h + 8192, 4096);
        rec_note_commit(h, 0);
        rec_note_decommit(h + 8192, 4096);
        static OpStream s;
        s.add(OP_BEGIN).add(OP_END);
        uint64_t handle = s.handle();
        b->submit(&handle, 1);
        b->present(&t, nullptr, 0);
        printf("handle %#llx\n", (unsigned long long)handle);
    });
    Capture c = read_capture(d.path() + "/frame-2");
    std::vector<std::vector<uint64_t>> notes;
    // Only notes of exactly one page are compared, which keeps commits of other lengths, such as
    // one for the whole heap, out of the list. Addresses are made relative to the heap so that
    // they can be compared with constants.
    for (const Rec &r : c.recs)
        if ((r.kind == RR_COMMIT || r.kind == RR_DECOMMIT) && r.at<uint64_t>(8) == 4096)
            notes.push_back({r.kind, r.at<uint64_t>(0) - c.header.heap_base});
    EXPECT_EQ(notes, (std::vector<std::vector<uint64_t>>{{RR_COMMIT, 8192}, {RR_DECOMMIT, 8192}}));
    EXPECT_EQ(count_of(err, "rec: submit 0 handle 0x"), 1u) << err;
    // The trace prints the stream's two ops, BEGIN and END, as 64-bit words; the upper half of
    // both is 8, the size of the op in bytes.
    EXPECT_TRUE(has(err, ": 0000000800000002 0000000800000000 ")) << err;
}

TEST(ReplayRec, AWriteFailureEndsTheCaptureAtTheLastByteThatReachedTheFile)
{
    TempDir d;
    // The limit lies well below the 1 MiB heap, so the file fills up while the preamble is being
    // written.
    const rlim_t limit = 300000;
    std::string err = on_null_gpu([&] {
        const GfxBackend *b =
            backend_capturing_to(d.path(), {{"ZYQ_RECORD_FROM", "2"}, {"ZYQ_RECORD_FRAMES", "3"}});
        uint64_t h = guest_heap(HEAP);
        // The pattern leaves no page all zero. Zero pages are left out of the preamble, which
        // could then fit under the limit.
        for (uint64_t i = 0; i < HEAP; i++)
            guest(h)[i] = (uint8_t)(i * 13 + 1); // a preamble of 1 MiB and more
        // By default SIGXFSZ ends the process. With the signal ignored, a write past the limit
        // fails with an error instead, and the recorder gets to handle it.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit r = {limit, limit};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &r), 0);
        tex_t t = {};
        b->present(&t, nullptr, 0);
        EXPECT_EQ(rec_menu_state(), 0) << "the capture stopped at once";
        // These calls come after the failure and must add nothing: the loop at the end accepts
        // only commit and delta records.
        b->finish();
        b->present(&t, nullptr, 0);
        b->present(&t, nullptr, 0);
    });
    EXPECT_EQ(count_of(err, "rec: cannot write the record (kind 1, "), 1u) << err;
    EXPECT_TRUE(has(err, "the capture is incomplete and stops here")) << err;
    // The size is the heap's 1048576 bytes plus 32: a 16-byte record head and the delta's own base
    // and length. The position is where the file stopped growing, the limit itself, although the
    // record began earlier.
    EXPECT_TRUE(has(err, "(kind 1, 1048608 bytes at 300000)")) << err;
    EXPECT_EQ(read_text(d.path() + "/clip-2/log.bin").size(), (size_t)limit);
    Capture c = read_capture(d.path() + "/clip-2");
    // The file ends inside the big delta, so the reader reports truncation and returns just the
    // whole records before it.
    EXPECT_EQ(c.truncated, 1);
    ASSERT_FALSE(c.recs.empty());
    EXPECT_EQ(c.recs[0].kind, RR_COMMIT);
    for (const Rec &r : c.recs)
        EXPECT_TRUE(r.kind == RR_COMMIT || r.kind == RR_DELTA) << "nothing after the failure";
}

// --- pictures ------------------------------------------------------------------------------------

TEST(ReplayRecPicture, OnlyFourFormatsOfTheWholeSizeMakeAPicture)
{
    TempDir d;
    const uint8_t texel[4] = {10, 20, 30, 40};
    std::vector<uint8_t> px;
    // Six texels of four bytes make the 24 bytes of a 3x2 picture. The case with 20 bytes is one
    // texel short and must be refused although its format is accepted.
    for (int i = 0; i < 6; i++)
        px.insert(px.end(), texel, texel + 4);
    struct Case {
        int format;
        size_t bytes;
        bool picture, swapped;
    } cases[] = {
        {NVN_FORMAT_RGBA8, 24, true, false},  {NVN_FORMAT_RGBA8_SRGB, 24, true, false},
        {NVN_FORMAT_BGRA8, 24, true, true},   {NVN_FORMAT_BGRA8_SRGB, 24, true, true},
        {NVN_FORMAT_RGBX8, 24, false, false}, {NVN_FORMAT_R8, 24, false, false},
        {NVN_FORMAT_RGBA8, 20, false, false}, {NVN_FORMAT_DEPTH24_STENCIL8, 24, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        tex_t t = {};
        t.d.format = c.format;
        t.d.width = 3;
        t.d.height = 2;
        // The byte count is part of the name because RGBA8 appears twice. Without it the refused
        // 20-byte case would find the file of the accepted 24-byte one.
        std::string path = d / ("p" + std::to_string(c.format) + "-" + std::to_string(c.bytes));
        EXPECT_EQ(rec_save_picture(path.c_str(), &t, px.data(), c.bytes), c.picture ? 1 : 0);
        uint32_t w = 0, h = 0;
        std::vector<uint32_t> png = png_pixels(path, &w, &h);
        if (!c.picture) {
            EXPECT_TRUE(png.empty()) << "no file";
            continue;
        }
        ASSERT_EQ(w, 3u);
        ASSERT_EQ(h, 2u);
        // In the BGRA formats byte 0 is blue, so red and blue change places. The texel 10, 20, 30,
        // 40 gives 0x281e140a for RGBA and 0x280a141e for BGRA, with red in the low byte.
        uint32_t r = c.swapped ? texel[2] : texel[0], b = c.swapped ? texel[0] : texel[2];
        EXPECT_EQ(png,
                  std::vector<uint32_t>(6, r | texel[1] << 8 | b << 16 | (uint32_t)texel[3] << 24));
    }
}

TEST(ReplayRecPicture, AFirstPresentWithoutAPictureStillHasItsInfoAndHash)
{
    TempDir d;
    on_null_gpu([&] {
        const GfxBackend *b = backend_capturing_to(d.path(), {{"ZYQ_RECORD_FROM", "2"}});
        tex_t t = {};
        b->present(&t, nullptr, 0);
        // Present 1 only starts the capture; present 2, the first one recorded, shows an 8x4 R8
        // texture, a format that makes no picture.
        t.d = tex_desc(NVN_FORMAT_R8, 8, 4);
        b->present(&t, nullptr, 0);
    });
    std::string dir = d.path() + "/frame-2";
    // R8 has one byte per texel, so the hash covers 32 bytes, which the null back end reads as
    // zeros.
    std::vector<uint8_t> zeros(8 * 4, 0);
    char hash[64];
    snprintf(hash, sizeof hash, "first picture hash: %016llx\n",
             (unsigned long long)rec_picture_hash(zeros.data(), zeros.size()));
    std::string info = read_text(dir + "/info.txt");
    EXPECT_TRUE(has(info, "picture: 8x4, NVN format 0x1\n")) << info;
    EXPECT_TRUE(has(info, hash)) << info;
    uint32_t w, h;
    EXPECT_TRUE(png_pixels(dir + "/live-000001.png", &w, &h).empty()) << "no picture";
    Capture c = read_capture(dir);
    ASSERT_EQ(call_kinds(c).back(), RR_PRESENT);
    // Offset 168 is the hash field of a present record, as in expect_capture. It must agree with
    // the hash in info.txt even though no picture was saved.
    EXPECT_EQ(c.recs.back().at<uint64_t>(168), rec_picture_hash(zeros.data(), zeros.size()));
}

// --- threads
// ---------------------------------------------------------------------------------------

// Back-end calls from four threads while the presenting thread starts a clip and it stops: the
// calls run under the shared lock while idle and one at a time while recording, so the capture
// holds whole records only, the clip's three presents among them.
TEST(ReplayRecThreads, CallsFromManyThreadsWhileACaptureStartsAndStops)
{
    TempDir d;
    on_null_gpu([&] {
        const GfxBackend *b =
            backend_capturing_to(d.path(), {{"ZYQ_RECORD_FROM", "3"}, {"ZYQ_RECORD_FRAMES", "3"}});
        uint64_t h = guest_heap(HEAP);
        memset(guest(h), 0, HEAP);
        static pool_t pool = pool_at(h, HEAP, NVN_POOL_CPU_UNCACHED);
        ASSERT_EQ(b->pool_init(&pool), 1);
        tex_t t = tex_at(h + TEX_OFF, tex_desc(NVN_FORMAT_RGBA8, 8, 8), &pool);
        static OpStream block;
        block.add(OP_BEGIN).add(OP_BARRIER, p_barrier{}).add(OP_END);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        // The thread's number is captured by value because the loop goes on changing i. The rest
        // is captured by reference, so the threads must be joined before these locals go out of
        // scope.
        for (int i = 0; i < 4; i++)
            threads.emplace_back([&, i] {
                samp_par s = {};
                uint64_t handle = block.handle();
                for (int n = 0; !stop.load(); n++) {
                    // Thread i uses slots 16 * i to 16 * i + 15, sampler i and heap page i + 1, so
                    // the threads do not share a slot or a page. What they contend for is the
                    // recorder itself.
                    b->texture_register(16 * i + n % 16, &t, nullptr);
                    b->sampler_register(i, &s);
                    b->guest_written(h + (uint64_t)(i + 1) * 4096, 4096);
                    uint64_t v = b->submit(&handle, 1);
                    b->fence_wait(v, 0);
                    b->submit(nullptr, 0);
                }
            });
        // Eight presents are enough for the clip, which takes numbers 3, 4 and 5. The pauses give
        // the threads time to make calls before, during and after it.
        for (int n = 0; n < 8; n++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            b->present(&t, nullptr, (uint64_t)n);
        }
        stop = true;
        for (std::thread &th : threads)
            th.join();
    });
    Capture c = read_capture(d.path() + "/clip-3");
    EXPECT_EQ(c.truncated, 0);
    size_t presents = 0, submits = 0;
    for (const Rec &r : c.recs) {
        // Records mixed up by two threads writing at once would put payload bytes where a kind
        // belongs, which this range check can show.
        EXPECT_TRUE(r.kind >= RR_DELTA && r.kind < RR_N) << r.kind;
        presents += r.kind == RR_PRESENT;
        submits += r.kind == RR_SUBMIT;
    }
    EXPECT_EQ(presents, 3u);
    EXPECT_GT(submits, 0u);
    // The clip ends with its third present, so calls that the threads make afterwards must not
    // follow it in the file.
    EXPECT_EQ(call_kinds(c).back(), RR_PRESENT);
}

// --- the reader ----------------------------------------------------------------------------------

TEST(ReplayLog, ATruncatedCaptureReadsUpToItsLastWholeRecord)
{
    TempDir d;
    on_null_gpu([&] { record_stream(d.path(), false); });
    std::string whole = read_text(d.path() + "/frame-2/log.bin");
    Capture all = read_capture(d.path() + "/frame-2");
    // The full size of the last record: its payload and the 16-byte record head. For a present
    // that is 176 + 16 = 192.
    size_t last = all.recs.back().payload.size() + 16;
    struct Cut {
        size_t bytes;
        // Cutting 1 or 8 bytes leaves the payload short, last - 15 leaves 15 bytes of the head,
        // and last - 16 leaves the head without its payload. Cutting the whole record ends the
        // file on a record boundary, so that is not a truncation. In all five cases exactly one
        // record is lost.
        int truncated;
    } cuts[] = {{1, 1}, {8, 1}, {last - 15, 1}, {last - 16, 1}, {last, 0}};
    for (Cut k : cuts) {
        std::string path = d / "cut.bin";
        write_text(path, whole.substr(0, whole.size() - k.bytes));
        Capture c = read_capture(path);
        EXPECT_EQ(c.truncated, k.truncated) << k.bytes;
        ASSERT_EQ(c.recs.size(), all.recs.size() - 1) << k.bytes;
    }
    // A header with no records after it is a valid, empty capture.
    write_text(d / "empty.bin", whole.substr(0, sizeof(RecHeader)));
    Capture c = read_capture(d / "empty.bin");
    EXPECT_EQ(c.recs.size(), 0u);
    EXPECT_EQ(c.truncated, 0);
}

TEST(ReplayLog, ForeignAndFutureFilesAreRefusedNamingTheFile)
{
    TempDir d;
    RecHeader h = {};
    memcpy(h.magic, REC_MAGIC, 8);
    h.version = REC_VERSION;
    // These sizes must match the build's own, or the unchanged header would be refused too; the
    // successful open at the end proves that they do.
    h.sz_pool = 48, h.sz_tex = 128, h.sz_view = 16, h.sz_samp = 44, h.sz_prog = 112, h.sz_copy = 24;
    auto bytes = [](const RecHeader &x) { return std::string((const char *)&x, sizeof x); };
    // Each copy differs from the good header in one field, so the message can only come from that
    // field.
    RecHeader future = h, foreign = h, sizes = h;
    future.version = 8;
    memcpy(foreign.magic, "PNGPNGPN", 8);
    sizes.sz_tex = 120;
    struct Case {
        std::string name, bytes, says;
    } cases[] = {
        {"future.bin", bytes(future), "holds records of version 8; this build reads version 7"},
        {"foreign.bin", bytes(foreign), "is not a replay capture (no ZYQREC01 header)"},
        {"short.bin", bytes(h).substr(0, 40), "is not a replay capture (shorter than its header)"},
        {"sizes.bin", bytes(sizes), "was written with other record sizes than this build's"},
        {"missing.bin", "", "cannot read"},
    };
    for (const Case &k : cases) {
        std::string path = d / k.name;
        // The missing file is never written, so the open itself has to fail.
        if (k.name != "missing.bin")
            write_text(path, k.bytes);
        ReplayLog log;
        char err[1200] = "";
        EXPECT_EQ(replay_log_open(&log, path.c_str(), err, sizeof err), 0) << k.name;
        EXPECT_TRUE(has(err, path)) << err;
        EXPECT_TRUE(has(err, k.says)) << err;
    }
    std::string ok = d / "ok.bin";
    write_text(ok, bytes(h));
    ReplayLog log;
    char err[1200] = "";
    // Given a folder, the reader looks for log.bin in it, and the message names that file and not
    // just the folder.
    ASSERT_EQ(replay_log_open(&log, d.path().c_str(), err, sizeof err), 0) << "no log.bin";
    EXPECT_TRUE(has(err, d.path() + "/log.bin")) << err;
    ASSERT_EQ(replay_log_open(&log, ok.c_str(), err, sizeof err), 1) << err;
    replay_log_close(&log);
}
