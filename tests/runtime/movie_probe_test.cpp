// The movie probe as the real program runs it on the RomFS image that the build makes with
// ffmpeg, its skips, and its failures: overrides that answer wrongly or lose a register, RomFS
// images it cannot use, and WebM files its reader refuses. A WebM file written here from libvpx's
// frames, with an audio track, block groups, several clusters and its own timecode scale, plays
// through as well.
#include <sys/mman.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/modes.h"
#include "runtime/movie.h"
#include "tests/support/child.h"
#include "tests/support/romfs_image.h"
#include "tests/support/settings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"
#include "tests/support/vp9_stream.h"

// The names of this file, apart from those of the other test files of its batch.
namespace movie_probe_test
{

namespace fsys = std::filesystem;

// Runs the movie probe in two ways and judges it by its status and the lines it prints. run_probe
// starts the built program on a RomFS folder, while probe_in_child calls probe_movie() in a child
// of the test itself, where a callback can first replace guest functions. Small helpers build WebM
// files byte by byte, from id_bytes up to webm_of, and packed turns them into an image. A skip
// ends with status 0, a failed check with status 1 and a FAILED line.
static const std::string ZYQ = test_build_dir() + "/runtime/zyq";

static ChildResult run_probe(const std::string &romfs, const std::vector<std::string> &env = {})
{
    return run_program({ZYQ, "--probe-movie", "--romfs", romfs}, env, "", 300);
}

TEST(ProbeMovieThreads, TheProgramPassesOnTheMovieTheBuildMade)
{
    TempDir tmp;
    const std::string shot = tmp / "middle.ppm";
    ChildResult r = run_probe(test_movie_romfs(), {"ZYQ_PROBE_MOVIE_SHOT=" + shot});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // regex_match must cover the whole output, so an extra line fails too. Timings vary and are
    // patterns; the rest is fixed by the movie: the last of 150 frames at 30 fps starts at 149 /
    // 30 = 4.97 s, which is 298 presents at 60 Hz.
    const std::regex expected(
        "probe-movie: 2 movies in stream/movie/; decoding stream/movie/title.webm \\([0-9.]+ "
        "MiB\\)\n"
        "probe-movie: WebM V_VP9 320x180, 150 frames, 4.97 s, first PTS 0 us\n"
        "probe-movie: middle frame written to " +
        shot +
        "\n"
        "probe-movie: unpaced: 150 frames, 320x180 NV12, PTS in order, events input [0-9]+ output "
        "[0-9]+ format 1; centre luma [0-9.]+-[0-9.]+\n"
        "probe-movie: decode [0-9.]+ ms per frame \\(max [0-9.]+ ms\\) on the worker; [0-9.]+ "
        "frames/s through the API\n"
        "probe-movie: paced at 60 Hz: 150 frames in [0-9]+ presents \\(movie spans 298.0\\), at "
        "most 1 per present, worst lag [0-9.]+ ms, none dropped\n"
        "probe-movie: paced at 15 Hz: [0-9]+ shown, [0-9]+ dropped of 120, worst lag [0-9.]+ ms\n"
        "probe-movie: passed\n");
    EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
    std::string ppm = read_text(shot);
    const std::string header = "P6\n320 180\n255\n";
    EXPECT_EQ(ppm.substr(0, header.size()), header);
    // Three bytes per pixel: 172800 after a header of 15.
    EXPECT_EQ(ppm.size(), header.size() + 320 * 180 * 3);
}

TEST(ProbeMovieThreads, TheSettingChoosesAnotherMovie)
{
    // Part of a name is enough: "staff" picks staff_roll.webm. Its 45 frames span 44 / 30 = 1.47
    // s.
    ChildResult r = run_probe(test_movie_romfs(), {"ZYQ_PROBE_MOVIE=staff"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "probe-movie: 2 movies in stream/movie/; decoding "
                           "stream/movie/staff_roll.webm ("))
        << r.out;
    EXPECT_TRUE(has(r.out, "probe-movie: WebM V_VP9 640x360, 45 frames, 1.47 s, first PTS 0 us\n"));
    EXPECT_TRUE(has(r.out, "\nprobe-movie: passed\n")) << r.out;
}

// --- skips ---------------------------------------------------------------------------------------

// Packs the files (path, bytes) into root/romfs/romfs.bin; returns the RomFS folder.
static std::string packed(const TempDir &root,
                          const std::vector<std::pair<std::string, std::string>> &files)
{
    // Made even when the list is empty, so that there is a folder to pack. It lies beside the
    // romfs folder, and both go when the caller's TempDir does, so root must outlive the probe's
    // run.
    fsys::create_directories(root / "src");
    for (const auto &f : files) {
        fsys::create_directories(fsys::path(root / ("src/" + f.first)).parent_path());
        write_text(root / ("src/" + f.first), f.second);
    }
    fsys::create_directories(root / "romfs");
    romfs_pack(root / "romfs/romfs.bin", root / "src");
    return root / "romfs";
}

TEST(ProbeMovie, NoImageOrNoMovieIsASkip)
{
    TempDir empty;
    ChildResult r = run_probe(empty.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "probe-movie: skipped: no RomFS image at " + empty.path() +
                         "/romfs.bin (game data absent; extract it with tools/extract.py)\n");

    TempDir root;
    // Each file misses in one way: the right folder with another extension, the right extension in
    // another folder, and a name that matches stream/movie only without the slash.
    std::string romfs = packed(root, {{"stream/movie/notes.txt", "not a movie"},
                                      {"stream/sound/ambience.webm", "elsewhere"},
                                      {"stream/movie.webm", "not in the folder"}});
    r = run_probe(romfs);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "probe-movie: skipped: no stream/movie/*.webm in the RomFS index (0 movies)\n");

