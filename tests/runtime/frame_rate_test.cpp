// Frame pacing with display times given by the test (a fake clock) and the patch families of
// the runtime core's table. Every case runs in a child: the pacing keeps its state in statics.
#include <math.h>
#include <string.h>

#include <gtest/gtest.h>

#include "core/patch.h"
#include "core/rt_core.h"
#include "runtime/frame_rate.h"
#include "runtime/gfx.h"
#include "runtime/hostfn.h"
#include "runtime/movie.h"
#include "runtime/trace.h"
#include "tests/support/guest_arena.h"
#include "tests/support/settings.h"
#include "tests/support/text.h"

static const uint64_t T0 = 1000000000000ull; // display times start at 1000 s
// The fraction is cut off, so 120 of these intervals add up to 999999960 ns, which still prints as
// 1.000 s in the performance lines.
static const uint64_t NS_120 = 8333333;      // 1/120 s

// Reads one float at a byte offset into the patch page, where the frame step code leaves its
// results. memcpy keeps the read free of alignment and aliasing assumptions.
static float word(uint32_t off)
{
    float v;
    memcpy(&v, rt_patch_page() + off, sizeof v);
    return v;
}

// Fails the child (status 1) with the condition's text.
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "check failed: %s\n", #cond);                                          \
            _exit(1);                                                                              \
        }                                                                                          \
    } while (0)

// The tolerance is relative above 1 and a flat 1e-5 below it: 120 may be off by 0.0012, while
// 1/120 (0.00833) and 1/60 (0.01667) remain far apart.
static bool near(double a, double b)
{
    return fabs(a - b) < 1e-5 * (fabs(b) > 1 ? fabs(b) : 1);
}

