// The movie::Decoder overrides, called through the host-function window with the game's helpers
// faked: decoders left to the game's code, the host switch, the table of live decoders, the
// stream checks of Configure, the buffer queues and their refusals, decoding real VP9 frames
// against libvpx's own pictures, the events, decode errors, a stream that changes its size, the
// end of stream, Stop, Reset, Flush and the destructors.
//
// The decoders, the bindings and the pacing switch are process state, so every case runs in a
// child. Host decoders start worker threads: those cases are in suites named for threads.
#include <string.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "runtime/movie.h"
#include "tests/support/child.h"
#include "tests/support/guest_arena.h"
#include "tests/support/movie_guest.h"
#include "tests/support/settings.h"
#include "tests/support/text.h"
#include "tests/support/vp9_stream.h"

// The names of this file, apart from those of the other test files of its batch.
namespace ov_movie_test
{

// The status values the entries are checked against. The underlying type is uint64_t, so the
// enumerators compare as unsigned 64-bit values. ST_NO_INPUT and ST_NO_OUTPUT are the ordinary
// answers of an empty queue, while ST_NULL answers a null pointer argument and ST_ERROR covers bad
// indices, bad ranges and wrong states.
enum : uint64_t {
    ST_OK = 0,
    ST_ERROR = 0x1000,
    ST_NULL = 0x100B,
    ST_NO_OUTPUT = 0x100E,
    ST_NO_INPUT = 0x1011,
    ST_UNSUPPORTED = 0x2001,
    ST_NOT_CONFIGURED = 0x2002,
};

// IN_CAP is 2048 x 1024 = 2097152 bytes, the 2048 KiB of the log line checked in the Configure
// case. OUT_BUFS is the number of output frames, and TheEndOfStreamWaitsForAFreeOutputFrame
// depends on it to exhaust them all.
enum { IN_CAP = 2097152, OUT_BUFS = 8 };

// Runs body in a child with the fakes bound and the decoder's entries in the window.
static ChildResult movie_child(const std::vector<Setting> &settings,
                               const std::function<void(const OverrideWindow &)> &body)
{
    // The result goes back to the parent as the child's exit status and captured output, so each
    // test must check r.status itself. An expectation that fails inside body is otherwise lost to
    // the parent.
    return run_with_settings(
        settings,
        [&] {
            movie_fakes_bind();
            OverrideWindow window = movie_override_window();
            body(window);
            // Also reached when an ASSERT in body fails, because ASSERT returns from the lambda
            // alone. Statements of body after that ASSERT are skipped, including its destructor
            // call.
            exit_with_test_result();
        },
        120);
}

// For cases that need no setting. The empty list selects the two-argument overload above, so both
// forms go through the same setup.
static ChildResult movie_child(const std::function<void(const OverrideWindow &)> &body)
{
    return movie_child({}, body);
}

// A decoder configured for the stream, started, with its events registered.
struct Playing {
    // The decoder holds on to the address of events and reads the record when it signals, so a
    // Playing must stay in place while its decoder lives. The cases therefore end with MOVIE_D2 or
    // MOVIE_D0 before the struct leaves scope.
    MovieObject m;
    MovieEvents events;
    Playing(const OverrideWindow &window, int w, int h) : m(window)
    {
        // The order counts: the object must exist before events can be registered, and they are
        // registered before Start because Start itself signals an input event. Registered later,
        // that first event would be missing from the counters.
        m.construct();
        m.register_events(&events);
        // EXPECT and not ASSERT, since ASSERT contains a return with a value type that a
        // constructor cannot compile. After a failure here the case runs on and fails further down
        // as well.
        EXPECT_EQ(m.configure(w, h), ST_OK);
        EXPECT_EQ(m.call(MOVIE_START), ST_OK);
    }
};

// libvpx's own pictures of the stream, as NV12.
static std::vector<std::vector<uint8_t>> reference_nv12(const Vp9Stream &s)
{
    // A second decoder, independent of the one under test, gives the expected bytes. Both get the
    // same frames in the same order, so picture k here belongs to s.pts[k].
    vpx_codec_ctx_t dec;
    EXPECT_EQ(vpx_codec_dec_init(&dec, vpx_codec_vp9_dx(), nullptr, 0), VPX_CODEC_OK);
    std::vector<std::vector<uint8_t>> pictures;
    for (const auto &f : s.frames) {
        EXPECT_EQ(vpx_codec_decode(&dec, f.data(), (unsigned)f.size(), nullptr, 0), VPX_CODEC_OK);
        vpx_codec_iter_t iter = nullptr;
        // One picture is fetched for one input. It belongs to the codec and is valid until the
        // next decode call, which is why its planes are copied out before the loop goes on. An
        // input without a picture is reported and skipped, and later pictures then move up by one
        // index.
        const vpx_image_t *img = vpx_codec_get_frame(&dec, &iter);
        EXPECT_TRUE(img);
        if (!img)
            continue;
        // NV12 holds a full luma plane and a half-height plane of interleaved chroma: 64x48 gives
        // 3072 + 1536 = 4608 bytes. The arithmetic relies on even sizes.
        std::vector<uint8_t> p((size_t)s.w * s.h * 3 / 2);
        // Copied row by row because the stride of a libvpx plane may be larger than the picture
        // width, whereas the NV12 result has no padding between its rows.
        for (int y = 0; y < s.h; y++)
            memcpy(&p[(size_t)y * s.w], img->planes[0] + y * img->stride[0], (size_t)s.w);
        // I420 has separate U and V planes, and NV12 puts them side by side, U first. In a 64x48
        // picture the sample x = 1, y = 1 has its U at 3072 + 64 + 2 = 3138 and its V at 3139.
        for (int y = 0; y < s.h / 2; y++)
            for (int x = 0; x < s.w / 2; x++) {
                p[(size_t)s.w * s.h + (size_t)y * s.w + 2 * x] =
                    img->planes[1][y * img->stride[1] + x];
                p[(size_t)s.w * s.h + (size_t)y * s.w + 2 * x + 1] =
                    img->planes[2][y * img->stride[2] + x];
            }
        pictures.push_back(p);
    }
    vpx_codec_destroy(&dec);
    return pictures;
}

// An output taken from the decoder.
struct Out {
    // The output frame's number, which must go back through release_output. A negative value means
    // that nothing was ready, and ends the loops that take outputs.
    int index;
    // Presentation time in microseconds, as sent with the input frame.
    int64_t time;
    // Zero for a picture. MOVIE_FLAG_EOS marks the end of stream, which takes up an output frame
    // but holds no picture.
    unsigned flags;
};

// Sends frames from *next on while input buffers are free, then, once all are sent, the end of
// stream; *eos_sent tells whether it went.
static void feed(const MovieObject &m, const Vp9Stream &s, size_t *next, bool *eos_sent)
{
    // The caller keeps *next and *eos_sent between calls, so feeding goes on where the last call
    // ran out of buffers. With four input buffers a call typically sends a handful of frames and
    // returns.
    while (*next < s.frames.size()) {
        int index = -1, count = 0;
        // Having no free buffer is the normal way out. Any other refusal also returns silently
        // here and shows up later, when the stream's end does not arrive.
        if (m.call(MOVIE_ACQUIRE_INPUT, {guest_addr(&index), guest_addr(&count)}) != ST_OK)
            return;
        MovieBuffer b;
        EXPECT_EQ(m.call(MOVIE_GET_INPUT, {(uint64_t)index, guest_addr(&b)}), ST_OK);
        const std::vector<uint8_t> &f = s.frames[*next];
        // The guest address is used directly as a host pointer. The copy relies on the frame being
        // no larger than the 2 MiB input buffer.
        memcpy((void *)(uintptr_t)b.base, f.data(), f.size());
        // The arguments after the index are the offset, the size, the time and the flags. Sending
        // gives the buffer back to the decoder, so it must not be written from here on.
        EXPECT_EQ(
            m.call(MOVIE_SEND_INPUT, {(uint64_t)index, 0, f.size(), (uint64_t)s.pts[*next], 0}),
            ST_OK);
        // Advanced after the send, so a frame for which no buffer was free is tried again by the
        // next call.
        ++*next;
    }
    // The marker needs an input buffer of its own. *eos_sent is tested first, so that a call after
    // the marker went does not acquire a buffer that nobody would send back.
    int index = -1, count = 0;
    if (*eos_sent || m.call(MOVIE_ACQUIRE_INPUT, {guest_addr(&index), guest_addr(&count)}) != ST_OK)
        return;
    // The marker is an input of size 0 with the EOS flag, carrying the last frame's time.
    // pts.back() needs a stream with at least one frame.
    EXPECT_EQ(
        m.call(MOVIE_SEND_INPUT, {(uint64_t)index, 0, 0, (uint64_t)s.pts.back(), MOVIE_FLAG_EOS}),
        ST_OK);
    *eos_sent = true;
}

// Plays the stream with pacing off: feeds, waits for the worker, ticks and takes every ready
// output (each is shown it before it is released), until the end-of-stream marker came, which is
// the last output returned. ticks_handing counts the ticks that handed something.
static std::vector<Out> play_unpaced(const MovieObject &m, const Vp9Stream &s,
                                     const std::function<void(const Out &)> &each = nullptr,
                                     int *ticks_handing = nullptr)
{
    // The switch is process state and stays at 0 after the return. With pacing off, a tick hands
    // over all pictures that are ready, whatever their times, so the number of passes does not
    // depend on a clock.
    movie_set_pace(0);
    std::vector<Out> outs;
    size_t next = 0;
    bool eos_sent = false;
    Cpu cpu = {};
    // The bound turns a decoder that gets stuck into a failed test and not an endless loop.
    for (int pass = 0; pass < 20000; pass++) {
        feed(m, s, &next, &eos_sent);
        // The worker has to finish before the tick, because a tick hands over what has been
        // decoded by then. Without the wait, most passes could find nothing and the passes would
        // depend on the machine's speed.
        m.wait_quiet();
        movie_tick(&cpu);
        Out o;
        bool handed = false;
        // The queue is emptied on each pass, so output frames return to the worker and the next
        // inputs can be decoded.
        while ((o.index = m.acquire_output(&o.time, &o.flags)) >= 0) {
            handed = true;
            outs.push_back(o);
            if (each)
                each(o);
            // Released after the callback, which may still copy the picture with MOVIE_GET_OUTPUT.
            // Once released, the index is refused.
            EXPECT_EQ(m.release_output(o.index), ST_OK);
            // The return leaves the pass before the count at its end, so the tick that handed over
            // the marker is counted here.
            if (o.flags & MOVIE_FLAG_EOS) {
                if (ticks_handing)
                    ++*ticks_handing;
                return outs;
            }
        }
        // Counts ticks, not pictures: a tick that handed three pictures adds one. The decoding
        // case compares this with the number of output events.
        if (handed && ticks_handing)
            ++*ticks_handing;
    }
    ADD_FAILURE() << "no end of stream";
    return outs;
}

// --- decoders left to the game's code ------------------------------------------------------------

TEST(OvMovie, OtherDecoderTypesRunTheGamesCodeWithTheirArguments)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        MovieObject m(window);
        m.construct(2, MOVIE_FORMAT_NV12);
        // C2 is the base-object constructor, called by its mangled name because it has no entry
        // number of its own here. The object's address is added in front of the arguments, so type
        // 2 and format 1 arrive in x1 and x2.
        m.call("_ZN5movie7DecoderC2ENS_11DecoderTypeENS_19DecoderOutputFormatE", {2, 1});
        EXPECT_EQ(m.word(0), 0u) << "the game's constructor fills the object";
        EXPECT_EQ(movie_playing(), 0);
        // The values 11 to 55 are distinct markers, so a register that got lost or swapped on the
        // way shows in the recorded calls. The fake's result must come back unchanged too.
        for (int entry = MOVIE_D2; entry < MOVIE_ENTRIES; entry++)
            EXPECT_EQ(m.call(entry, {11, 22, 33, 44, 55}), movie_original_result(entry)) << entry;
        m.call("_ZN5movie7DecoderD1Ev", {11, 22, 33, 44, 55});

