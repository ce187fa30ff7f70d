// The replay player: a capture recorded from a test stream on the null back end and on lavapipe
// (validation on) and played back by the runtime program with --replay gives the same pictures;
// the capture's own pictures (live-000001.png, the shots folder); guest memory back at its
// addresses; hand-made captures whose command blocks the checks refuse; mutated captures from a
// fixed set of seeds are refused with a line naming the file, or played, and never crash.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "core/mem_window.h"
#include "core/replay_log.h"
#include "core/replay_player.h"
#include "runtime/gfx.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/replay.h"
#include "runtime/tex.h"
#include "tests/support/capture_backend.h"
#include "tests/support/capture_fuzz.h"
#include "tests/support/null_gpu.h"
#include "tests/support/op_stream.h"
#include "tests/support/png_pixels.h"
#include "tests/support/replay_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/tex_desc.h"
#include "tests/support/text.h"
#include "tests/support/vk_memory.h"
#include "tests/support/vk_texture.h"
#include "tests/support/vulkan_device.h"
#include "tests/support/window_shot.h"

namespace
{

const std::string ZYQ = test_build_dir() + "/runtime/zyq";

ChildResult replay(const std::string &dir, const std::string &gpu)
{
    return run_program({ZYQ, "--replay", dir}, {"ZYQ_GPU=" + gpu, "ZYQ_VK_VALIDATION=1"}, "", 120);
}

void expect_same_pictures(const std::string &root, const ChildResult &r, bool vulkan)
{
    std::string dir = root + "/clip-2";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "vk validation "), 0u) << r.err;
    EXPECT_TRUE(has(r.err, "replay: playing " + dir + "/log.bin on the ")) << r.err;
    EXPECT_EQ(count_of(r.err, ") matches: "), 3u) << r.err;
    EXPECT_TRUE(has(r.err, "replay: picture 1 (present 2) matches")) << r.err;
    EXPECT_TRUE(has(r.err, "pictures, 0 differ")) << r.err;

    uint32_t w = 0, h = 0, sw, sh;
    std::vector<uint32_t> live = png_pixels(dir + "/live-000001.png", &w, &h);
    std::vector<uint32_t> again = png_pixels(dir + "/replay-000001.png", &sw, &sh);
    std::vector<uint32_t> second = png_pixels(dir + "/replay-000002.png", &sw, &sh);
    std::vector<uint32_t> third = png_pixels(dir + "/replay-000003.png", &sw, &sh);
    ASSERT_EQ(w, SIDE);
    ASSERT_EQ(h, SIDE);
    EXPECT_EQ(again, live);
    EXPECT_EQ(png_pixels(root + "/shots/p000001.png", &sw, &sh), live);
    EXPECT_EQ(png_pixels(root + "/shots/p000002.png", &sw, &sh), second);
    EXPECT_EQ(png_pixels(root + "/shots/p000003.png", &sw, &sh), third);
    EXPECT_FALSE(exists(dir + "/live-000002.png")) << "only the first present has a picture";
    if (!vulkan) { // the null back end's textures read as zeros
        EXPECT_EQ(live, std::vector<uint32_t>(SIDE * SIDE, 0));
        return;
    }
    // The image the capture started with, then the clear over what the CPU wrote, in the
    // recording and in the replay (red in the low byte).
    EXPECT_EQ(live, std::vector<uint32_t>(SIDE * SIDE, 0xFFFF0000u)) << "blue";
    EXPECT_EQ(second, std::vector<uint32_t>(SIDE * SIDE, 0xFF00FF00u)) << "green";
    EXPECT_EQ(third, std::vector<uint32_t>(SIDE * SIDE, 0x33333333u)) << "what the CPU wrote";
    size_t images = 0;
    ReplayLog log;
    char err[1200];
    ASSERT_EQ(replay_log_open(&log, dir.c_str(), err, sizeof err), 1) << err;
    RecRecord rec;
    const uint8_t *p;
    while (replay_log_next(&log, &rec, &p))
        images += rec.kind == RR_IMAGE;
    replay_log_close(&log);
    EXPECT_GE(images, 1u) << "the blue image is in the preamble";
}

} // namespace