    // The count in the message is of the movies before the filter, so it says 2 although none
    // matches.
    r = run_probe(test_movie_romfs(), {"ZYQ_PROBE_MOVIE=opening"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "probe-movie: skipped: no stream/movie/*.webm matching opening in the RomFS "
                     "index (2 movies)\n");
}

// An image that is there but cannot be read is no reason to skip.
TEST(ProbeMovie, AnImageThatCannotBeReadFails)
{
    TempDir root;
    fsys::create_directories(root / "romfs");
    write_text(root / "romfs/romfs.bin", "ZYQROMFS but not much more");
    ChildResult r = run_probe(root / "romfs");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "probe-movie: FAILED: the RomFS image " + root / "romfs/romfs.bin" +
                         " cannot be read (see the romfs: line above)\n");
}

// --- the WebM reader -----------------------------------------------------------------------------

// EBML elements with 8-byte sizes (or the unknown size), as Matroska writers may write them.
static std::string id_bytes(uint32_t id)
{
    // An EBML ID carries its own length marker, so it is written as it stands without leading zero
    // bytes: 0x4282 becomes 42 82, and 0xEC a single byte.
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8)
        if (id >> shift || shift == 0)
            s += (char)(id >> shift);
    return s;
}

static std::string element(uint32_t id, const std::string &data)
{
    // The leading 0x01 marks an 8-byte size whose value is the seven bytes after it: for "webm"
    // they are 00 00 00 00 00 00 04.
    std::string s = id_bytes(id) + (char)0x01;
    for (int shift = 48; shift >= 0; shift -= 8)
        s += (char)((uint64_t)data.size() >> shift);
    return s + data;
}

// A one-byte size with all its value bits set means that the length is not known.
static std::string unknown_size(uint32_t id)
{
    return id_bytes(id) + (char)0xFF;
}

static std::string uint_element(uint32_t id, uint64_t v)
{
    std::string data;
    for (int shift = 56; shift >= 0; shift -= 8)
        data += (char)(v >> shift);
    return element(id, data);
}