        std::vector<MovieOriginalCall> calls = movie_fake_originals();
        // Two constructor calls, one call for each entry from D2 to the last, and the final D1
        // make MOVIE_ENTRIES + 2. ASSERT guards the indexing below.
        ASSERT_EQ(calls.size(), (size_t)MOVIE_ENTRIES + 2);
        EXPECT_EQ(calls[0].entry, MOVIE_CTOR);
        EXPECT_EQ(calls[0].x[0], m.addr());
        EXPECT_EQ(calls[0].x[1], 2u);
        EXPECT_EQ(calls[0].x[2], (uint64_t)MOVIE_FORMAT_NV12);
        EXPECT_EQ(calls[1].entry, MOVIE_CTOR) << "the base constructor runs the game's entry 0";
        for (int entry = MOVIE_D2; entry < MOVIE_ENTRIES; entry++) {
            // The two constructor calls stand at 0 and 1, so the loop's calls follow from index 2
            // on: D2, which is entry 1, is found at calls[2].
            const MovieOriginalCall &c = calls[(size_t)entry + 1];
            EXPECT_EQ(c.entry, entry);
            EXPECT_EQ(c.x[0], m.addr());
            EXPECT_EQ(c.x[1], 11u);
            EXPECT_EQ(c.x[5], 55u) << "the registers reach the game's code unchanged";
        }
        EXPECT_EQ(calls.back().entry, MOVIE_D2) << "the complete destructor runs the game's D2";
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Each of the two constructor calls above logs its own line, so the one for format 3 appears
    // exactly once.
    EXPECT_EQ(count_of(r.err,
                       "movie: decoder type 2 format 3 left to the library (only VP9 runs on "
                       "the host)\n"),
              1u);
    EXPECT_TRUE(has(r.err, "movie: decoder type 2 format 1 left to the library")) << r.err;
}

TEST(OvMovieThreads, OnlyExactlyZeroSwitchesHostDecodingOff)
{
    // The setting is compared as text and not parsed as a number: "00" and "off" leave host
    // decoding on, as does a setting that is not there.
    const struct {
        const char *value;
        bool host;
    } cases[] = {{nullptr, true}, {"0", false}, {"00", true}, {"1", true}, {"off", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        std::vector<Setting> settings;
        // For nullptr no setting is pushed, which tests the default and not an empty value.
        if (c.value)
            settings.push_back({"ZYQ_MOVIE_HOST", c.value});
        ChildResult r = movie_child(settings, [&](const OverrideWindow &window) {
            MovieObject m(window);
            m.construct();
            EXPECT_EQ(movie_playing(), c.host ? 1 : 0);
            // The second word of the object is nonzero while a host decoder serves it. Several
            // cases use it as the sign of which side owns the object.
            EXPECT_EQ(m.word(1) != 0, c.host);
            EXPECT_EQ(movie_fake_originals().size(), c.host ? 0u : 1u);
            m.call(MOVIE_D2);
        });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Comparing with !c.host checks both directions: the line must appear when the switch is
        // off and must be absent when it is on.
        EXPECT_EQ(has(r.err, "movie: decoder type 3 format 3 left to the library "
                             "(ZYQ_MOVIE_HOST=0)\n"),
                  !c.host)
            << r.err;
        EXPECT_EQ(has(r.err, "movie: VP9 decoder "), c.host) << r.err;
    }
}

// --- the table of live decoders ------------------------------------------------------------------

TEST(OvMovieThreads, SixteenLiveDecodersAndASeventeenthEndsTheProcess)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        // The seventeen copies must be guest objects with addresses of their own, since
        // constructing one address twice would end the process for another reason.
        std::vector<MovieObject> objects(17, MovieObject(window));
        for (int i = 0; i < 16; i++) {
            objects[(size_t)i].construct();
            EXPECT_NE(objects[(size_t)i].word(1), 0u);
        }
        // A destroyed decoder gives its slot to the next one.
        objects[3].call(MOVIE_D2);
        EXPECT_EQ(objects[3].word(1), 0u);
        // Fifteen decoders are live after the destruction, so this one is the sixteenth and still
        // fits.
        objects[16].construct();
        EXPECT_NE(objects[16].word(1), 0u);
        EXPECT_EQ(movie_playing(), 1);
        // The next constructor ends the process with status 70, which would hide any expectation
        // that failed above. Leaving first gives the parent the test's own status.
        if (::testing::Test::HasFailure())
            exit_with_test_result();
        // Object 3 was destroyed and may be constructed again, but its old slot now belongs to
        // object 16. It would be the seventeenth live decoder.
        objects[3].construct();
    });
    EXPECT_EQ(r.status, 70) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "FATAL: movie: more than 16 live decoders\n")) << r.err;
}

TEST(OvMovieThreads, AnObjectConstructedTwiceEndsTheProcess)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        MovieObject a(window), b(window);
        a.construct();
        b.construct();
        // Destroying a leaves a free slot while b is still live. The second construction of b must
        // be found as a duplicate and must not simply take that slot.
        a.call(MOVIE_D2);
        b.construct();
    });
    EXPECT_EQ(r.status, 70) << r.out << r.err;
    // The message holds the object's address, which can differ between runs, so it is matched in
    // two parts around it.
    EXPECT_TRUE(has(r.err, "FATAL: movie: decoder object 0x")) << r.err;
    EXPECT_TRUE(has(r.err, " constructed twice\n")) << r.err;
}