TEST(ReplayPlayer, ACaptureOnTheNullBackEndReplaysToTheSamePictures)
{
    TempDir d;
    on_null_gpu([&] { record_clip(d.path()); });
    expect_same_pictures(d.path(), replay(d.path() + "/clip-2", "null"), false);
}

// The Vulkan back end's recorder, replay and present threads run in the recording child and in
// the replaying program: the case runs under ThreadSanitizer too.
TEST(ReplayPlayerThreads, ACaptureOnLavapipeReplaysToTheSamePictures)
{
    PrivateDisplay display; // the replaying program's window, apart from other tests' windows
    ASSERT_TRUE(display.ok());
    TempDir d;
    ChildResult r = run_on_device({}, [&] {
        rt_config_edit()->gpu = "vulkan";
        record_clip(d.path());
    });
    ASSERT_TRUE(ran_clean(r));
    expect_same_pictures(d.path(), replay(d.path() + "/clip-2", "vulkan"), true);
}

TEST(ReplayPlayer, APictureThatDiffersFailsTheReplay)
{
    TempDir d;
    on_null_gpu([&] { record_clip(d.path()); });
    std::string path = d.path() + "/clip-2/log.bin";
    std::string bytes = read_text(path);
    // The last record is the third present; its hash is its payload's last word.
    bytes[bytes.size() - 1] ^= 0x40;
    write_text(path, bytes);
    ChildResult r = replay(d.path() + "/clip-2", "null");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "replay: picture 3 (present 4) differs: ")) << r.err;
    EXPECT_TRUE(has(r.err, "3 pictures, 1 differ")) << r.err;
}

TEST(ReplayPlayer, RefusalsNameTheFile)
{
    TempDir d;
    ChildResult r = replay(d / "nothing", "null");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "replay: cannot read " + (d / "nothing"))) << r.err;
    on_null_gpu([&] { record_clip(d.path()); });
    std::string path = d.path() + "/clip-2/log.bin";
    std::string bytes = read_text(path);
    RecRecord bad = {RR_N, 0, 0};
    write_text(path, bytes + std::string((const char *)&bad, sizeof bad));
    r = replay(d.path() + "/clip-2", "null");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "replay: " + path + ": record ")) << r.err;
    EXPECT_TRUE(has(r.err, "(kind 22 at byte ")) << r.err;
    EXPECT_TRUE(has(r.err, "is of no kind this build knows; the replay stops here")) << r.err;
    EXPECT_EQ(count_of(r.err, ") matches: "), 3u) << "played up to there\n" << r.err;
}

// --- mutated captures ----------------------------------------------------------------------------

namespace
{

// Plays the mutants of the seeds from 1 to seeds of the capture in root/clip-2 through play(path)
// and fails on any verdict that must never happen; the count of each verdict.
std::vector<int> fuzz(const std::string &root, uint64_t seeds,
                      const std::function<ChildResult(const std::string &)> &play)
{
    std::string seed = read_text(root + "/clip-2/log.bin"),
                info = read_text(root + "/clip-2/info.txt");
    CaptureMutator mutator(seed);
    EXPECT_TRUE(mutator.usable());
    std::vector<int> counts((size_t)FuzzVerdict::Unnamed + 1, 0);
    for (uint64_t n = 1; n <= seeds; n++) {
        std::string what, folder = root + "/fuzz-" + std::to_string(n);
        std::string m = mutator.mutant(n, &what);
        mkdir(folder.c_str(), 0755);
        write_text(folder + "/log.bin", m);
        write_text(folder + "/info.txt", info);
        ChildResult r = play(folder);
        FuzzVerdict v =
            judge_replay(seed, m, folder + "/log.bin", r.exited, r.status, r.timed_out, r.err);
        counts[(size_t)v]++;
        EXPECT_FALSE(fuzz_verdict_bad(v))
            << "seed " << n << " (" << what << "): " << fuzz_verdict_name(v) << ", status "
            << r.status << ", signal " << r.signal << "\n"
            << r.err;
    }
    return counts;
}

int count(const std::vector<int> &counts, FuzzVerdict v)
{
    return counts[(size_t)v];
}

} // namespace

TEST(ReplayPlayerFuzz, MutatedCapturesEndWithAStatusOfThePlayersOwn)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const int seeds = 60;
#else
    const int seeds = 300;
