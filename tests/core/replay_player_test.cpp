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

#include "core/mem_window.h"
#include "core/replay_log.h"
#include "core/replay_player.h"
#include "runtime/gfx.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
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
#include "tests/support/window_shot.h"

namespace
{

const std::string ZYQ = ZYQ_BUILD_DIR "/runtime/zyq";

enum : uint64_t { HEAP = 1 << 20, TEX_OFF = 64 << 10, TEX2_OFF = 128 << 10, SIDE = 16 };

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Clears the texture to an opaque colour on the GPU.
OpStream &clear_all(OpStream &s, const tex_t *pin, float r, float g, float b)
{
    p_clear_tex c = {};
    c.tex = pin;
    c.r = {0, 0, 0, SIDE, SIDE, 1};
    c.mask = 0xF;
    c.c.f[0] = r, c.c.f[1] = g, c.c.f[2] = b, c.c.f[3] = 1;
    return s.add(OP_BEGIN).add(OP_CLEAR_TEX, c).add(OP_END);
}

// A clip of three presents from present 2 on. Before it, a texture in guest memory that the GPU
// clears to blue, so that the capture starts with an image guest memory does not hold, and a
// second texture the CPU fills with 0x5C. In the clip: the blue texture; then rows the CPU
// rewrites under a green clear, through a block reached by a jump; then the second texture,
// which the CPU has filled with 0x33 since.
void record_clip(const std::string &root)
{
    const GfxBackend *b =
        backend_capturing_to(root, {{"ZYQ_RECORD_FROM", "2"},
                                    {"ZYQ_RECORD_FRAMES", "3"},
                                    {"ZYQ_RECORD_SHOTS", (root + "/shots").c_str()}});
    uint64_t h = guest_heap(HEAP);
    memset(guest(h), 0, HEAP);
    static pool_t pool = pool_at(h, HEAP, NVN_POOL_CPU_UNCACHED);
    ASSERT_EQ(b->pool_init(&pool), 1);
    static tex_t t = tex_at(h + TEX_OFF, tex_desc(NVN_FORMAT_RGBA8, SIDE, SIDE), &pool);
    static tex_t u = tex_at(h + TEX2_OFF, tex_desc(NVN_FORMAT_RGBA8, SIDE, SIDE), &pool);
    t.off = TEX_OFF;
    u.off = TEX2_OFF;
    for (uint32_t i = 0; i < SIDE * SIDE * 4; i++)
        guest(h + TEX_OFF)[i] = (uint8_t)(i * 7);
    memset(guest(h + TEX2_OFF), 0x5C, SIDE * SIDE * 4); // alike in every layout
    b->texture_register(3, &t, nullptr);
    b->texture_register(4, &u, nullptr);
    const tex_t *pin = tex_pin(&t);
    static OpStream blue, green, root_s;
    clear_all(blue, pin, 0, 0, 1);
    clear_all(green, pin, 0, 1, 0);
    uint64_t handle = blue.handle();
    b->submit(&handle, 1);
    b->finish();
    b->present(&t, nullptr, 1);

    b->present(&t, nullptr, 2); // what the capture's preamble holds

    memset(guest(h + TEX_OFF), 0x80, SIDE * 4 * 2); // two rows
    b->guest_written(h + TEX_OFF, SIDE * 4 * 2);
    root_s.add(OP_BEGIN).add(OP_JUMP, p_jump{green.handle()});
    handle = root_s.handle();
    b->submit(&handle, 1);
    b->finish();
    b->present(&t, nullptr, 3);

    memset(guest(h + TEX2_OFF), 0x33, SIDE * SIDE * 4);
    b->guest_written(h + TEX2_OFF, SIDE * SIDE * 4);
    b->present(&u, nullptr, 4);
}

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

// The offsets of the records of a capture.
std::vector<size_t> record_starts(const std::string &bytes)
{
    std::vector<size_t> starts;
    size_t pos = sizeof(RecHeader);
    while (pos + sizeof(RecRecord) <= bytes.size()) {
        RecRecord r;
        memcpy(&r, bytes.data() + pos, sizeof r);
        starts.push_back(pos);
        pos += sizeof r + r.size;
    }
    return starts;
}

// The records whose payloads name objects, memory or commands: a replaced word there reaches the
// player's relocation and checks rather than only the pictures.
std::vector<size_t> naming_records(const std::string &bytes, const std::vector<size_t> &starts)
{
    std::vector<size_t> found;
    for (size_t at : starts) {
        RecRecord r;
        memcpy(&r, bytes.data() + at, sizeof r);
        if (r.kind != RR_DELTA && r.kind != RR_COMMIT && r.size >= 8)
            found.push_back(at);
    }
    return found;
}

// One mutation of the capture, chosen by the generator: flipped bytes, a record's kind or size
// changed, a word of a payload replaced (more often in the records that name objects and
// commands), a cut, or a header field.
void mutate(std::string &m, std::mt19937_64 &rng, const std::vector<size_t> &starts,
            const std::vector<size_t> &naming)
{
    const uint64_t words[] = {
        0, ~0ull, 1ull << 40, 0x8000000000ull, 0x10000000, (uint64_t)INT32_MAX, 8, 4096};
    size_t rec = starts[rng() % starts.size()];
    uint32_t what = (uint32_t)(rng() % 8);
    if (what >= 6) { // a word of a record that names something
        rec = naming[rng() % naming.size()];
        what = 3;
    }
    if (rec + sizeof(RecRecord) > m.size())
        return; // cut off by an earlier mutation
    RecRecord r;
    memcpy(&r, m.data() + rec, sizeof r);
    switch (what) {
    case 0:
        for (int i = 1 + (int)(rng() % 8); i > 0; i--)
            m[rng() % m.size()] ^= (char)(1u << (rng() % 8));
        break;
    case 1:
        r.kind = (uint32_t)(rng() % (RR_N + 2));
        memcpy(&m[rec], &r, sizeof r);
        break;
    case 2:
        r.size = rng() % 2 ? rng() % 512 : words[rng() % 8];
        memcpy(&m[rec], &r, sizeof r);
        break;
    case 3:
        if (r.size >= 8 && rec + sizeof r + r.size <= m.size()) {
            uint64_t w = rng() % 2 ? words[rng() % 8] : rng();
            size_t at = rec + sizeof r + (rng() % (r.size / 8)) * 8;
            memcpy(&m[at], &w, 8);
        }
        break;
    case 4:
        m.resize(rng() % m.size());
        break;
    default:
        m[rng() % sizeof(RecHeader)] ^= (char)(1u << (rng() % 8));
        break;
    }
}

// Plays the capture mutated by each seed from 1 to seeds through play(path): every run ends with
// status 0 or 1, never by a signal or a fatal error, and a refusal names the file. Counts the
// refused and the played ones.
void fuzz(const std::string &whole, const TempDir &d, uint64_t seeds,
          const std::function<ChildResult(const std::string &)> &play, int *refused, int *played)
{
    std::vector<size_t> starts = record_starts(whole);
    std::vector<size_t> naming = naming_records(whole, starts);
    ASSERT_GT(starts.size(), 8u);
    for (uint64_t seed = 1; seed <= seeds; seed++) {
        std::mt19937_64 rng(seed);
        std::string m = whole;
        for (int n = 1 + (int)(rng() % 3); n > 0 && m.size() > sizeof(RecHeader); n--)
            mutate(m, rng, starts, naming);
        std::string path = d / ("fuzz-" + std::to_string(seed) + ".bin");
        write_text(path, m);
        ChildResult r = play(path);
        ASSERT_TRUE(r.exited) << "seed " << seed << " signal " << r.signal << "\n" << r.err;
        ASSERT_TRUE(r.status == 0 || r.status == 1) << "seed " << seed << "\n" << r.err;
        if (r.status == 1 && !has(r.err, ") differs: ")) {
            EXPECT_TRUE(has(r.err, "replay: " + path)) << "seed " << seed << "\n" << r.err;
            ++*refused;
        } else {
            ++*played;
        }
        EXPECT_FALSE(has(r.err, "FATAL")) << "seed " << seed << "\n" << r.err;
    }
}

} // namespace