TEST(OvMovieThreads, TheDestructorsEndTheHostDecoderAndOnlyD0RunsTheGamesCode)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        // Called again inside the child for the record it returns, whose vptr is the value the
        // host constructor must store in the object.
        const MovieGuest &g = movie_fakes_bind();
        MovieObject a(window), b(window);
        a.construct();
        b.construct();
        EXPECT_EQ(a.word(0), g.vptr);
        MovieStats st;
        EXPECT_EQ(movie_stats(a.addr(), &st), 1);

        // In the Itanium C++ ABI D0 is the deleting destructor, D1 the complete-object one and D2
        // the base-object one. The host ends its decoder for all three, but for D0 it then calls
        // the game's code, with the object's vtable pointer still in place.
        a.call(MOVIE_D0);
        EXPECT_EQ(movie_stats(a.addr(), &st), 0);
        EXPECT_EQ(a.word(0), g.vptr);
        EXPECT_EQ(a.word(1), 0u);
        std::vector<MovieOriginalCall> calls = movie_fake_originals();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].entry, MOVIE_D0);
        EXPECT_EQ(calls[0].x[0], a.addr());

        // The count of recorded calls stays at the one made by D0 for a, which shows that D1 is
        // served by the host alone.
        b.call("_ZN5movie7DecoderD1Ev");
        EXPECT_EQ(movie_fake_originals().size(), 1u) << "the game's destructor is not run";
        EXPECT_EQ(b.word(1), 0u);
        EXPECT_EQ(movie_playing(), 0);
        // The records are gone: the game's own code serves the objects now.
        EXPECT_EQ(a.call(MOVIE_START), movie_original_result(MOVIE_START));
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // One line for each of the two objects, so the D0 and the D1 path both report the end of a
    // decoder.
    EXPECT_EQ(count_of(r.err, " destroyed after 0 frames (0 dropped to keep time)\n"), 2u) << r.err;
}

// --- configuration -------------------------------------------------------------------------------

TEST(OvMovieThreads, ConfigureTakesVp9OfEvenSizesUpTo4096)
{
    // Width and height must each be even and between 2 and 4096, and the mime string must match to
    // the last character: a trailing space is refused. 4098x4096 checks that one side over the
    // limit is enough.
    const struct {
        const char *mime;
        int w, h;
        uint64_t status;
    } cases[] = {
        {"video/x-vnd.on2.vp9", 1920, 1080, ST_OK},
        {"video/x-vnd.on2.vp9", 4096, 4096, ST_OK},
        {"video/x-vnd.on2.vp9", 2, 2, ST_OK},
        {"video/x-vnd.on2.vp9", 1921, 1080, ST_UNSUPPORTED},
        {"video/x-vnd.on2.vp9", 1920, 1081, ST_UNSUPPORTED},
        {"video/x-vnd.on2.vp9", 0, 1080, ST_UNSUPPORTED},
        {"video/x-vnd.on2.vp9", 1920, 0, ST_UNSUPPORTED},
        {"video/x-vnd.on2.vp9", -2, 64, ST_UNSUPPORTED},
        {"video/x-vnd.on2.vp9", 4098, 4096, ST_UNSUPPORTED},
        {"video/x-vnd.on2.vp9", 8192, 8192, ST_UNSUPPORTED},
        {"video/x-vnd.on2.vp9", 8194, 8194, ST_UNSUPPORTED},
        {"video/x-vnd.on2.vp8", 64, 64, ST_UNSUPPORTED},
        {"video/x-vnd.on2.vp9 ", 64, 64, ST_UNSUPPORTED},
        {nullptr, 64, 64, ST_UNSUPPORTED},
    };
    // All cases run on one object, so Configure may be called again without a Stop, and a refused
    // call does not keep a later one from being accepted.
    ChildResult r = movie_child([&](const OverrideWindow &window) {
        MovieObject m(window);
        m.construct();
        for (const auto &c : cases)
            EXPECT_EQ(m.configure(c.w, c.h, c.mime), c.status)
                << (c.mime ? c.mime : "(none)") << " " << c.w << "x" << c.h;
        // A null description pointer gets ST_NULL, unlike a description without a mime, which gets
        // ST_UNSUPPORTED.
        EXPECT_EQ(m.call(MOVIE_CONFIGURE, {0}), ST_NULL);
        m.call(MOVIE_D2);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The frame size in this line is 1920 x 1080 x 3 / 2 = 3110400 bytes.
    EXPECT_TRUE(has(r.err, "movie: configured 1920x1080 VP9, 4 input buffers of 2048 KiB, 8 output "
                           "frames of 3110400 bytes\n"))
        << r.err;
    EXPECT_TRUE(has(r.err, "movie: configure: mime video/x-vnd.on2.vp9 1921x1080 not supported\n"));
    EXPECT_TRUE(has(r.err, "movie: configure: mime video/x-vnd.on2.vp8 64x64 not supported\n"));
    EXPECT_TRUE(has(r.err, "movie: configure: mime (none) 64x64 not supported\n"));
    // One line for each accepted row of the table: 1920x1080, 4096x4096 and 2x2.
    EXPECT_EQ(count_of(r.err, "movie: configured "), 3u);
}

TEST(OvMovieThreads, OnlyTheNv12OutputFormatCanBeConfigured)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        MovieObject m(window);
        // The constructor accepts output format 2 and creates a host decoder; the refusal comes
        // from Configure. Start then answers as if Configure had not been called.
        m.construct(MOVIE_TYPE_VP9, 2);
        EXPECT_NE(m.word(1), 0u) << "a host decoder all the same";
        EXPECT_EQ(m.configure(64, 64), ST_UNSUPPORTED);
        EXPECT_EQ(m.call(MOVIE_START), ST_NOT_CONFIGURED);
        m.call(MOVIE_D2);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "movie: output format 2 not implemented on the host (NV12 = 3 only)\n"));
}

TEST(OvMovieThreads, TheOutputDescriptionAndSizeFollowTheConfiguredPicture)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        MovieObject m(window);
        m.construct();
        // Set to -1 so that the 0 and the 1 below can only come from the call. Before Configure
        // the size is 0, but the call still succeeds.
        int size = -1, count = -1;
        EXPECT_EQ(m.call(MOVIE_GET_OUTPUT_SIZE, {guest_addr(&size), guest_addr(&count)}), ST_OK);
        EXPECT_EQ(size, 0);
        EXPECT_EQ(count, 1);
        MovieMediaData md;
        // Unlike the size, the description has no value for a decoder without a configuration, so
        // this call fails.
        EXPECT_EQ(m.call(MOVIE_GET_OUTPUT_FORMAT, {guest_addr(&md)}), ST_ERROR);
        EXPECT_EQ(m.call(MOVIE_GET_OUTPUT_FORMAT, {0}), ST_NULL);
        EXPECT_EQ(m.call(MOVIE_GET_OUTPUT_SIZE, {0, guest_addr(&count)}), ST_NULL);
        EXPECT_EQ(m.call(MOVIE_GET_OUTPUT_SIZE, {guest_addr(&size), 0}), ST_NULL);

        EXPECT_EQ(m.configure(1920, 1080), ST_OK);
        EXPECT_EQ(m.call(MOVIE_GET_OUTPUT_SIZE, {guest_addr(&size), guest_addr(&count)}), ST_OK);
        EXPECT_EQ(size, 3110400);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(m.call(MOVIE_GET_OUTPUT_FORMAT, {guest_addr(&md)}), ST_OK);
        // The picture is tightly packed: both strides equal the width, and chroma starts right
        // after the luma at 1920 x 1080 = 2073600.
        const std::vector<std::pair<std::string, int>> ints = {{"width", 1920},
                                                               {"height", 1080},
                                                               {"stride", 1920},
                                                               {"slice-height", 1080},
                                                               {"color-format", 21},
                                                               {"crop-width", 1920},
                                                               {"crop-height", 1080},
                                                               {"nv12-y-stride", 1920},
                                                               {"nv12-uv-stride", 1920},
                                                               {"nv12-y-offset", 0},
                                                               {"nv12-uv-offset", 1920 * 1080}};
        // The order of the keys is checked as well as their values. The thirteen are the eleven
        // integers above plus "mime" and "crop".
        const char *order[] = {"mime",          "width",         "height",         "stride",
                               "slice-height",  "color-format",  "crop",           "crop-width",
                               "crop-height",   "nv12-y-stride", "nv12-uv-stride", "nv12-y-offset",
                               "nv12-uv-offset"};
        // ASSERT, because the loop indexes both arrays up to 13.
        ASSERT_EQ(md.entries.size(), 13u);
        for (size_t i = 0; i < 13; i++)
            EXPECT_EQ(md.entries[i].key, order[i]);
        EXPECT_EQ(md.entries[0].text, "video/raw");
        for (const auto &kv : ints)
            EXPECT_EQ(md.find_int(kv.first), kv.second) << kv.first;
        const MovieMediaData::Entry *crop = md.find("crop");
        ASSERT_TRUE(crop);
        EXPECT_EQ(crop->kind, MovieMediaData::RECT);
        // The rectangle's right and bottom are inclusive, hence 1919 and 1079, while "crop-width"
        // and "crop-height" hold the full 1920 and 1080.
        EXPECT_EQ(std::vector<int>(crop->rect, crop->rect + 4),
                  (std::vector<int>{0, 0, 1919, 1079}));
        m.call(MOVIE_D2);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// --- the input queue -----------------------------------------------------------------------------