#endif
    TempDir d;
    on_null_gpu([&] { record_clip(d.path()); });
    std::vector<int> counts = fuzz(d.path(), seeds, [](const std::string &folder) {
        return run_in_child([&] {
            use_null_gpu();
            exit(replay_main(folder.c_str()));
        });
    });
    // About half are refused, an eighth are cut inside a record, a quarter play as recorded.
    EXPECT_GT(count(counts, FuzzVerdict::Refused), seeds / 8);
    EXPECT_GT(count(counts, FuzzVerdict::Incomplete), seeds / 60);
    EXPECT_GT(count(counts, FuzzVerdict::Matched), seeds / 30);
}

// The same on lavapipe, through the runtime program; a sample under the sanitizers. The replaying
// programs start the Vulkan back end's threads.
TEST(ReplayPlayerFuzzThreads, MutatedCapturesOnLavapipe)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const uint64_t seeds = 6;
#else
    const uint64_t seeds = 24;
#endif
    PrivateDisplay display; // the replaying programs' windows, apart from other tests' windows
    ASSERT_TRUE(display.ok());
    TempDir d;
    ChildResult r = run_on_device({}, [&] {
        rt_config_edit()->gpu = "vulkan";
        record_clip(d.path());
    });
    ASSERT_TRUE(ran_clean(r));
    std::vector<int> counts =
        fuzz(d.path(), seeds, [](const std::string &folder) { return replay(folder, "vulkan"); });
    EXPECT_GT(count(counts, FuzzVerdict::Refused), 0);
}

// --- the checks of command blocks ----------------------------------------------------------------

namespace
{

template <typename T>
std::string bytes_of(const T &v)
{
    return std::string((const char *)&v, sizeof v);
}

std::string record(uint32_t kind, const std::string &payload)
{
    RecRecord r = {kind, 0, payload.size()};
    return bytes_of(r) + payload;
}

std::string words(std::initializer_list<uint64_t> w)
{
    std::string s;
    for (uint64_t v : w)
        s += bytes_of(v);
    return s;
}

enum : uint64_t { POOL_ID = 0x5000, PICTURE_OFF = 0x8000 };

// A present of a 2x2 picture at pool offset PICTURE_OFF, number no, recorded at time at: the null
// back end reads it back as zeros.
std::string present_of(uint64_t heap, uint64_t no = 1, uint64_t at = 0)
{
    RecPresent r = {};
    r.t = tex_at(heap + PICTURE_OFF, tex_desc(NVN_FORMAT_RGBA8, 2, 2), (const pool_t *)POOL_ID);
    r.t.off = PICTURE_OFF;
    r.at_ns = at;
    r.present_no = no;
    uint8_t zeros[16] = {};
    r.hash = rec_picture_hash(zeros, sizeof zeros);
    return record(RR_PRESENT, bytes_of(r));
}

// A capture written by hand: the guest heap committed, one pool over its first 64 KiB, more
// records, then the blocks (the last one submitted), a finish and a present.
std::string capture_of(const std::string &header, uint64_t heap,
                       const std::vector<std::pair<uint64_t, OpStream>> &blocks,
                       const std::string &more = "", uint64_t last_present = 1)
{
    pool_t pool = {};
    pool.magic = NVN_TAG_MEMORY_POOL;
    pool.flags = NVN_POOL_CPU_UNCACHED;
    pool.mem = heap;
    pool.size = 64 << 10;
    std::string s = header + record(RR_COMMIT, words({heap, 1 << 20})) +
                    record(RR_POOL_INIT, words({POOL_ID}) + bytes_of(pool)) + more;
    for (const auto &b : blocks)
        s += record(RR_CMD, words({b.first, b.second.bytes()}) +
                                std::string((const char *)b.second.data(), b.second.bytes()));
    s += record(RR_SUBMIT, words({1, blocks.back().first})) + record(RR_FINISH, "");
    return s + present_of(heap, last_present);
}

} // namespace

// The recorded header of this build.
std::string recorded_header(const TempDir &d)
{
    on_null_gpu([&] { record_clip(d.path()); });
    return read_text(d.path() + "/clip-2/log.bin").substr(0, sizeof(RecHeader));
}