// A SimpleBlock or Block of a track at a time relative to its cluster.
static std::string block(uint32_t id, int track, int16_t relative, uint8_t flags,
                         const std::string &frame)
{
    // The track is a one-byte EBML number with its marker in the top bit, so it must stay below
    // 127. The time is signed and big-endian. In the flags, 0x06 are the lacing bits.
    std::string data = {(char)(0x80 | track), (char)(relative >> 8), (char)relative, (char)flags};
    return element(id, data + frame);
}

static std::string track_entry(int number, const std::string &codec, int w, int h)
{
    std::string video = w ? element(0xE0, uint_element(0xB0, w) + uint_element(0xBA, h)) : "";
    return element(0xAE, uint_element(0xD7, number) + element(0x86, codec) + video);
}

static std::string tracks(const std::string &codec = "V_VP9")
{
    return element(0x1654AE6B, track_entry(1, codec, 64, 48) + track_entry(2, "A_OPUS", 0, 0));
}

static std::string frame_text(const std::vector<uint8_t> &f)
{
    return std::string(f.begin(), f.end());
}

// 45 frames of 64 x 48 at 30 fps from 0.5 s on, in clusters of ten, with a timecode scale of
// 0.1 ms: simple blocks and block groups, and laced audio blocks between them.
static std::string webm_of(const Vp9Stream &s)
{
    // Frame times are in microseconds, so a tick is us * 1000 / scale: 33333 us is 333 ticks. The
    // start of 5000 ticks is the 500000 us that the probe must report as its first PTS.
    const uint64_t scale = 100000, start = 5000; // ticks of 0.1 ms
    std::string clusters;
    for (size_t first = 0; first < s.frames.size(); first += 10) {
        uint64_t at = start + (uint64_t)s.pts[first] * 1000 / scale;
        std::string body = uint_element(0xE7, at);
        for (size_t i = first; i < first + 10 && i < s.frames.size(); i++) {
            // The block holds only 16 signed bits. Ten frames at 30 fps span 0.3 s, about 3000
            // ticks, so the offset fits.
            int16_t rel = (int16_t)(start + (uint64_t)s.pts[i] * 1000 / scale - at);
            std::string video = frame_text(s.frames[i]);
            // Frames 0, 3, 6 and so on go into a block group, the rest into simple blocks, so the
            // reader must keep the order across both forms.
            body += i % 3 ? block(0xA3, 1, rel, 0x80, video)
                          : element(0xA0, block(0xA1, 1, rel, 0, video));
            // Lacing is refused only for video, so the reader must look at the track before it
            // looks at the flags.
            body += block(0xA3, 2, rel, 0x86, "laced audio");
        }
        clusters += element(0x1F43B675, body);
    }
    std::string header = element(0x1A45DFA3, element(0x4282, "webm"));
    std::string info = element(0x1549A966, uint_element(0x2AD7B1, scale));
    // The segment has no known size and runs to the end of the file. The seek head and the void
    // element hold nothing usable, so the reader has to step over them by their sizes.
    return header + unknown_size(0x18538067) + element(0x114D9B74, "seek head") + info + tracks() +
           element(0xEC, std::string(16, 0)) + clusters;
}

// Runs the probe in a child on an image of the files; the probe's status comes back in *status.
static ChildResult probe_in_child(const std::string &romfs, int *status,
                                  const std::function<void()> &before = nullptr)
{
    // The mapping is shared, so the child's write reaches the parent; ordinary memory would be a
    // private copy. It stays -1 if the child ends before the probe returns, which no test takes
    // for an answer.
    int *shared = (int *)mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    *shared = -1;
    ChildResult r = run_with_settings(
        {},
        [&] {
            // The configuration keeps only a pointer to the characters, so the string is static to
            // outlive this call.
            static std::string folder;
            folder = romfs;
            const_cast<RtConfig *>(rt_config())->romfs = folder.c_str();
            if (before)
                before();
            *shared = probe_movie();
            // Pushes out buffered lines before the child ends, as the callers check the probe's
            // output.
            fflush(stdout);
        },
        300);
    *status = *shared;
    munmap(shared, sizeof(int));
    return r;
}