TEST(OvMovieThreads, InputBuffersAreHandedOutOldestFirstOnlyAfterStart)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        MovieObject m(window);
        m.construct();
        // Starting at 7 shows that a refused call still writes its outputs: the index becomes -1
        // and the count 0.
        int index = 7, count = 7;
        EXPECT_EQ(m.call(MOVIE_ACQUIRE_INPUT, {guest_addr(&index), guest_addr(&count)}),
                  ST_NO_INPUT);
        EXPECT_EQ(index, -1);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(m.configure(64, 64), ST_OK);
        // Configure alone is not enough; buffers are handed out after Start.
        EXPECT_EQ(m.call(MOVIE_ACQUIRE_INPUT, {guest_addr(&index), guest_addr(&count)}),
                  ST_NO_INPUT);
        EXPECT_EQ(m.call(MOVIE_START), ST_OK);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(m.call(MOVIE_ACQUIRE_INPUT, {guest_addr(&index), guest_addr(&count)}), ST_OK);
            EXPECT_EQ(index, i);
            // The count is the number of buffers still free after this one was taken, so it goes
            // 3, 2, 1, 0.
            EXPECT_EQ(count, 3 - i);
        }
        EXPECT_EQ(m.call(MOVIE_ACQUIRE_INPUT, {guest_addr(&index), guest_addr(&count)}),
                  ST_NO_INPUT);
        EXPECT_EQ(index, -1);
        EXPECT_EQ(m.call(MOVIE_ACQUIRE_INPUT, {0, guest_addr(&count)}), ST_NULL);
        EXPECT_EQ(m.call(MOVIE_ACQUIRE_INPUT, {guest_addr(&index), 0}), ST_NULL);
        m.call(MOVIE_D2);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(OvMovieThreads, InputBuffersAreGuestMemoryOfTwoMiB)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        MovieObject m(window);
        m.construct();
        MovieBuffer b;
        EXPECT_EQ(m.call(MOVIE_GET_INPUT, {0, guest_addr(&b)}), ST_ERROR) << "not configured";
        EXPECT_EQ(b.base, 0u);
        EXPECT_EQ(b.capacity, 0u);
        EXPECT_EQ(m.configure(64, 64), ST_OK);
        std::vector<uint64_t> bases;
        for (int i = 0; i < 4; i++) {
            // A fresh record for each index, so that a call which writes nothing cannot pass on
            // the values of the one before.
            b = MovieBuffer();
            EXPECT_EQ(m.call(MOVIE_GET_INPUT, {(uint64_t)i, guest_addr(&b)}), ST_OK);
            EXPECT_NE(b.base, 0u);
            EXPECT_EQ(b.base % 4096, 0u);
            EXPECT_EQ(b.capacity, (uint64_t)IN_CAP);
            EXPECT_EQ(b.offset, 0);
            EXPECT_EQ(b.size, IN_CAP);
            memset((void *)(uintptr_t)b.base, i, IN_CAP); // writable, all of it
            bases.push_back(b.base);
        }
        // The buffers need not lie in the order of their indices. Once sorted, it is enough to
        // compare neighbours: a distance of at least IN_CAP rules out any overlap.
        std::sort(bases.begin(), bases.end());
        for (size_t i = 1; i < bases.size(); i++)
            EXPECT_GE(bases[i] - bases[i - 1], (uint64_t)IN_CAP) << "the buffers do not overlap";
        // Four buffers have the indices 0 to 3, so 4 is the first one past the end. -1 reaches the
        // call as a 64-bit value with all bits set and must not pass as a valid index.
        for (int64_t bad : {-1, 4, 1000}) {
            b = MovieBuffer();
            EXPECT_EQ(m.call(MOVIE_GET_INPUT, {(uint64_t)bad, guest_addr(&b)}), ST_ERROR) << bad;
            EXPECT_EQ(b.base, 0u);
            EXPECT_EQ(b.size, 0);
        }
        EXPECT_EQ(m.call(MOVIE_GET_INPUT, {0, 0}), ST_NULL);
        m.call(MOVIE_D2);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(OvMovieThreads, SendRefusesBuffersAndRangesTheGameDoesNotHold)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        MovieObject m(window);
        m.construct();
        EXPECT_EQ(m.configure(64, 64), ST_OK);
        int index = -1, count = 0;
        // Index 0 exists after Configure, yet sending it fails twice: once before Start, and once
        // after it while the buffer has not been acquired.
        EXPECT_EQ(m.call(MOVIE_SEND_INPUT, {0, 0, 0, 0, 0}), ST_ERROR) << "not started";
        EXPECT_EQ(m.call(MOVIE_START), ST_OK);
        EXPECT_EQ(m.call(MOVIE_SEND_INPUT, {0, 0, 0, 0, 0}), ST_ERROR) << "not acquired";
        EXPECT_EQ(m.call(MOVIE_ACQUIRE_INPUT, {guest_addr(&index), guest_addr(&count)}), ST_OK);
        // The first two rows end one byte past the buffer: 0 + 2097153 and 1 + 2097152. The others
        // have a negative size, a negative offset, and an index on either side of the valid range.
        const struct {
            int64_t index, offset, size;
        } refused[] = {{0, 0, IN_CAP + 1}, {0, 1, IN_CAP}, {0, 0, -1},
                       {0, -1, 1},         {4, 0, 1},      {-1, 0, 1}};
        // A refused send leaves the buffer with the caller, so index 0 can still be sent after all
        // six.
        for (const auto &c : refused)
            EXPECT_EQ(m.call(MOVIE_SEND_INPUT,
                             {(uint64_t)c.index, (uint64_t)c.offset, (uint64_t)c.size, 0, 0}),
                      ST_ERROR)
                << c.index << " " << c.offset << "+" << c.size;
        // The whole buffer is a valid range; zeros make no frame, so the worker refuses it.
        EXPECT_EQ(m.call(MOVIE_SEND_INPUT, {0, 1, IN_CAP - 1, 0, 0}), ST_OK);
        // Send reports only that the input was accepted. The worker's refusal comes later and does
        // not change the ST_OK above.
        m.wait_quiet();
        EXPECT_EQ(m.call(MOVIE_ACQUIRE_INPUT, {guest_addr(&index), guest_addr(&count)}), ST_OK);
        EXPECT_EQ(m.call(MOVIE_SEND_INPUT, {(uint64_t)index, 0, IN_CAP, 0, 0}), ST_OK);
        m.call(MOVIE_D2);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// --- decoding ------------------------------------------------------------------------------------

TEST(OvMovieThreads, PicturesAreLibvpxsOwnInNv12InOrderWithTheirTimes)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        Vp9Stream s = vp9_stream(64, 48, 20);
        std::vector<std::vector<uint8_t>> want = reference_nv12(s);
        Playing p(window, 64, 48);
        const size_t bytes = 64 * 48 * 3 / 2;
        // Filled by play_unpaced and compared with the output events below.
        int ticks = 0;
        size_t k = 0;
        std::vector<Out> outs = play_unpaced(
            p.m, s,
            [&](const Out &o) {
                // The 16 extra bytes hold a pattern, and the capacity passed on includes them. A
                // copy that wrote more than the picture would change got[bytes].
                std::vector<uint8_t> got(bytes + 16, 0xEE);
                // Offset and size start at -1, so the zeros and the picture size checked below
                // must have been written by the call.
                MovieBuffer b = {guest_addr(got.data()), got.size(), -1, -1};
                EXPECT_EQ(p.m.call(MOVIE_GET_OUTPUT, {(uint64_t)o.index, guest_addr(&b)}), ST_OK);
                if (o.flags & MOVIE_FLAG_EOS) {
                    EXPECT_EQ(b.offset, 0);
                    EXPECT_EQ(b.size, 0) << "the marker holds no picture";
                    return;
                }
                EXPECT_EQ(b.offset, 0);
                EXPECT_EQ(b.size, (int)bytes);
                // ASSERT guards the index into want. In this lambda it ends the callback only;
                // play_unpaced carries on and still releases the output.
                ASSERT_LT(k, want.size());
                EXPECT_EQ(o.time, s.pts[k]);
                EXPECT_TRUE(std::equal(want[k].begin(), want[k].end(), got.begin())) << k;
                EXPECT_EQ(got[bytes], 0xEE) << "nothing past the picture";
                k++;
            },
            &ticks);
        EXPECT_EQ(k, 20u);
        // Twenty pictures and the end-of-stream marker.
        ASSERT_EQ(outs.size(), 21u);
        EXPECT_EQ(outs.back().flags, (unsigned)MOVIE_FLAG_EOS);
        EXPECT_EQ(p.events.format(), 1);
        EXPECT_EQ(p.events.error(), 0);
        // No exact count, because several buffers given back between two ticks can share one input
        // event.
        EXPECT_GE(p.events.input(), 1);
        EXPECT_EQ(p.events.output(), ticks) << "one output event per tick that handed pictures";
        MovieStats st;
        ASSERT_EQ(movie_stats(p.m.addr(), &st), 1);
        EXPECT_EQ(st.frames, 20u);
        // The marker counts as handed but not as a decoded frame, hence 21 against 20.
        EXPECT_EQ(st.handed, 21u);
        EXPECT_EQ(st.errors, 0u);
        EXPECT_EQ(st.dropped, 0u);
        EXPECT_GT(st.decode_ns, 0u);
        // The total decode time includes the longest single decode, so it can be no smaller.
        EXPECT_GE(st.decode_ns, st.max_ns);
        p.m.call(MOVIE_D2);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "movie: end of stream after 20 frames (decode ")) << r.err;
    EXPECT_FALSE(has(r.err, "first kept")) << "libvpx gives one VP9 picture per input";
}