// Replays the capture at path on the null back end in a child: it must end with status and say
// says, and a refusal must name the file and the record.
void expect_replay_ends(const std::string &path, int status, const std::string &says,
                        const std::string &what)
{
    ChildResult r = run_in_child([&] {
        use_null_gpu();
        exit(replay_main(path.c_str()));
    });
    EXPECT_EQ(r.status, status) << what << "\n" << r.err;
    EXPECT_TRUE(has(r.err, says)) << what << "\n" << r.err;
    if (status) {
        EXPECT_TRUE(has(r.err, "replay: " + path + ": record ")) << what << "\n" << r.err;
    }
}

TEST(ReplayPlayer, GuestMemoryComesBackAtItsAddresses)
{
    TempDir d;
    std::string header = recorded_header(d);
    RecHeader h;
    memcpy(&h, header.data(), sizeof h);
    uint64_t heap = h.heap_base, module = MEM_MODULE_BASE + (1 << 20);
    std::string page(4096, 0), mod_page(4096, 0);
    for (size_t i = 0; i < page.size(); i++)
        page[i] = (char)(i * 3 + 1), mod_page[i] = (char)(i * 5 + 2);
    // A heap page, a module's two pages of which one is filled, and a submission that fills
    // pool bytes and stores an event word in the module's data.
    std::string more = record(RR_DELTA, words({heap + 0x3000, 4096}) + page) +
                       record(RR_COMMIT, words({module, 0x2000})) +
                       record(RR_DELTA, words({module + 0x1000, 4096}) + mod_page);
    OpStream s;
    s.add(OP_BEGIN)
        .add(OP_CLEAR_BUF, p_clear_buf{heap + 0x100, 64, 0xA5A5A5A5u, 0})
        .add(OP_SIGNAL_EVENT, p_signal_event{module + 0x10, 0, 7})
        .add(OP_END);
    std::string path = d / "memory.bin";
    write_text(path, capture_of(header, heap, {{0xA000, s}}, more));
    std::string err = on_null_gpu([&] {
        EXPECT_EQ(replay_main(path.c_str()), 0);
        EXPECT_EQ(std::string((const char *)guest(heap + 0x3000), 4096), page);
        EXPECT_EQ(std::string((const char *)guest(module + 0x1000), 4096), mod_page);
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(((uint32_t *)guest(heap + 0x100))[i], 0xA5A5A5A5u) << i;
        EXPECT_EQ(*(uint32_t *)guest(module + 0x10), 7u);
    });
    EXPECT_TRUE(has(err, "replay: 9 records played, 1 pictures, 0 differ")) << err;
}