TEST(ReplayPlayerFuzz, MutatedCapturesAreRefusedNamingTheFileOrPlayed)
{
    TempDir d;
    on_null_gpu([&] { record_clip(d.path()); });
    int refused = 0, played = 0;
    fuzz(
        read_text(d.path() + "/clip-2/log.bin"), d, 200,
        [](const std::string &path) {
            return run_in_child([&] {
                use_null_gpu();
                exit(replay_main(path.c_str()));
            });
        },
        &refused, &played);
    EXPECT_GT(refused, 40);
    EXPECT_GT(played, 10);
}

// The same on lavapipe, through the runtime program; a sample under the sanitizers.
TEST(ReplayPlayerFuzzThreads, MutatedCapturesOnLavapipe)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const uint64_t seeds = 4;
#else
    const uint64_t seeds = 16;
#endif
    PrivateDisplay display; // the replaying programs' windows, apart from other tests' windows
    ASSERT_TRUE(display.ok());
    TempDir d;
    ChildResult r = run_on_device({}, [&] {
        rt_config_edit()->gpu = "vulkan";
        record_clip(d.path());
    });
    ASSERT_TRUE(ran_clean(r));
    int refused = 0, played = 0;
    fuzz(
        read_text(d.path() + "/clip-2/log.bin"), d, seeds,
        [](const std::string &path) { return replay(path, "vulkan"); }, &refused, &played);
    EXPECT_GT(refused, 0);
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

// A capture written by hand: the guest heap committed, one pool over its first 64 KiB, more
// records, then the blocks (the last one submitted) and a finish.
std::string capture_of(const std::string &header, uint64_t heap,
                       const std::vector<std::pair<uint64_t, OpStream>> &blocks,
                       const std::string &more = "")
{
    pool_t pool = {};
    pool.magic = NVN_TAG_MEMORY_POOL;
    pool.flags = NVN_POOL_CPU_UNCACHED;
    pool.mem = heap;
    pool.size = 64 << 10;
    std::string s = header + record(RR_COMMIT, words({heap, 1 << 20})) +
                    record(RR_POOL_INIT, words({0x5000}) + bytes_of(pool)) + more;
    for (const auto &b : blocks)
        s += record(RR_CMD, words({b.first, b.second.bytes()}) +
                                std::string((const char *)b.second.data(), b.second.bytes()));
    s += record(RR_SUBMIT, words({1, blocks.back().first})) + record(RR_FINISH, "");
    return s;
}

} // namespace

// The recorded header of this build.
std::string recorded_header(const TempDir &d)
{
    on_null_gpu([&] { record_clip(d.path()); });
    return read_text(d.path() + "/clip-2/log.bin").substr(0, sizeof(RecHeader));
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
    EXPECT_TRUE(has(err, "replay: 8 records played, 0 pictures, 0 differ")) << err;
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
         "replay: 5 records played, 0 pictures, 0 differ"},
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
        ChildResult r = run_in_child([&] {
            use_null_gpu();
            exit(replay_main(path.c_str()));
        });
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << c.what << "\n" << r.err;
        if (c.status) {
            EXPECT_TRUE(has(r.err, "replay: " + path + ": record ")) << c.what << "\n" << r.err;
        }
    }
}