TEST(OvMovieThreads, OutputsAreCopiedOnlyWhenHeldAndIntoBuffersLargeEnough)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        Vp9Stream s = vp9_stream(64, 48, 2);
        Playing p(window, 64, 48);
        movie_set_pace(0);
        EXPECT_EQ(p.m.send(s.frames[0], s.pts[0]), ST_OK);
        EXPECT_EQ(p.m.send(s.frames[1], s.pts[1]), ST_OK);
        p.m.wait_quiet();
        Cpu cpu = {};
        movie_tick(&cpu);
        // Frames 0 and 1 hold the pictures, waiting for the game.
        EXPECT_EQ(p.m.release_output(0), ST_ERROR) << "still in the ready queue";
        int64_t time = -1;
        unsigned flags = 9;
        // Taking the output moves frame 0 from the ready queue to the caller. From here on it can
        // be copied and released.
        EXPECT_EQ(p.m.acquire_output(&time, &flags), 0);
        EXPECT_EQ(time, s.pts[0]);
        EXPECT_EQ(flags, 0u);

        // 3072 bytes hold the luma plane alone; the picture needs 4608.
        std::vector<uint8_t> small(64 * 48);
        MovieBuffer b = {guest_addr(small.data()), small.size(), -1, -1};
        EXPECT_EQ(p.m.call(MOVIE_GET_OUTPUT, {0, guest_addr(&b)}), ST_ERROR);
        EXPECT_EQ(b.size, 0) << "the range is cleared first";
        // The capacity of 1 << 20 would be enough, so it is the null base that causes the refusal.
        // It is logged with the same message, naming 1048576 bytes.
        MovieBuffer none = {0, 1 << 20, -1, -1};
        EXPECT_EQ(p.m.call(MOVIE_GET_OUTPUT, {0, guest_addr(&none)}), ST_ERROR);
        EXPECT_EQ(p.m.call(MOVIE_GET_OUTPUT, {0, 0}), ST_NULL);
        // -1 and 8 lie outside the eight frames. 2 and 5 are valid indices of frames that the game
        // does not hold.
        for (int bad : {-1, 2, 5, 8})
            EXPECT_EQ(p.m.call(MOVIE_GET_OUTPUT, {(uint64_t)bad, guest_addr(&b)}), ST_ERROR) << bad;

        // With a description first, or the description alone.
        std::vector<uint8_t> big(64 * 48 * 2);
        b = {guest_addr(big.data()), big.size(), -1, -1};
        MovieMediaData md;
        EXPECT_EQ(p.m.call(MOVIE_GET_OUTPUT_MD, {0, guest_addr(&b), guest_addr(&md)}), ST_OK);
        EXPECT_EQ(b.size, 64 * 48 * 3 / 2);
        EXPECT_EQ(md.find_int("nv12-uv-offset"), 64 * 48);
        MovieMediaData alone;
        // The buffer pointer may be null in this call, which then fills the description alone. The
        // description pointer may not.
        EXPECT_EQ(p.m.call(MOVIE_GET_OUTPUT_MD, {0, 0, guest_addr(&alone)}), ST_OK);
        EXPECT_EQ(alone.entries.size(), 13u);
        EXPECT_EQ(p.m.call(MOVIE_GET_OUTPUT_MD, {0, 0, 0}), ST_NULL);
        MovieMediaData format;
        EXPECT_EQ(p.m.call(MOVIE_GET_OUTPUT_BUFFER_FORMAT, {0, guest_addr(&format)}), ST_OK);
        EXPECT_EQ(format.find_int("width"), 64);
        EXPECT_EQ(p.m.call(MOVIE_GET_OUTPUT_BUFFER_FORMAT, {0, 0}), ST_NULL);

        EXPECT_EQ(p.m.release_output(0), ST_OK);
        EXPECT_EQ(p.m.release_output(0), ST_ERROR) << "no longer held";
        EXPECT_EQ(p.m.call(MOVIE_GET_OUTPUT_BUFFER_FORMAT, {0, guest_addr(&format)}), ST_ERROR);
        MovieMediaData unused;
        b = {guest_addr(big.data()), big.size(), -1, -1};
        // Frame 0 was released, so building the description fails and the buffer record is not
        // touched. MOVIE_GET_OUTPUT, in contrast, clears the range before it fails.
        EXPECT_EQ(p.m.call(MOVIE_GET_OUTPUT_MD, {0, guest_addr(&b), guest_addr(&unused)}),
                  ST_ERROR);
        EXPECT_EQ(b.size, -1) << "the description's failure comes first";
        for (int bad : {-1, 8})
            EXPECT_EQ(p.m.release_output(bad), ST_ERROR) << bad;
        // The second picture kept its place in the queue through all the calls on frame 0.
        EXPECT_EQ(p.m.acquire_output(), 1);
        EXPECT_EQ(p.m.acquire_output(), -1);
        int index, count;
        int64_t t;
        unsigned f;
        // Called directly and not through acquire_output, in order to see the status and the index
        // the entry writes when nothing is ready.
        EXPECT_EQ(p.m.call(MOVIE_ACQUIRE_OUTPUT, {guest_addr(&index), guest_addr(&t),
                                                  guest_addr(&f), guest_addr(&count)}),
                  ST_NO_OUTPUT);
        EXPECT_EQ(index, -1);
        EXPECT_EQ(p.m.call(MOVIE_ACQUIRE_OUTPUT,
                           {guest_addr(&index), 0, guest_addr(&f), guest_addr(&count)}),
                  ST_NULL);
        p.m.call(MOVIE_D2);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.err, "movie: output buffer of 3072 bytes for a 4608-byte frame\n"), 1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "movie: output buffer of 1048576 bytes for a 4608-byte frame\n"), 1u);
}

TEST(OvMovieThreads, EventsGoToTheRegisteredRecordsInKindOrder)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        Vp9Stream s = vp9_stream(64, 48, 1);
        MovieObject m(window);
        MovieEvents events;
        m.construct();
        m.register_events(&events);
        EXPECT_EQ(m.configure(64, 48), ST_OK);
        EXPECT_EQ(m.call(MOVIE_START), ST_OK);
        movie_set_pace(0);
        EXPECT_EQ(m.send(s.frames[0], 0), ST_OK);
        m.wait_quiet();
        // Start has already signalled an input event, so the tick's signals are counted from here.
        size_t before = movie_fake_signals().size();
        Cpu cpu = {};
        movie_tick(&cpu);
        std::vector<uint64_t> sig = movie_fake_signals();
        // The first tick with a picture signals three events: the input buffer came back, an
        // output is ready, and the output format is known.
        ASSERT_EQ(sig.size(), before + 3);
        EXPECT_EQ(sig[before], events.event[MOVIE_EV_INPUT]);
        EXPECT_EQ(sig[before + 1], events.event[MOVIE_EV_OUTPUT]);
        EXPECT_EQ(sig[before + 2], events.event[MOVIE_EV_FORMAT]);

        // A kind without a record is not signalled; without records nothing is.
        events.event[MOVIE_EV_OUTPUT] = 0;
        // The picture is taken although its event is now 0. Events only notify; the queue works
        // without them.
        EXPECT_EQ(m.release_output(m.acquire_output()), ST_OK);
        // The first frame is a key frame, so it can be sent again and decodes without the frames
        // before it.
        EXPECT_EQ(m.send(s.frames[0], 33333), ST_OK);
        m.wait_quiet();
        movie_tick(&cpu);
        EXPECT_EQ(events.output(), 1);
        // One event from Start and one from each of the two ticks so far. The format event does
        // not come a second time.
        EXPECT_EQ(events.input(), 3);
        EXPECT_EQ(m.register_events(nullptr), ST_OK);
        EXPECT_EQ(m.release_output(m.acquire_output()), ST_OK);
        size_t quiet = movie_fake_signals().size();
        EXPECT_EQ(m.send(s.frames[0], 66666), ST_OK);
        m.wait_quiet();
        movie_tick(&cpu);
        // With the records unregistered the picture is still decoded, but the tick adds no signal.
        EXPECT_EQ(movie_fake_signals().size(), quiet);
        m.call(MOVIE_D2);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(OvMovieThreads, RefusedInputsCountAsErrorsAndTheFirstFourAreLogged)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        Playing p(window, 64, 48);
        EXPECT_EQ(p.m.call(MOVIE_GET_LAST_ERROR), ST_OK);
        std::vector<uint8_t> junk(300, 0);
        // Six inputs are two more than the limit on logged errors, so the count of errors and the
        // count of log lines must come apart: 6 and 4.
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(p.m.send(junk, i * 1000), ST_OK);
            // Waiting for each input gives its buffer back before the next send. There are four
            // buffers for six inputs.
            p.m.wait_quiet();
        }
        Cpu cpu = {};
        movie_tick(&cpu);
        MovieStats st;
        ASSERT_EQ(movie_stats(p.m.addr(), &st), 1);
        EXPECT_EQ(st.errors, 6u);
        EXPECT_EQ(st.frames, 0u);
        // At least one, because errors found between two ticks may share an event.
        EXPECT_GE(p.events.error(), 1);
        EXPECT_EQ(p.m.call(MOVIE_GET_LAST_ERROR), ST_ERROR);
        EXPECT_EQ(p.m.acquire_output(), -1) << "no picture came of them";
        // The error stays readable until Reset clears it.
        EXPECT_EQ(p.m.call(MOVIE_RESET), ST_OK);
        EXPECT_EQ(p.m.call(MOVIE_GET_LAST_ERROR), ST_OK);
        p.m.call(MOVIE_D2);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.err, "movie: VP9 decode error on a 300-byte frame at "), 4u) << r.err;
    EXPECT_TRUE(has(r.err, "movie: VP9 decode error on a 300-byte frame at 0 us: ")) << r.err;
}