TEST(ReplayPlayer, CommandBlocksAreCheckedBeforeTheyAreSubmitted)
{
    TempDir d;
    std::string header = recorded_header(d);
    RecHeader h;
    memcpy(&h, header.data(), sizeof h);
    uint64_t heap = h.heap_base;
    auto one = [](uint32_t op, auto payload) {
        OpStream s;
        s.add(OP_BEGIN).add(op, payload).add(OP_END);
        return s;
    };
    OpStream big_update;
    uint8_t update[24] = {};
    p_update_ub u = {heap, 64};
    memcpy(update, &u, sizeof u);
    big_update.add(OP_BEGIN).add_bytes(OP_UPDATE_UB, update, sizeof update).add(OP_END);
    p_clear_tex clear = {};
    clear.tex = (const tex_t *)0x7777;
    // Nine blocks, each calling the one before: nested one call deeper than the replay takes.
    std::vector<std::pair<uint64_t, OpStream>> nested = {{0x9000, OpStream()}};
    nested[0].second.add(OP_BEGIN).add(OP_END);
    for (uint64_t i = 1; i <= 9; i++) {
        OpStream s;
        s.add(OP_BEGIN).add(OP_CALL, p_jump{0x9000 + (i - 1) * 0x100}).add(OP_END);
        nested.push_back({0x9000 + i * 0x100, s});
    }
    struct Case {
        const char *what;
        std::vector<std::pair<uint64_t, OpStream>> blocks;
        int status;
        std::string says;
    } cases[] = {
        {"an event outside guest memory",
         {{0xA000, one(OP_SIGNAL_EVENT, p_signal_event{heap + (4 << 20), 0, 1})}},
         1,
         "op 4 reaches guest memory at"},
        {"a fill outside every pool",
         {{0xA000, one(OP_CLEAR_BUF, p_clear_buf{heap + (512 << 10), 64, 0, 0})}},
         1,
         "(64 bytes) in no pool of the capture"},
        {"a fill inside the pool",
         {{0xA000, one(OP_CLEAR_BUF, p_clear_buf{heap, 64, 0, 0})}},
         0,
         "replay: 6 records played, 1 pictures, 0 differ"},
        {"an update longer than its record",
         {{0xA000, big_update}},
         1,
         "a uniform update of 64 bytes in a record of 32"},
        {"a texture without its pinned copy",
         {{0xA000, one(OP_CLEAR_TEX, clear)}},
         1,
         "names texture 0x7777, of which it holds no copy"},
        {"calls nested too deep", nested, 1, "nests calls deeper than 8"},
        {"a program outside guest memory",
         {{0xA000, one(OP_BIND_PROGRAM, p_bind_program{0x1234, 1, 0})}},
         1,
         "binds program 0x1234 outside its guest memory"},
        {"a jump to a block the capture does not hold",
         {{0xA000, one(OP_JUMP, p_jump{0xB000})}},
         0,
         "reaches 0xb000, which the capture does not hold: the stream ends there"},
    };
    for (const Case &c : cases) {
        std::string path = d / "hand.bin";
        write_text(path, capture_of(header, heap, c.blocks));
        expect_replay_ends(path, c.status, c.says, c.what);
    }
}

// --- how a replay ends
// -----------------------------------------------------------------------------

TEST(ReplayPlayer, AReplayThatComparedLessThanItsRecordsSaysSoInItsStatus)
{
    TempDir d;
    on_null_gpu([&] { record_clip(d.path()); });
    std::string dir = d.path() + "/clip-2", whole = read_text(dir + "/log.bin");
    CaptureRecords recs = capture_records(whole);
    size_t n = recs.starts.size(), last = recs.starts.back();
    std::string longer = whole;
    uint64_t size = recs.sizes.back() - sizeof(RecRecord) + 1;
    memcpy(&longer[last + 8], &size, 8);
    std::string without_first_present = whole;
    for (size_t i = 0; i < n; i++)
        if (recs.kinds[i] == RR_PRESENT) {
            without_first_present.erase(recs.starts[i], recs.sizes[i]);
            break;
        }
    struct Case {
        const char *what;
        std::string log;
        int status;
        std::string says;
    } cases[] = {
        {"cut inside the second record", whole.substr(0, 100), REPLAY_INCOMPLETE,
         "log.bin ends inside a record after 1 whole records: the capture is incomplete"},
        {"the header alone", whole.substr(0, sizeof(RecHeader)), REPLAY_NO_PICTURE,
         "log.bin presents no picture: nothing was compared"},
        {"the last record one byte longer than the file", longer, REPLAY_INCOMPLETE,
         "ends inside a record after " + std::to_string(n - 1) + " whole records"},
        {"its first present deleted", without_first_present, REPLAY_FAILED,
         "begins with present 3 (picture hash 306c537b2ff38983) where info.txt names present 2"},
        // Nothing marks the end of a capture: this plays as a capture of two presents.
        {"cut where the last record starts", whole.substr(0, last), REPLAY_MATCHED,
         "2 pictures, 0 differ"},
    };
    for (const Case &c : cases) {
        write_text(dir + "/log.bin", c.log);
        ChildResult r = replay(dir, "null");
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << c.what << "\n" << r.err;
    }
    // A picture that cannot be written: a folder stands where it goes.
    write_text(dir + "/log.bin", whole);
    remove((dir + "/replay-000002.png").c_str());
    ASSERT_EQ(mkdir((dir + "/replay-000002.png").c_str(), 0755), 0);
    ChildResult r = replay(dir, "null");
    EXPECT_EQ(r.status, REPLAY_FAILED) << r.err;
    EXPECT_TRUE(has(r.err, "png: cannot write " + dir + "/replay-000002.png")) << r.err;
    EXPECT_TRUE(has(r.err, "0 pictures differ and 1 could not be written")) << r.err;
}