TEST(FrameRate, RealTimeStepFromDisplayIntervals)
{
    ChildResult r = run_with_settings({}, [] {
        rt_patch_add("fps60", 1);
        rt_patch_add("realtime", 1);
        frame_step_init();
        CHECK(frame_step_realtime() && !frame_rate_paced());
        // Before any present the words hold a step of 1/60 s. The word at 4 is the step in
        // seconds, the one at 0 is 30 times it (0.5) and the one at 8 is 60 times it (1.0).
        CHECK(near(word(0), 0.5) && near(word(4), 1.0 / 60) && near(word(8), 1.0));
        frame_step_present(T0, 1);
        CHECK(frame_step_world_us() == 0);
        CHECK(near(word(0), 0.5)); // one present measures nothing
        for (int i = 1; i <= 3; i++) {
            // Equal intervals keep the average at 1/120 s from the first one on, so the words must
            // already be right at i = 1, without waiting for five samples.
            frame_step_present(T0 + i * NS_120, 1);
            CHECK(near(word(0), 0.25) && near(word(4), 1.0 / 120) && near(word(8), 0.5));
        }
        // The clock counts in microseconds: 3 intervals of 8333333 ns are 24999.999 us, cut to
        // 24999, which is also 3 * 8333.
        CHECK(frame_step_world_us() == 3 * 8333);
        // A gap of 0.3 s: the samples go, no step is written, the world clock stands still and
        // the game clock advances by the step before.
        int64_t world = frame_step_world_us();
        frame_step_present(T0 + 3 * NS_120 + 300000000, 1);
        CHECK(near(word(4), 1.0 / 120));
        CHECK(frame_step_world_us() == world);
        // The next interval starts a fresh average.
        frame_step_present(T0 + 3 * NS_120 + 300000000 + 2 * NS_120, 1);
        // The samples from before the gap must be gone: averaged with the three intervals of 1/120
        // s, this one of 2/120 s would give 1.25/120 instead.
        CHECK(near(word(4), 2.0 / 120) && near(word(8), 1.0));
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("frame rate: present interval 1..3 (above 30 fps), real-time step "
                         "(5-frame average of display intervals, at most 1/15 s)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("frame step: world clock starts at present 1, 0.00 s after the guest "
                         "started"),
              std::string::npos);
}

TEST(FrameRate, GameClockAdvancesByThePreviousStepOverAGap)
{
    ChildResult r = run_with_settings({}, [] {
        rt_patch_add("realtime", 1);
        frame_step_init();
        for (int i = 0; i < 6; i++)
            frame_step_present(T0 + i * 16666667ull, 1);
        // Ticks count sixtieths of a second. Six presents have only five intervals between them,
        // so the total of 6 shows that the first present also advances the clock, by the initial
        // 1/60 s.
        uint64_t before = frame_step_ticks(); // 6 steps of 1/60 s
        CHECK(before == 6);
        for (int i = 0; i < 6; i++) // six gaps, each stepping the held 1/60 s
            frame_step_present(T0 + 5 * 16666667ull + (i + 1) * 400000000ull, 1);
        // The gaps of 0.4 s add one tick apiece, 6 + 6 = 12. Stepped by real time, a single gap
        // would have added 24.
        CHECK(frame_step_ticks() == 12);
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(FrameRate, PerformanceLinesEvery120Frames)
{
    ChildResult r = run_with_settings({}, [] {
        rt_trace = RT_TRACE_PERF;
        rt_patch_add("realtime", 1);
        frame_step_init();
        // 241 presents give 240 intervals, hence two reports. Every third present passes interval
        // 3, so 120 frames split 80/0/40. The speed must still read 1.000, because with the
        // real-time step the interval is counted but does not scale the game step.
        for (int i = 0; i <= 240; i++)
            frame_step_present(T0 + (uint64_t)i * NS_120, i % 3 ? 1 : 3);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "[host] fps: 120 frames in 1.000 s (120.0 fps), 1.000 s game "
                              "stepped, speed 1.000; interval 1/2/3+ 80/0/40\n"),
              2u)
        << r.err;
}

TEST(FrameRate, LimitsAndCaps)
{
    // The caps are one second divided by the rate, rounded to the nearest nanosecond: 144 Hz gives
    // 6944444 and 60 Hz gives 16666667. A value out of range or with trailing characters (90x)
    // falls back to 120. A refresh of 0 stands for a window that has not measured its monitor yet,
    // for which 60 is used.
    struct {
        std::vector<Setting> settings;
        double refresh;
        uint64_t cap;
        const char *log;
    } cases[] = {
        {{}, 0, 8333333, "frame rate: limit 120 fps"},
        {{{"ZYQ_FPS_LIMIT", "400"}},
         0,
         8333333,
         "frame rate: ZYQ_FPS_LIMIT=400 is not 30..360 or display; 120"},
        {{{"ZYQ_FPS_LIMIT", "90x"}}, 0, 8333333, "is not 30..360 or display; 120"},
        {{{"ZYQ_FPS_LIMIT", "display"}},
         144,
         6944444,
         "frame rate: limit at the monitor's refresh rate (144.000 Hz now)"},
        {{{"ZYQ_FPS_LIMIT", "display"}},
         0,
         16666667,
         "frame rate: limit at the monitor's refresh rate (60 until the window measures it)"},
        {{{"ZYQ_FPS60", "0"}}, 0, 33333333, "frame rate: limit 30 fps"},
        {{{"ZYQ_FPS_LIMIT", "360"}}, 0, 2777778, "frame rate: limit 360 fps"},
    };
    for (const auto &c : cases) {
        ChildResult r = run_with_settings(c.settings, [&] {
            // The refresh rate is set before frame_step_init, since the limit's log line already
            // names it.
            gfx_window_set_refresh(c.refresh);
            int fps60 = rt_patch_add("fps60", 1);
            rt_patch_add("realtime", 1);
            // Until frame_step_init has run, the limit reads 0.
            CHECK(frame_step_limit_hz() == 0);
            frame_step_init();
            CHECK(frame_step_cap_ns() == c.cap);
            // The case with ZYQ_FPS60=0 is the one with a cap of 33333333 ns, and there the fps60
            // patch must end up switched off even though it was added enabled.
            CHECK(rt_patch_enabled(fps60) == (c.cap != 33333333));
        });
        EXPECT_EQ(r.status, 0) << c.log << "\n" << r.err;
        EXPECT_EQ(count_of(r.err, c.log), 1u) << r.err;
    }
}

TEST(FrameRate, WithoutStepWordsLimitsStopAt60)
{
    ChildResult r = run_with_settings({}, [] {
        rt_patch_add("realtime", 0);
        int cloth = rt_patch_add("cloth", 1);
        frame_step_init();
        // The cloth patch was added enabled. frame_step_init turns it off because its clock
        // depends on the real-time step, which is disabled here.
        CHECK(!rt_patch_enabled(cloth));
        CHECK(frame_step_limit_hz() == 60);
        frame_step_present(T0, 1);
        frame_step_present(T0 + 33333333, 2);
        frame_step_present(T0 + 66666667, 3);
        // The display times span only 4 vsyncs, yet 6 ticks pass: without the real-time step the
        // interval arguments are summed and the times do not matter.
        CHECK(frame_step_ticks() == 6); // whole vsyncs: 1 + 2 + 3
    });
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *line :
         {"frame rate: cloth clock off, it needs the real-time step (ZYQ_REALTIME=0)",
          "frame rate: limits above 60 need the real-time step (ZYQ_REALTIME=1); 60 fps",
          "frame rate: present interval 2..3 (shipping 30 fps), whole-vsync steps"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
}

TEST(FrameRate, NoPatchTable)
{
    ChildResult r = run_with_settings({}, [] {
        frame_step_init();
        // With no patch added neither pacing mode is active, and frame_menu_kind answers -1 rather
        // than one of the kinds 0 to 2 that the paced mode reports.
        CHECK(!frame_step_realtime() && !frame_rate_paced() && frame_menu_kind() == -1);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("frame rate: no patch table, shipping 30 fps whole-vsync steps"),
              std::string::npos);
}

// The game's own addresses lie where AddressSanitizer keeps its shadow gap.
#if defined(__SANITIZE_ADDRESS__)
#define NEEDS_GAME_ADDRESSES() GTEST_SKIP() << "AddressSanitizer's shadow gap holds the addresses"
#else
// In the sanitized build GTEST_SKIP returns from the function it stands in, so the macro belongs
// at the top of the TEST body itself, before the child starts and maps the arena.
#define NEEDS_GAME_ADDRESSES()
#endif

// The range runs to 0x7000F00000 and so covers the fixed addresses used below, the highest being
// 0x7000EA538C. The tests also place the objects that game pointers refer to at small offsets from
// GAME.
static const uint64_t GAME = 0x7000B00000, GAME_SIZE = 0x400000;

// Reads the game's memory directly, so the address must lie in a GuestArena that is still alive.
// The same holds for game_f.
static uint32_t game_u32(uint64_t addr)
{
    uint32_t v;
    memcpy(&v, (void *)(uintptr_t)addr, sizeof v);
    return v;
}

static float game_f(uint64_t addr)
{
    float v;
    memcpy(&v, (void *)(uintptr_t)addr, sizeof v);
    return v;
}

TEST(FrameRateThreads, CutsceneFallsBackTo30AndBack)
{
    NEEDS_GAME_ADDRESSES();
    ChildResult r = run_with_settings({}, [] {
        GuestArena game(GAME, GAME_SIZE);
        // Game memory is read and written only once the version is known;
        // OtherGameBuildsAreNotWritten covers the case without this call.
        rt_game_version_set(150);
        rt_patch_add("zyqfps", 1);
        frame_step_init();
        CHECK(frame_rate_paced() && frame_menu_kind() == 0);
        CHECK(near(word(0x40), 1.0 / 120) && near(word(0x44), 120) && near(word(0x4C), 0.25));
        CHECK(frame_step_cap_ns() == 8333333);
        CHECK(game_u32(0x7000B75C40) == 0); // the interval stays as the game has it

        *(uint8_t *)(uintptr_t)0x7000BD8F40 = 1;
        // Kind 0 is ordinary play, 1 the title screen and 2 a cutscene, which the event byte set
        // above selects.
        CHECK(frame_menu_kind() == 2);
        CHECK(frame_step_cap_ns() == 33333333);
        CHECK(game_u32(0x7000B75C40) == 2);
        *(uint32_t *)(uintptr_t)0x7000B75C40 = 7; // written once only
        CHECK(frame_step_cap_ns() == 33333333);
        CHECK(game_u32(0x7000B75C40) == 7);
        // In a cutscene the frame step at 0x48 is 1/30 s, two vsyncs, and the word at 0x4C is 30
        // times it, while the word at 0x40 stays at the single vsync of 1/60 s.
        CHECK(near(word(0x40), 1.0 / 60) && near(word(0x4C), 1) && near(word(0x48), 1.0 / 30));

        *(uint8_t *)(uintptr_t)0x7000BD8F40 = 0;
        CHECK(frame_step_cap_ns() == 8333333);
        // Leaving the cutscene writes the interval once more, as 1, which also replaces the 7
        // stored above.
        CHECK(game_u32(0x7000B75C40) == 1);
        CHECK(near(word(0x48), 1.0 / 120));

        // The title screen runs at the limit.
        uint64_t title = GAME + 0x1000;
        *(uint64_t *)(uintptr_t)0x7000C232E8 = title;
        *(uint64_t *)(uintptr_t)(title + 416) = 1;
        *(uint8_t *)(uintptr_t)0x7000BD8F40 = 1;
        // The event byte is set again, but the nonzero field at offset 416 of the title object
        // takes precedence, so this counts as the title screen and is not held to 30 fps.
        CHECK(frame_menu_kind() == 1);
        CHECK(frame_step_cap_ns() == 8333333);

        // A movie plays while a host decoder lives.
        static uint64_t decoder[2];
        MovieGuest guest = {};
        movie_set_guest(&guest);
        Cpu cpu = {};
        cpu.x[0] = (uint64_t)(uintptr_t)decoder;
        cpu.x[1] = MOVIE_TYPE_VP9;
        cpu.x[2] = MOVIE_FORMAT_NV12;
        // Runs the constructor override just as the game would, with its arguments in x0 to x2.
        // Creating the decoder is enough to make movie_playing true, and that lowers the cap even
        // on the title screen.
        hostfn_override(movie_symbols[MOVIE_CTOR])(&cpu);
        CHECK(movie_playing());
        CHECK(frame_step_cap_ns() == 33333333);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "frame rate: cutscene starts\n"), 1u) << r.err;
    // Two entries into 30 fps, one by the event byte and one by the movie; "cutscene starts" is
    // logged for the first alone.
    EXPECT_EQ(count_of(r.err, "frame rate: cutscene, 30 fps (2 vsyncs of 1/60 s)\n"), 2u);
    EXPECT_EQ(count_of(r.err, "frame rate: cutscene ends\n"), 1u);
    EXPECT_EQ(count_of(r.err, "frame rate: limit again\n"), 1u);
    EXPECT_EQ(count_of(r.err, "frame rate: title screen (event scene), at the limit\n"), 1u);
}

TEST(FrameRate, GameStepWordsAndRetentionTable)
{
    NEEDS_GAME_ADDRESSES();
    ChildResult r = run_with_settings({{"ZYQ_FPS_LIMIT", "60"}}, [] {
        GuestArena game(GAME, GAME_SIZE);
        rt_game_version_set(150);
        uint64_t p = GAME + 0x2000, q = GAME + 0x3000;
        *(uint64_t *)(uintptr_t)0x7000B900D0 = p;
        *(uint64_t *)(uintptr_t)0x7000C232C8 = q;
        rt_patch_add("zyqfps", 1);
        frame_step_init();
        frame_step_cap_ns();
        // The limit is 60 fps, but the presents come 1/120 s apart, so the checks below show that
        // the step follows the measured intervals and not the limit.
        for (int i = 0; i < 4; i++)
            frame_step_present(T0 + i * NS_120, 1);
        // 120 fps measured: step 1/120, e = 0.25.
        CHECK(near(word(0x44), 120) && near(word(0x54), 0.25) && near(word(0x5C), 0.25));
        CHECK(near(word(0x68), 0.25));
        // The first table entry belongs to a retention factor of 1 - 0.5/256 = 0.998047. It holds
        // the factor raised to e minus the factor itself, about 0.001464 for e = 0.25. The check
        // needs its own tolerance, since near would accept an error of 1e-5 on so small a value.
        double f = 1 - 0.5 / 256;
        CHECK(fabs(word(0x400) - (pow(f, 0.25) - f)) < 1e-6);
        CHECK(near(game_f(0x7000EA538C), 1.0 / 120));
        // These fields are reached through the game's own pointers, so p and q had to be stored at
        // their fixed addresses before the step was written.
        CHECK(near(game_f(p + 120), 1.0 / 120) && near(game_f(p + 124), 1.0 / 120));
        CHECK(near(game_f(q + 128), 1.0 / 120));
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(FrameRate, OtherGameBuildsAreNotWritten)
{
    NEEDS_GAME_ADDRESSES();
    ChildResult r = run_with_settings({}, [] {
        GuestArena game(GAME, GAME_SIZE);
        rt_patch_add("zyqfps", 1);
        frame_step_init();
        *(uint8_t *)(uintptr_t)0x7000BD8F40 = 1;
        CHECK(frame_step_cap_ns() == 8333333); // the event byte is not read either
        for (int i = 0; i < 3; i++)
            frame_step_present(T0 + i * NS_120, 1);
        // The arena starts zeroed, so zeros here mean that neither the interval nor the step was
        // stored.
        CHECK(game_u32(0x7000B75C40) == 0 && game_f(0x7000EA538C) == 0);
    });
    EXPECT_EQ(r.status, 0) << r.err;
}