TEST(OvMovieThreads, AProgressLineEvery600Frames)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        // 1201 frames cross the marks of 600 and 1200 and then go one further, so a line printed
        // at the end of the stream would be noticed as a third. With the marker the player returns
        // 1202 outputs.
        Vp9Stream s = vp9_stream(32, 32, 1201);
        Playing p(window, 32, 32);
        EXPECT_EQ(play_unpaced(p.m, s).size(), 1202u);
        p.m.call(MOVIE_D2);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.err, "movie: 600 frames, decode "), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "movie: 1200 frames, decode "), 1u);
    EXPECT_EQ(count_of(r.err, " frames, decode "), 2u);
}

// A new picture size in the middle of a movie cannot go into its output frames: that movie ends
// with an error and its end of stream, the process goes on, and Flush starts it over.
TEST(OvMovieThreads, AStreamThatChangesItsSizeEndsThatMovie)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        // The wider stream is there for its first frame, a key frame, which brings the new size
        // with it.
        Vp9Stream s = vp9_stream(64, 48, 3), wider = vp9_stream(96, 48, 1);
        Playing p(window, 64, 48);
        movie_set_pace(0);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(p.m.send(s.frames[(size_t)i], s.pts[(size_t)i]), ST_OK);
        // The three good pictures are decoded before the wrong one is sent, so they must still be
        // handed out ahead of the marker.
        p.m.wait_quiet();
        EXPECT_EQ(p.m.send(wider.frames[0], 100000), ST_OK);
        p.m.wait_quiet();
        Cpu cpu = {};
        movie_tick(&cpu);
        unsigned flags = 0;
        // The outputs are taken and not released, so the marker has to come in another frame.
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(p.m.acquire_output(nullptr, &flags), i);
            EXPECT_EQ(flags, 0u);
        }
        // Nobody sent an end of stream. The decoder makes this marker itself, so that a game
        // waiting for the end can finish.
        int marker = p.m.acquire_output(nullptr, &flags);
        EXPECT_GE(marker, 0);
        EXPECT_EQ(flags, (unsigned)MOVIE_FLAG_EOS);
        EXPECT_EQ(p.events.error(), 1);
        EXPECT_EQ(p.m.call(MOVIE_GET_LAST_ERROR), ST_ERROR);

        // Later inputs come back unread.
        int inputs = p.events.input();
        EXPECT_EQ(p.m.send(s.frames[0], 200000), ST_OK);
        p.m.wait_quiet();
        movie_tick(&cpu);
        EXPECT_EQ(p.m.acquire_output(), -1);
        // The input buffer is given back and signalled although nothing was decoded from it. A
        // game that keeps feeding does not run out of buffers.
        EXPECT_EQ(p.events.input(), inputs + 1);

        EXPECT_EQ(p.m.call(MOVIE_FLUSH), ST_OK);
        EXPECT_EQ(p.m.send(s.frames[0], 0), ST_OK);
        p.m.wait_quiet();
        movie_tick(&cpu);
        EXPECT_GE(p.m.acquire_output(), 0) << "the movie plays again after Flush";
        MovieStats st;
        ASSERT_EQ(movie_stats(p.m.addr(), &st), 1);
        // The counters run on across Flush: three frames before the error and one after it.
        EXPECT_EQ(st.frames, 4u);
        EXPECT_EQ(st.errors, 1u);
        p.m.call(MOVIE_D2);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // 0x102 is libvpx's value for I420, so in this case the size is what differs.
    EXPECT_TRUE(has(r.err, "movie: VP9 picture of 96x48 (image format 0x102) at 100000 us differs "
                           "from the configured 64x48 I420; the movie ends here\n"))
        << r.err;
    EXPECT_FALSE(has(r.err, "FATAL")) << r.err;
}

TEST(OvMovieThreads, TheEndOfStreamWaitsForAFreeOutputFrame)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        Vp9Stream s = vp9_stream(64, 48, OUT_BUFS);
        Playing p(window, 64, 48);
        movie_set_pace(0);
        Cpu cpu = {};
        // Eight frames go through four input buffers, so the worker must give each buffer back
        // before the sends go on.
        for (int i = 0; i < OUT_BUFS; i++) {
            EXPECT_EQ(p.m.send(s.frames[(size_t)i], s.pts[(size_t)i]), ST_OK);
            p.m.wait_quiet();
        }
        movie_tick(&cpu);
        std::vector<int> held;
        // The game now holds all eight output frames and the worker has none left to put anything
        // into.
        for (int i = 0; i < OUT_BUFS; i++)
            held.push_back(p.m.acquire_output());
        EXPECT_EQ(held, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
        int index = p.m.acquire_input();
        EXPECT_EQ(p.m.call(MOVIE_SEND_INPUT, {(uint64_t)index, 0, 0, 300000, MOVIE_FLAG_EOS}),
                  ST_OK);
        // The wait returns although the marker is still pending: a worker that lacks an output
        // frame counts as quiet.
        p.m.wait_quiet();
        // The marker's input buffer has not come back yet, so the same index cannot be sent a
        // second time.
        EXPECT_EQ(p.m.call(MOVIE_SEND_INPUT, {(uint64_t)index, 0, 0, 300000, 0}), ST_ERROR)
            << "already pending";
        movie_tick(&cpu);
        EXPECT_EQ(p.m.acquire_output(), -1) << "every frame is held by the game";
        // Frame 5 is the only free one, so the marker must arrive in it. Releasing it is also what
        // lets the worker go on.
        EXPECT_EQ(p.m.release_output(5), ST_OK);
        p.m.wait_quiet();
        movie_tick(&cpu);
        unsigned flags = 0;
        EXPECT_EQ(p.m.acquire_output(nullptr, &flags), 5);
        EXPECT_EQ(flags, (unsigned)MOVIE_FLAG_EOS);
        p.m.call(MOVIE_D2);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "movie: end of stream after 8 frames (decode ")) << r.err;
}

// --- Stop, Reset, Flush --------------------------------------------------------------------------

TEST(OvMovieThreads, StopReleasesTheCodecAndStartNeedsANewConfigure)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        Vp9Stream s = vp9_stream(64, 48, 2);
        MovieObject m(window);
        MovieEvents events;
        m.construct();
        m.register_events(&events);
        // A refused Start signals no input event as long as none is owed.
        EXPECT_EQ(m.call(MOVIE_START), ST_NOT_CONFIGURED);
        EXPECT_EQ(events.input(), 0);
        EXPECT_EQ(m.configure(64, 48), ST_OK);
        EXPECT_EQ(m.call(MOVIE_START), ST_OK);
        EXPECT_EQ(events.input(), 1);
        EXPECT_EQ(m.send(s.frames[0], 0), ST_OK);
        // No tick follows this decode, so the event for the returned input buffer has not been
        // signalled yet when Stop comes.
        m.wait_quiet();
        EXPECT_EQ(m.call(MOVIE_STOP), ST_OK);
        int size = -1, count = -1;
        EXPECT_EQ(m.call(MOVIE_GET_OUTPUT_SIZE, {guest_addr(&size), guest_addr(&count)}), ST_OK);
        // Stop drops the configuration: the size is back to what a new decoder reports, and the
        // input buffers are gone too.
        EXPECT_EQ(size, 0);
        EXPECT_EQ(count, 1);
        // The worker's input event is still owed: Start hands it over all the same.
        EXPECT_EQ(m.call(MOVIE_START), ST_NOT_CONFIGURED);
        EXPECT_EQ(events.input(), 2);
        int index = 0;
        EXPECT_EQ(m.call(MOVIE_ACQUIRE_INPUT, {guest_addr(&index), guest_addr(&count)}),
                  ST_NO_INPUT);
        MovieBuffer b;
        EXPECT_EQ(m.call(MOVIE_GET_INPUT, {0, guest_addr(&b)}), ST_ERROR);

        EXPECT_EQ(m.configure(64, 48), ST_OK);
        EXPECT_EQ(m.call(MOVIE_START), ST_OK);
        Vp9Stream again = vp9_stream(64, 48, 2);
        // Two pictures and the marker. The decoder works again after a new Configure and Start on
        // the same object.
        EXPECT_EQ(play_unpaced(m, again).size(), 3u);
        m.call(MOVIE_D2);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "movie: stop after 1 frames (0 dropped to keep time; decode ")) << r.err;
}