TEST(ReplayPlayer, ALogThatIsNoRegularFileIsRefusedAtOnce)
{
    TempDir d;
    std::string dir = d / "fifo";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir + "/log.bin").c_str(), 0644), 0);
    ChildResult r = run_program({ZYQ, "--replay", dir}, {"ZYQ_GPU=null"}, "", 20);
    EXPECT_FALSE(r.timed_out) << "a FIFO waits for a writer";
    EXPECT_EQ(r.status, REPLAY_FAILED) << r.err;
    EXPECT_TRUE(has(r.err, "replay: cannot read " + dir + "/log.bin\n")) << r.err;
}

namespace
{

// Makes the folders of path one by one (no name of it longer than the system takes).
void make_folders(const std::string &path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path.size();
}

// A folder inside root whose path is n bytes long, of names of at most 200 bytes.
std::string folder_of_length(const std::string &root, size_t n)
{
    std::string path = root;
    while (n - path.size() > 201)
        path += "/" + std::string(150, 'f');
    return path + "/" + std::string(n - path.size() - 1, 'f');
}

} // namespace

TEST(ReplayPlayer, LongFolderPathsPlayUpToTheSystemsLimitAndAreRefusedByNameBeyond)
{
    TempDir d;
    on_null_gpu([&] { record_clip(d.path()); });
    std::string log = read_text(d.path() + "/clip-2/log.bin");
    // 1,019 bytes: "<dir>/log.bin" cut at 1,023 bytes would name "<dir>/log".
    std::string near = folder_of_length(d.path(), 1019);
    make_folders(near);
    write_text(near + "/log", log);
    ChildResult r = replay(near, "null");
    EXPECT_EQ(r.status, REPLAY_FAILED) << r.err;
    EXPECT_TRUE(has(r.err, "replay: cannot read " + near + "/log.bin")) << r.err.substr(0, 300);
    // The longest folder whose pictures' names the system takes.
    std::string longest =
        folder_of_length(d.path(), PATH_MAX - 1 - strlen("/replay-000001.png.part"));
    make_folders(longest);
    write_text(longest + "/log.bin", log);
    r = replay(longest, "null");
    EXPECT_EQ(r.status, REPLAY_MATCHED) << r.err.substr(0, 300);
    EXPECT_TRUE(exists(longest + "/replay-000003.png"));
    // One byte more.
    std::string over = longest + "f";
    ASSERT_EQ(rename(longest.c_str(), over.c_str()), 0);
    r = replay(over, "null");
    EXPECT_EQ(r.status, REPLAY_FAILED);
    EXPECT_TRUE(has(r.err, "replay: the folder " + over.substr(0, 300) + "... of " +
                               std::to_string(over.size()) +
                               " bytes is too long for the names "
                               "of its pictures"))
        << r.err.substr(0, 300);
    // A log's path beyond the system's limit.
    std::string beyond = over + std::string(PATH_MAX, 'x');
    r = replay(beyond, "null");
    EXPECT_EQ(r.status, REPLAY_FAILED);
    EXPECT_TRUE(has(r.err, "replay: cannot read " + beyond.substr(0, 300) + "...: the path is " +
                               std::to_string(beyond.size()) + " bytes long"))
        << r.err.substr(0, 300);
}

// --- pacing
// ----------------------------------------------------------------------------------------

namespace
{

std::vector<uint64_t> presented_at;

void spy_present(const tex_t *, const int *, uint64_t at_ns)
{
    presented_at.push_back(at_ns);
}

} // namespace