TEST(ProbeMovieThreads, AWebmOfItsOwnMakingPlaysThrough)
{
    Vp9Stream s = vp9_stream(64, 48, 45);
    TempDir root;
    std::string romfs = packed(root, {{"stream/movie/made.webm", webm_of(s)}});
    int status = -1;
    ChildResult r = probe_in_child(romfs, &status);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(status, 0) << r.out;
    // The length counts from the first frame, 44 / 30 = 1.47 s, and not from zero, which would
    // give 1.97 s.
    EXPECT_TRUE(has(r.out, "probe-movie: WebM V_VP9 64x48, 45 frames, 1.47 s, first PTS 500000 "
                           "us\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "\nprobe-movie: paced at 60 Hz: 45 frames in ")) << r.out;
    EXPECT_TRUE(has(r.out, "\nprobe-movie: passed\n")) << r.out;
}

TEST(ProbeMovie, TheReaderRefusesWhatItCannotSplit)
{
    const std::string cluster = unknown_size(0x1F43B675);
    // The early cases break the element header itself: 0x1A opens a four-byte ID, 0x40 a two-byte
    // size, and 0x88 promises 8 bytes where 2 follow. Strings with a zero byte inside need an
    // explicit length, or the literal would end there. The codec and the frame count are judged
    // once the blocks are read, so those lines already name the count. An empty file fails at the
    // open.
    const struct {
        const char *what;
        std::string bytes;
        std::string line;
    } cases[] = {
        {"a zero byte", std::string(1, '\0'), "WebM: bad element header"},
        {"a cut ID", "\x1A\x45", "WebM: bad element header"},
        {"a cut size", "\x1A\x45\xDF\xA3\x40", "WebM: bad element header"},
        {"a zero size byte", std::string("\xEC\x00", 2), "WebM: bad element header"},
        {"past the end", "\x1A\x45\xDF\xA3\x88\x01\x02", "WebM: element past the end of the file"},
        {"an unknown size", "\xEC\xFF", "WebM: element past the end of the file"},
        {"a block before the first cluster", tracks() + block(0xA3, 1, 0, 0x80, "x"),
         "WebM: bad block"},
        {"an empty block", tracks() + cluster + element(0xA3, ""), "WebM: bad block"},
        {"a block shorter than its header", tracks() + cluster + element(0xA3, "\x81\x00"),
         "WebM: bad block"},
        {"a track number of a zero byte",
         tracks() + cluster + element(0xA3, std::string("\x00\x00\x00\x80", 4)), "WebM: bad block"},
        {"a laced video block", tracks() + cluster + block(0xA3, 1, 0, 0x82, "x"),
         "WebM: laced video block"},
        {"another codec", tracks("V_VP8") + cluster + block(0xA3, 1, 0, 0x80, "x"),
         "WebM: codec V_VP8, 1 frames, 64x48"},
        {"no frames", tracks() + cluster + block(0xA3, 2, 0, 0x86, "audio"),
         "WebM: codec V_VP9, 0 frames, 64x48"},
        {"no track", "", "open probe:/stream/movie/a.webm"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        std::string romfs = packed(root, {{"stream/movie/a.webm", c.bytes}});
        int status = -1;
        ChildResult r = probe_in_child(romfs, &status);
        EXPECT_EQ(r.status, 0) << r.err;
        // The child itself ends normally; the failure is in the probe's own status, which comes
        // back through the shared mapping.
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(has(r.out, "\nprobe-movie: FAILED: " + c.line + "\n")) << r.out;
        EXPECT_FALSE(has(r.out, "passed")) << r.out;
    }
}

// The real program on a movie cut short: the failure line and status 1.
TEST(ProbeMovie, TheProgramFailsOnACutMovie)
{
    TempDir root;
    std::string movie = read_text(std::string(test_movie_romfs()) + "/src/stream/movie/title.webm");
    // Without this the cut at 10000 bytes might leave the movie whole, and the test would prove
    // nothing.
    ASSERT_GT(movie.size(), 10000u);
    std::string romfs = packed(root, {{"stream/movie/title.webm", movie.substr(0, 10000)}});
    ChildResult r = run_probe(romfs);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\nprobe-movie: FAILED: WebM: element past the end of the file\n$")))
        << r.out;
}

// --- the decoder's answers -----------------------------------------------------------------------

static GuestFn real_register_events, real_acquire_output;

// A success with one wrong value: a 64 x 48 NV12 picture takes 64 * 48 * 3 / 2 = 4608 bytes, and
// this reports 4607.
static void size_off_by_one(Cpu *c)
{
    *(int *)(uintptr_t)c->x[1] = 64 * 48 * 3 / 2 - 1;
    *(int *)(uintptr_t)c->x[2] = 1;
    c->x[0] = 0;
}

static void start_refused(Cpu *c)
{
    c->x[0] = 0x1000;
}

// The real function runs first, so its answer is right and only the register check can fail. x19
// is callee-saved in the AArch64 calling convention.
static void events_then_x19_lost(Cpu *c)
{
    real_register_events(c);
    c->x[19] = 0;
}

// Every picture a microsecond late.
static void output_times_late(Cpu *c)
{
    // The address is taken before the call, since x2 need not survive it. Only a successful call
    // has a time to shift: 500000 becomes 500001.
    int64_t *time = (int64_t *)(uintptr_t)c->x[2];
    real_acquire_output(c);
    if (c->x[0] == 0)
        ++*time;
}

// Answers without destroying anything, so the host decoder is still there when the probe looks for
// it.
static void no_d0_of_the_game(Cpu *c)
{
    c->x[0] = 0;
}

// A Flush that answers as if it had started the movie over, after its end of stream.
static void flush_forgotten(Cpu *c)
{
    c->x[0] = 0;
}

TEST(ProbeMovieThreads, AWrongAnswerOrALostRegisterFailsItsCheck)
{
    Vp9Stream s = vp9_stream(64, 48, 45);
    TempDir root;
    std::string romfs = packed(root, {{"stream/movie/made.webm", webm_of(s)}});
    const struct {
        int entry;
        GuestFn fn;
        std::string line;
    } cases[] = {
        {MOVIE_GET_OUTPUT_SIZE, size_off_by_one, "GetOutputBufferSize 4607 x 1, want 4608"},
        {MOVIE_START, start_refused, "Start"},
        {MOVIE_REGISTER_EVENTS, events_then_x19_lost,
         std::string(movie_symbols[MOVIE_REGISTER_EVENTS]) +
             " changed a callee-saved register or sp"},
        {MOVIE_ACQUIRE_OUTPUT, output_times_late, "frame 0: PTS 500001, the container says 500000"},
        {MOVIE_FLUSH, flush_forgotten, "paced run did not end"},
        {MOVIE_D0, no_d0_of_the_game, "deleting destructor left the host decoder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        int status = -1;
        ChildResult r = probe_in_child(romfs, &status, [&] {
            // The real functions are looked up before the replacement goes in, as two of the fakes
            // call them. All this happens in the child, so each case starts with the overrides
            // untouched.
            real_register_events = hostfn_override(movie_symbols[MOVIE_REGISTER_EVENTS]);
            real_acquire_output = hostfn_override(movie_symbols[MOVIE_ACQUIRE_OUTPUT]);
            hostfn_add_override(movie_symbols[c.entry], c.fn);
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(std::regex_search(r.out, std::regex("\nprobe-movie: FAILED: [^\n]*\n$")))
            << r.out;
        EXPECT_TRUE(has(r.out, "\nprobe-movie: FAILED: " + c.line + "\n")) << r.out;
        // The first and the last FAILED are the same one, so the probe stops at the check that the
        // fake was made to break.
        EXPECT_EQ(r.out.find("FAILED"), r.out.rfind("FAILED")) << "one check fails: " << r.out;
    }
}

} // namespace movie_probe_test