TEST(OvMovieThreads, FlushStartsTheMovieOverFromItsFirstFrame)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        Vp9Stream s = vp9_stream(64, 48, 6);
        Playing p(window, 64, 48);
        movie_set_pace(0);
        // After the tick one of these pictures is held by the caller and two wait in the ready
        // queue, so Flush meets both kinds.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(p.m.send(s.frames[(size_t)i], s.pts[(size_t)i]), ST_OK);
        p.m.wait_quiet();
        Cpu cpu = {};
        movie_tick(&cpu);
        EXPECT_EQ(p.m.acquire_output(), 0);
        EXPECT_EQ(p.m.call(MOVIE_FLUSH), ST_OK);
        EXPECT_EQ(p.m.acquire_output(), -1) << "the ready pictures are gone";
        EXPECT_EQ(p.m.release_output(0), ST_ERROR) << "so is the held one";
        // A fresh context: the stream decodes from its key frame again.
        std::vector<Out> outs = play_unpaced(p.m, s);
        // Six pictures and the marker, beginning again at the first time. The three frames sent
        // before Flush leave nothing behind.
        ASSERT_EQ(outs.size(), 7u);
        EXPECT_EQ(outs[0].time, s.pts[0]);
        EXPECT_EQ(p.events.error(), 0);
        p.m.call(MOVIE_D2);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// --- concurrency ---------------------------------------------------------------------------------