TEST(ReplayPlayer, PresentsArePacedByTheDifferencesOfTheirRecordedTimes)
{
    TempDir d;
    std::string header = recorded_header(d);
    RecHeader h;
    memcpy(&h, header.data(), sizeof h);
    const uint64_t boot = 5000000000000000ull, frame = 16666667, now = 1000000000;
    // From a process far from this one's clock: a frame, a pause of 30 s, a time that goes
    // back, one without a time, and a frame after it.
    std::string presents = present_of(h.heap_base, 1, boot) +
                           present_of(h.heap_base, 2, boot + frame) +
                           present_of(h.heap_base, 3, boot + frame + 30000000000ull) +
                           present_of(h.heap_base, 4, boot) + present_of(h.heap_base, 5, 0) +
                           present_of(h.heap_base, 6, boot + frame);
    OpStream s;
    s.add(OP_BEGIN).add(OP_END);
    std::string path = d / "paced.bin";
    write_text(path, capture_of(header, h.heap_base, {{0xA000, s}}, presents, 7));
    on_null_gpu([&] {
        static GfxBackend spy = gfx_null_backend;
        spy.present = spy_present;
        rec_wrap(&spy);
        kern_test_clock(now);
        EXPECT_EQ(replay_main(path.c_str()), REPLAY_MATCHED);
        const uint64_t expected[] = {now,
                                     now + frame,
                                     now + frame + 100000000,
                                     now + frame + 100000000,
                                     0,
                                     now + frame + 100000000 + frame,
                                     0};
        EXPECT_EQ(presented_at, std::vector<uint64_t>(std::begin(expected), std::end(expected)));
    });
}

// The Vulkan back end's present thread waits for the time given: a capture of another boot's
// clock plays at once.
TEST(ReplayPlayerThreads, ACaptureOfAnotherClockPlaysWithoutWaitingForIt)
{
    PrivateDisplay display;
    ASSERT_TRUE(display.ok());
    TempDir d;
    ChildResult r = run_on_device({}, [&] {
        rt_config_edit()->gpu = "vulkan";
        record_clip(d.path());
    });
    ASSERT_TRUE(ran_clean(r));
    std::string path = d.path() + "/clip-2/log.bin", log = read_text(path);
    CaptureRecords recs = capture_records(log);
    uint64_t later = kern_now_ns() + 3600000000000ull; // an hour of uptime more
    for (size_t i = 0; i < recs.starts.size(); i++)
        if (recs.kinds[i] == RR_PRESENT) {
            uint64_t at = later + i * 16666667;
            memcpy(&log[recs.starts[i] + sizeof(RecRecord) + offsetof(RecPresent, at_ns)], &at, 8);
        }
    write_text(path, log);
    r = run_program({ZYQ, "--replay", path}, {"ZYQ_GPU=vulkan", "ZYQ_VK_VALIDATION=1"}, "", 60);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, REPLAY_MATCHED) << r.err;
    EXPECT_EQ(count_of(r.err, ") matches: "), 3u) << r.err;
    EXPECT_EQ(count_of(r.err, "vk validation "), 0u) << r.err;
}

// --- pools and textures
// ------------------------------------------------------------------------------