// Four decoders fed and drained on four threads while a fifth presents; each movie comes out
// whole and in order.
TEST(OvMovieThreads, DecodersOnSeveralThreadsWithTicksFromAnother)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        Vp9Stream s = vp9_stream(64, 48, 24);
        // Set once before any thread starts, as the switch is shared by all decoders of the
        // process.
        movie_set_pace(0);
        std::vector<MovieObject> objects(4, MovieObject(window));
        std::vector<MovieEvents> events(4);
        for (size_t i = 0; i < 4; i++) {
            objects[i].construct();
            objects[i].register_events(&events[i]);
            EXPECT_EQ(objects[i].configure(64, 48), ST_OK);
            EXPECT_EQ(objects[i].call(MOVIE_START), ST_OK);
        }
        int done = 0;
        std::thread presenter([&] {
            Cpu cpu = {};
            // The acquire load pairs with the players' atomic increments. The presenter has to
            // outlive them all, because outputs are handed over by its ticks.
            while (__atomic_load_n(&done, __ATOMIC_ACQUIRE) < 4) {
                movie_tick(&cpu);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        std::vector<std::thread> players;
        std::vector<int> pictures(4, 0);
        for (size_t i = 0; i < 4; i++) {
            // i is captured by value, since the loop goes on changing it while the thread runs.
            // The captured objects and vectors outlive the threads, which are joined below.
            players.emplace_back([&, i] {
                const MovieObject &m = objects[i];
                size_t next = 0;
                bool eos_sent = false;
                // Below any time in the stream, so that a first picture at time 0 passes the
                // strict comparison.
                int64_t last = -1;
                for (int pass = 0; pass < 20000; pass++) {
                    feed(m, s, &next, &eos_sent);
                    int64_t time;
                    unsigned flags;
                    int index = m.acquire_output(&time, &flags);
                    if (index < 0) {
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                        continue;
                    }
                    // Released before the flag is looked at, so the marker's frame goes back as
                    // well.
                    EXPECT_EQ(m.release_output(index), ST_OK);
                    if (flags & MOVIE_FLAG_EOS)
                        break;
                    EXPECT_GT(time, last);
                    last = time;
                    // Each thread writes its own element, and the main thread reads them after the
                    // joins, so no lock is needed.
                    pictures[i]++;
                }
                // Also reached when the passes run out. Otherwise the presenter would wait for
                // this player without end.
                __atomic_add_fetch(&done, 1, __ATOMIC_ACQ_REL);
            });
        }
        for (auto &t : players)
            t.join();
        presenter.join();
        for (size_t i = 0; i < 4; i++) {
            EXPECT_EQ(pictures[i], 24) << i;
            objects[i].call(MOVIE_D0);
        }
        EXPECT_EQ(movie_playing(), 0);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Stop, Flush and destruction wait for a decode that runs and throw its picture away.
TEST(OvMovieThreads, QuiescingWhileTheWorkerDecodes)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        // Larger pictures than in the other cases make it likely that the worker is still decoding
        // when the call under test arrives.
        Vp9Stream s = vp9_stream(640, 480, 4);
        // Round 0 tests Stop and round 1 Flush, while round 2 goes straight to the destructor with
        // all inputs outstanding.
        for (int round = 0; round < 3; round++) {
            Playing p(window, 640, 480);
            movie_set_pace(0);
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(p.m.send(s.frames[(size_t)i], s.pts[(size_t)i]), ST_OK);
            if (round == 0) {
                EXPECT_EQ(p.m.call(MOVIE_STOP), ST_OK);
                // Checked at once, without wait_quiet: Stop itself must have waited for the
                // worker.
                EXPECT_TRUE(movie_quiet(p.m.addr()));
            } else if (round == 1) {
                EXPECT_EQ(p.m.call(MOVIE_FLUSH), ST_OK);
                // If a flushed input were still decoded, its picture would be ready after this
                // wait and the tick would hand it over.
                p.m.wait_quiet();
                Cpu cpu = {};
                movie_tick(&cpu);
                EXPECT_EQ(p.m.acquire_output(), -1) << "nothing of the flushed inputs";
            }
            p.m.call(MOVIE_D0);
        }
        EXPECT_EQ(movie_playing(), 0);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// --- what others ask -----------------------------------------------------------------------------

TEST(OvMovie, UnknownObjectsHaveNoStatsAndAQuietWorker)
{
    ChildResult r = movie_child([](const OverrideWindow &) {
        MovieStats st;
        // Two zero words of memory stand in for a decoder object that was not constructed.
        uint64_t nothing[2] = {};
        EXPECT_EQ(movie_stats(guest_addr(nothing), &st), 0);
        // An unknown object counts as quiet, so a loop that waits for the worker ends after the
        // decoder is gone.
        EXPECT_EQ(movie_quiet(guest_addr(nothing)), 1);
        EXPECT_EQ(movie_playing(), 0);
        Cpu cpu = {};
        movie_tick(&cpu); // nothing to do
        EXPECT_TRUE(movie_fake_signals().empty());
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// --- pacing --------------------------------------------------------------------------------------

static uint64_t fake_now;

// The clock is passed as a plain function, so its time lives in fake_now. The unit is nanoseconds,
// while the times of the frames are microseconds.
static uint64_t fake_clock(void)
{
    return fake_now;
}

// Sends the frames (at most four), waits for the worker and ticks once at now.
static void send_all(const MovieObject &m, const std::vector<std::vector<uint8_t>> &frames,
                     const std::vector<int64_t> &times)
{
    // An empty frame in the list stands for the end of stream. Time does not move here; handing
    // over is left to tick_at.
    for (size_t i = 0; i < frames.size(); i++)
        EXPECT_EQ(m.send(frames[i], times[i], frames[i].empty() ? MOVIE_FLAG_EOS : 0), ST_OK);
    m.wait_quiet();
}

// The outputs one tick at now hands over, each released at once.
static std::vector<Out> tick_at(const MovieObject &m, uint64_t now)
{
    // Set before the tick, which reads the clock to decide what is due.
    fake_now = now;
    Cpu cpu = {};
    movie_tick(&cpu);
    std::vector<Out> outs;
    Out o;
    while ((o.index = m.acquire_output(&o.time, &o.flags)) >= 0) {
        outs.push_back(o);
        // Released at once, so the number of free output frames does not influence what later
        // ticks hand over.
        EXPECT_EQ(m.release_output(o.index), ST_OK);
    }
    return outs;
}

static std::vector<int64_t> times_of(const std::vector<Out> &outs)
{
    std::vector<int64_t> t;
    for (const Out &o : outs)
        t.push_back(o.time);
    return t;
}

// In nanoseconds: T0 is one second and MS one millisecond.
enum : uint64_t { T0 = 1000000000, MS = 1000000 };

TEST(OvMoviePacingThreads, TheFirstPictureSetsTheOriginAndAnEarlierOneCountsAsDue)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        Vp9Stream s = vp9_stream(64, 48, 3);
        Playing p(window, 64, 48);
        movie_set_clock(fake_clock);
        movie_set_pace(1);
        fake_now = T0;
        // The second time lies before the first, and the marker's lies far ahead of all the
        // others. The four entries fill the four input buffers.
        send_all(p.m, {s.frames[0], s.frames[1], s.frames[2], {}},
                 {500000, 100000, 566666, 10000000});
        // The 500000 us picture becomes the origin at T0. The second one is due as well, but a
        // paced tick hands over one picture, so it waits for the next tick.
        EXPECT_EQ(times_of(tick_at(p.m, T0)), (std::vector<int64_t>{500000}));
        EXPECT_EQ(times_of(tick_at(p.m, T0 + 1)), (std::vector<int64_t>{100000}))
            << "a time before the origin's is due at the origin";
        // 566666 - 500000 = 66666 us, which is 66666000 ns after the origin. One nanosecond
        // earlier nothing may come.
        EXPECT_TRUE(tick_at(p.m, T0 + 66666000 - 1).empty());
        EXPECT_EQ(times_of(tick_at(p.m, T0 + 66666000)), (std::vector<int64_t>{566666}));
        std::vector<Out> end = tick_at(p.m, T0 + 66666001);
        ASSERT_EQ(end.size(), 1u) << "the marker's time lies 9.5 s ahead";
        EXPECT_EQ(end[0].flags, (unsigned)MOVIE_FLAG_EOS);

        // Flush starts a new timeline at the next handed picture.
        EXPECT_EQ(p.m.call(MOVIE_FLUSH), ST_OK);
        send_all(p.m, {s.frames[0], s.frames[1]}, {500000, 533333});
        // On the old timeline this picture would be 49 s late. As the new origin it is on time,
        // and the next one follows 33333 us after it.
        EXPECT_EQ(times_of(tick_at(p.m, 50 * T0)), (std::vector<int64_t>{500000}));
        EXPECT_TRUE(tick_at(p.m, 50 * T0 + 33333000 - 1).empty());
        EXPECT_EQ(times_of(tick_at(p.m, 50 * T0 + 33333000)), (std::vector<int64_t>{533333}));
        MovieStats st;
        ASSERT_EQ(movie_stats(p.m.addr(), &st), 1);
        EXPECT_EQ(st.dropped, 0u);
        // Three pictures and the marker before Flush, two pictures after it.
        EXPECT_EQ(st.handed, 6u);
        // Puts the default clock back before the decoder is destroyed.
        movie_set_clock(nullptr);
        p.m.call(MOVIE_D2);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(OvMoviePacingThreads, APictureMoreThanHalfAnIntervalBehindItsSuccessorIsDropped)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        Vp9Stream s = vp9_stream(64, 48, 4);
        Playing p(window, 64, 48);
        movie_set_clock(fake_clock);
        movie_set_pace(1);
        // Four frames about 33 ms apart, sent without a marker, so the handed count below is made
        // up of pictures alone.
        send_all(p.m, s.frames, s.pts);
        EXPECT_EQ(times_of(tick_at(p.m, T0)), (std::vector<int64_t>{0}));
        // At 90 ms the picture of 33 ms is 57 ms behind, more than 1.5 x 33 ms: dropped; the one
        // of 67 ms is due and shown; the one of 100 ms waits.
        EXPECT_EQ(times_of(tick_at(p.m, T0 + 90 * MS)), (std::vector<int64_t>{s.pts[2]}));
        EXPECT_TRUE(tick_at(p.m, T0 + 99 * MS).empty());
        EXPECT_EQ(times_of(tick_at(p.m, T0 + 100 * MS)), (std::vector<int64_t>{s.pts[3]}));
        MovieStats st;
        ASSERT_EQ(movie_stats(p.m.addr(), &st), 1);
        EXPECT_EQ(st.dropped, 1u);
        // All decoded pictures are accounted for: three handed and one dropped make four.
        EXPECT_EQ(st.handed + st.dropped, st.frames);
        movie_set_clock(nullptr);
        p.m.call(MOVIE_D2);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Presents every period of the fake clock against a 30 fps movie, feeding as the probe does.
TEST(OvMoviePacingThreads, PacedAgainstPresentsAt60And15Hz)
{
    // The period is in nanoseconds and the allowed lag in microseconds. Presents at 60 Hz come
    // twice in a frame interval, so a picture waits at most one period. At 15 Hz two pictures fall
    // due in one period, so some must be dropped.
    const struct {
        uint64_t period;
        bool drops;
        int64_t lag_max;
    } cases[] = {{16666666, false, 16667}, {66666666, true, 100000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.period);
        ChildResult r = movie_child([&](const OverrideWindow &window) {
            Vp9Stream s = vp9_stream(64, 48, 45);
            Playing p(window, 64, 48);
            movie_set_clock(fake_clock);
            movie_set_pace(1);
            fake_now = T0;
            size_t next = 0;
            bool eos_sent = false, end = false;
            int presents = 0, shown = 0, most = 0;
            int64_t worst = 0, base_time = 0;
            uint64_t base_clock = 0;
            // Ends at the marker; the bound stops a movie that does not end.
            while (!end && presents < 1000) {
                feed(p.m, s, &next, &eos_sent);
                p.m.wait_quiet();
                presents++;
                // The clock moves by exactly one period for each present, however long the
                // decoding takes, so the result does not depend on the machine.
                std::vector<Out> outs = tick_at(p.m, fake_now + c.period);
                int pictures = 0;
                for (const Out &o : outs) {
                    if (o.flags & MOVIE_FLAG_EOS) {
                        end = true;
                        continue;
                    }
                    // The first picture shown fixes the pair of movie time and clock time from
                    // which the lag of the others is measured.
                    if (!shown++) {
                        base_time = o.time;
                        base_clock = fake_now;
                    }
                    // The clock difference is divided by 1000 to give microseconds. With origin 0,
                    // a picture of 33333 us shown two 60 Hz periods later gives 33333332 / 1000 -
                    // 33333 = 0.
                    int64_t lag = base_time + (int64_t)((fake_now - base_clock) / 1000) - o.time;
                    EXPECT_GE(lag, 0) << "handed before its time";
                    worst = std::max(worst, lag);
                    pictures++;
                }
                most = std::max(most, pictures);
            }
            MovieStats st;
            ASSERT_EQ(movie_stats(p.m.addr(), &st), 1);
            // No present may show two pictures at once, even at 15 Hz, where the movie has to
            // catch up by dropping.
            EXPECT_EQ(most, 1);
            EXPECT_LE(worst, c.lag_max);
            // No picture is lost without being counted: each of the 45 was shown or dropped.
            EXPECT_EQ((uint64_t)shown + st.dropped, 45u);
            EXPECT_EQ(st.dropped > 0, c.drops);
            if (!c.drops) {
                // The movie's length in 60 Hz periods: 44 intervals of 1/30 s are about 88. The
                // margins leave room for the start and for the marker.
                double span = (double)(s.pts[44] - s.pts[0]) / 1e6 * 60;
                EXPECT_GE(presents, span - 1);
                EXPECT_LE(presents, span + 4);
            }
            movie_set_clock(nullptr);
            p.m.call(MOVIE_D2);
        });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

TEST(OvMoviePacingThreads, WithoutAClockOfItsOwnTheKernelsClockPaces)
{
    ChildResult r = movie_child([](const OverrideWindow &window) {
        Vp9Stream s = vp9_stream(64, 48, 2);
        Playing p(window, 64, 48);
        movie_set_pace(1);
        // A clock is set and taken away again, to show that nullptr goes back to the kernel's
        // clock and does not keep the last one.
        movie_set_clock(fake_clock);
        movie_set_clock(nullptr);
        fake_now = 1; // ignored from here on
        kern_test_clock(5 * T0);
        send_all(p.m, s.frames, s.pts);
        Cpu cpu = {};
        movie_tick(&cpu);
        EXPECT_EQ(p.m.release_output(p.m.acquire_output()), ST_OK);
        // One nanosecond before the second picture is due, so a tick that read any other time
        // would be likely to show it too early or not at the next step.
        kern_test_clock(5 * T0 + 33333000 - 1);
        movie_tick(&cpu);
        EXPECT_EQ(p.m.acquire_output(), -1);
        kern_test_clock(5 * T0 + 33333000);
        movie_tick(&cpu);
        EXPECT_EQ(p.m.acquire_output(), 1);
        kern_test_clock(0);
        p.m.call(MOVIE_D2);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(OvMoviePacingThreads, TheSettingDecidesUntilTheProbesSwitchDoes)
{
    // As with the host switch, only the exact text "0" turns pacing off. The tick then hands over
    // all three pictures at once and not just the first.
    const struct {
        const char *value;
        size_t first_tick; // pictures the first tick hands of three decoded
    } cases[] = {{nullptr, 1}, {"0", 3}, {"00", 1}, {"1", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        std::vector<Setting> settings;
        if (c.value)
            settings.push_back({"ZYQ_MOVIE_PACE", c.value});
        ChildResult r = movie_child(settings, [&](const OverrideWindow &window) {
            Vp9Stream s = vp9_stream(64, 48, 3);
            Playing p(window, 64, 48);
            movie_set_clock(fake_clock);
            send_all(p.m, s.frames, s.pts);
            EXPECT_EQ(tick_at(p.m, T0).size(), c.first_tick);
            // The switch wins over the setting; a negative one reads the setting again.
            movie_set_pace(0);
            // The time has not moved, so the pictures still waiting come out because of the switch
            // alone: two in the paced cases, none when the first tick took all three.
            EXPECT_EQ(tick_at(p.m, T0).size(), 3 - c.first_tick);
            movie_set_pace(-1);
            send_all(p.m, s.frames, s.pts);
            // The new pictures have the same times as the first three, and the clock still stands
            // at T0. The first tick therefore hands the same number as before if the setting is
            // back in force.
            EXPECT_EQ(tick_at(p.m, T0).size(), c.first_tick);
            movie_set_clock(nullptr);
            p.m.call(MOVIE_D2);
        });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The setting is logged when it is read: once at the beginning and once after the negative
        // switch. This holds for an unset value too.
        EXPECT_EQ(count_of(r.err, "movie: ZYQ_MOVIE_PACE "), 2u) << r.err;
    }
}

} // namespace ov_movie_test