TEST(ReplayPlayer, PoolsAndTexturesOutsideTheCapturedMemoryAreDamage)
{
    TempDir d;
    std::string header = recorded_header(d);
    RecHeader h;
    memcpy(&h, header.data(), sizeof h);
    uint64_t heap = h.heap_base, junk = 0x123456789000ull;
    auto pool = [&](uint64_t id, uint32_t flags, uint64_t mem, uint64_t size, uint64_t host) {
        pool_t p = pool_at(mem, size, flags);
        p.host = host;
        if (flags & NVN_POOL_VIRTUAL)
            p.game_mem = 0;
        return record(RR_POOL_INIT, words({id}) + bytes_of(p));
    };
    auto texture = [&](uint64_t mem) {
        tex_t t = tex_at(mem, tex_desc(NVN_FORMAT_RGBA8, 64, 64), (const pool_t *)POOL_ID);
        return bytes_of(t);
    };
    view_t none = {};
    nvn_mapping_t map = {};
    map.physical_pool = 0x7000; // never initialised
    map.size = 64 << 10;
    RecTexels read = {};
    read.t = tex_at(junk, tex_desc(NVN_FORMAT_RGBA8, 4, 4), (const pool_t *)POOL_ID);
    read.r = {0, 0, 0, 4, 4, 1};
    read.row = 16;
    read.img = 64;
    read.span = 64;
    RecPresent shown = {};
    shown.t = tex_at(junk, tex_desc(NVN_FORMAT_RGBA8, 2, 2), (const pool_t *)POOL_ID);
    shown.present_no = 1;
    const uint32_t gpu_only = NVN_POOL_CPU_NO_ACCESS | NVN_POOL_GPU_CACHED;
    struct Case {
        const char *what;
        std::string more;
        int status;
        std::string says;
    } cases[] = {
        {"a pool initialised again while live", pool(POOL_ID, NVN_POOL_CPU_UNCACHED, heap, 4096, 0),
         REPLAY_FAILED, "initialises pool 0x5000 again while it is live"},
        {"a pool initialised again after its end",
         record(RR_POOL_FINI, words({POOL_ID}) + std::string(sizeof(pool_t), 0)) +
             pool(POOL_ID, NVN_POOL_CPU_UNCACHED, heap, 64 << 10, 0),
         REPLAY_MATCHED, "1 pictures, 0 differ"},
        {"a CPU-visible pool in the GPU window",
         pool(0x6000, NVN_POOL_CPU_UNCACHED, NVN_GPU_WINDOW_LO, 1 << 20, 0), REPLAY_FAILED,
         "holds pool 0x6000 at 0x8000000000 (1048576 bytes, flags 0x2), outside its guest memory"},
        {"a pool of host bytes at a junk address",
         pool(0x6000, NVN_POOL_CPU_UNCACHED, junk, 1 << 20, 0x4000), REPLAY_FAILED,
         "holds pool 0x6000 at 0x123456789000"},
        {"a physical pool in the GPU window without its storage",
         pool(0x6000, gpu_only | NVN_POOL_PHYSICAL, NVN_GPU_WINDOW_LO, 1 << 20, 0), REPLAY_FAILED,
         "holds pool 0x6000 at 0x8000000000"},
        {"a virtual pool of part of a granule",
         pool(0x6000, gpu_only | NVN_POOL_VIRTUAL, NVN_GPU_WINDOW_LO, 4096, 0), REPLAY_FAILED,
         "holds pool 0x6000 at 0x8000000000 (4096 bytes"},
        {"a virtual pool in the GPU window",
         pool(0x6000, gpu_only | NVN_POOL_VIRTUAL, NVN_GPU_WINDOW_LO, 1 << 20, 0), REPLAY_MATCHED,
         "1 pictures, 0 differ"},
        {"a mapping of a pool that is not live",
         pool(0x6000, gpu_only | NVN_POOL_VIRTUAL, NVN_GPU_WINDOW_LO, 1 << 20, 0) +
             record(RR_POOL_MAP, words({0x6000, 1}) + bytes_of(map)),
         REPLAY_FAILED, "maps pool 0x7000 into pool 0x6000, which is not live"},
        {"a texture registered at a junk address",
         record(RR_TEX_REG, words({3}) + texture(junk) + bytes_of(none)), REPLAY_FAILED,
         "registers a texture at 0x123456789000 (16384 bytes) outside its guest memory"},
        {"a texture registered past the heap's end",
         record(RR_TEX_REG, words({3}) + texture(heap + h.heap_size - 4096) + bytes_of(none)),
         REPLAY_FAILED, "registers a texture at"},
        {"a texture in the GPU window",
         record(RR_TEX_REG, words({3}) + texture(NVN_GPU_WINDOW_LO) + bytes_of(none)),
         REPLAY_MATCHED, "1 pictures, 0 differ"},
        {"a texture released at a junk address", record(RR_TEX_REL, texture(junk)), REPLAY_FAILED,
         "releases a texture at 0x123456789000"},
        {"a pinned copy at a junk address", record(RR_PIN, words({0x9999, 128}) + texture(junk)),
         REPLAY_FAILED, "pins a texture at 0x123456789000"},
        {"texels read at a junk address", record(RR_READ, bytes_of(read)), REPLAY_FAILED,
         "transfers texels of a texture at 0x123456789000"},
        {"a picture presented at a junk address", record(RR_PRESENT, bytes_of(shown)),
         REPLAY_FAILED, "presents a texture at 0x123456789000"},
    };
    OpStream s;
    s.add(OP_BEGIN).add(OP_END);
    for (const Case &c : cases) {
        std::string path = d / "hand.bin";
        write_text(path, capture_of(header, heap, {{0xA000, s}}, c.more));
        expect_replay_ends(path, c.status, c.says, c.what);
    }
}
