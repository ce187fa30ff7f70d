// Windows, acquire and present through the host-function window over guest objects, paced by a
// fake clock: the present schedule, its re-anchoring, the work-time average, the buffer-pacing
// margin and its clamp, the texture ring and its waits, and the refusals that end the process.
//
// The pacing state lives for the process and presents reach the back end, so every case runs
// in a child with the null back end chosen.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/perf.h"
#include "core/rt_core.h"
#include "runtime/frame_rate.h"
#include "runtime/gfx.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/movie.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/trace.h"
#include "tests/support/backend_spy.h"
#include "tests/support/child.h"
#include "tests/support/movie_guest.h"
#include "tests/support/nvn_entry.h"

// --- the fake clock ------------------------------------------------------------------------------

enum : uint64_t { START_NS = 1000000000, P60 = 16666666, MS = 1000000, YIELD_NS = 100000 };

// Time moves only when the clock's own functions or a test body change this value, so every wait
// and present time is exact and repeatable. Changes made by a body stay in its child, so each case
// starts again from START_NS.
static uint64_t fake_now = START_NS;
// Running totals that let a test tell coarse sleeping from yielding, or show that no waiting took
// place at all.
static uint64_t slept_ms, yields;

static uint64_t fake_now_ns(void)
{
    return fake_now;
}

// Advances by exactly the time asked for, so a sleep never overshoots. Any wait past its target
// therefore comes from the code under test.
static void fake_sleep_ms(uint32_t ms)
{
    slept_ms += ms;
    fake_now += ms * MS;
}

// A yield has to move the clock, or a loop that yields until a target time would spin forever. At
// 0.1 ms a step, ten yields cover the last millisecond that a whole-millisecond sleep leaves over.
static void fake_yield(void)
{
    yields++;
    fake_now += YIELD_NS;
}

static const NvnWindowClock fake_clock = {fake_now_ns, fake_sleep_ms, fake_yield};

// Runs body in a child with the null back end and the fake clock. With buffer pacing the
// configured GPU reads as "vulkan" once the null back end is chosen, since buffer pacing is off
// without a GPU.
static ChildResult in_child(const std::function<void()> &body, bool buffer_pacing = false)
{
    // The order of the steps matters: the null back end must be chosen before the GPU name
    // changes, and the clock must be in place before the body makes its first window.
    return run_in_child([&] {
        RtConfig *config = rt_config_edit();
        config->gpu = "null";
        // Called for its effect, not its result: it settles the back end while the configuration
        // still says "null". The name written afterwards is then seen only by code that reads the
        // configuration later.
        gfx_backend();
        if (buffer_pacing)
            config->gpu = "vulkan";
        nvn_window_clock(&fake_clock);
        body();
        // Carries failed expectations out of the child as its exit status. For that reason each
        // test checks r.status in the parent and prints the child's output when it is not 0.
        exit_with_test_result();
    });
}

// --- windows -------------------------------------------------------------------------------------

// A window over n textures of 1280 by 720 with the given interval, all of them active.
namespace
{

// The guest objects are members, and the window holds the addresses of the textures, so a Window
// must stay where it was built for as long as it is used.
struct Window {
    NVNtexture tex[4] = {};
    NVNwindowBuilder builder = {};
    NVNwindow window = {};

    // An active count of 0 skips the setter and keeps the builder's default, which means all n
    // textures. A negative interval is widened through int64_t, so -1 reaches the argument
    // register sign-extended.
    explicit Window(int n = 2, int interval = 1, int active = 0)
    {
        uint64_t list[4];
        // All four textures are filled in whatever n is, but the builder is handed only the first
        // n. The list itself ends with the constructor, so its entries must have been copied by
        // then.
        for (int i = 0; i < 4; i++) {
            tex_t *t = (tex_t *)&tex[i];
            t->magic = NVN_TAG_TEXTURE;
            t->d.width = 1280;
            t->d.height = 720;
            t->serial = 100 + i;
            list[i] = guest_addr(t);
        }
        nvn_call("nvnWindowBuilderSetDefaults", &builder);
        nvn_call("nvnWindowBuilderSetTextures", &builder, (uint64_t)n, guest_addr(list));
        nvn_call("nvnWindowBuilderSetPresentInterval", &builder, (uint64_t)(int64_t)interval);
        if (active)
            nvn_call("nvnWindowBuilderSetNumActiveTextures", &builder, (uint64_t)active);
        // An EXPECT and not an ASSERT, since a fatal assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(nvn_call("nvnWindowInitialize", &window, guest_addr(&builder)).x[0], 1u);
    }

    // Views the guest window's storage as the runtime's own layout, so tests read the live pacing
    // fields and not a copy.
    win_t *w() { return (win_t *)&window; }

    int acquire(const void *sync = nullptr)
    {
        // Starting at -1 means that a call which wrote no index cannot pass for one that returned
        // texture 0.
        int32_t index = -1;
        EXPECT_EQ(
            nvn_call("nvnWindowAcquireTexture", &window, guest_addr(sync), guest_addr(&index)).x[0],
            0u);
        return index;
    }

    void present(int index)
    {
        // The index is sign-extended like the interval, so that the refusal of -1 can be tested.
        // No queue object is needed here, and the first argument is null.
        nvn_call("nvnQueuePresentTexture", nullptr, guest_addr(&window), (uint64_t)(int64_t)index);
    }
};

} // namespace

TEST(NvnWindow, BuilderDefaultsAndInitialize)
{
    ChildResult r = in_child([] {
        NVNwindowBuilder b;
        // Filling with a nonzero pattern shows which fields the defaults really write. With zeroed
        // memory, a field left untouched would pass the checks for 0.
        memset(&b, 0xA5, sizeof b);
        win_builder_t *wb = (win_builder_t *)&b;
        // Set before the defaults are applied, because the device is the one field checked here
        // that they must leave alone.
        wb->dev = 0x1234;
        nvn_call("nvnWindowBuilderSetDefaults", &b);
        EXPECT_EQ(wb->dev, 0x1234u);
        EXPECT_EQ(wb->native, 0u);
        EXPECT_EQ(wb->ntex, 0);
        EXPECT_EQ(wb->interval, 1);
        EXPECT_EQ(wb->active, 0);
        for (uint64_t t : wb->tex)
            EXPECT_EQ(t, 0u);
        nvn_call("nvnWindowBuilderSetNativeWindow", &b, 0x7777);
        // Three distinct numbers, not real textures. The test only compares what is stored, so
        // each slot can be told from the others.
        uint64_t list[3] = {0x10, 0x20, 0x30};
        nvn_call("nvnWindowBuilderSetTextures", &b, 3, guest_addr(list));
        EXPECT_EQ(nvn_call("nvnWindowBuilderGetNumActiveTextures", &b).x[0], 3u) << "0 means all";
        nvn_call("nvnWindowBuilderSetNumActiveTextures", &b, 2);
        EXPECT_EQ(nvn_call("nvnWindowBuilderGetNumActiveTextures", &b).x[0], 2u);

        NVNwindow win;
        // Filled like the builder, so the zeros expected below in tex[3] and pace must have been
        // written by the initialization and were not there before.
        memset(&win, 0xA5, sizeof win);
        EXPECT_EQ(nvn_call("nvnWindowInitialize", &win, guest_addr(&b)).x[0], 1u);
        const win_t *w = (const win_t *)&win;
        EXPECT_EQ(w->magic, 0x444E4957u);
        EXPECT_EQ(w->native, 0x7777u);
        EXPECT_EQ(w->ntex, 3);
        EXPECT_EQ(w->interval, 1);
        EXPECT_EQ(w->active, 2);
        EXPECT_EQ(w->tex[2], 0x30u);
        EXPECT_EQ(w->tex[3], 0u);
        EXPECT_EQ(w->pace, 0u);
        EXPECT_EQ(win.rest_[160 - 4], 0xA5) << "bytes past win_t are the game's";
        EXPECT_EQ(nvn_call("nvnWindowGetNumActiveTextures", &win).x[0], 2u);
        // Raising the count to 3 is allowed because the window has three textures, although it was
        // initialized with only two of them active.
        nvn_call("nvnWindowSetNumActiveTextures", &win, 3);
        EXPECT_EQ(w->active, 3);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Bad counts at this point are reported by a return value of 0 and a log line. The process goes
// on, unlike with the setters' refusals, so all three cases can share one child.
TEST(NvnWindow, InitializeWithInconsistentCountsIsRefused)
{
    ChildResult r = in_child([] {
        struct Case {
            int ntex, active;
        } cases[] = {{1, 0}, {3, 4}, {0, 0}};
        for (const Case &c : cases) {
            NVNwindowBuilder b = {};
            win_builder_t *wb = (win_builder_t *)&b;
            nvn_call("nvnWindowBuilderSetDefaults", &b);
            // The counts are written straight into the builder so that the initialization alone
            // judges them. The setters have checks of their own that end the process, for example
            // on an active count of 1.
            wb->ntex = c.ntex;
            wb->active = c.active;
            // A nonzero entry is needed here, or the check that nothing was copied into the window
            // would hold by itself.
            wb->tex[0] = 0x10;
            NVNwindow win = {};
            EXPECT_EQ(nvn_call("nvnWindowInitialize", &win, guest_addr(&b)).x[0], 0u) << c.ntex;
            EXPECT_EQ(((win_t *)&win)->tex[0], 0u) << "the textures are not copied";
        }
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The builder held an active count of 0 in this case. The log says 1 because 0 is resolved to
    // the texture count before the counts are judged.
    EXPECT_NE(r.err.find("nvn: WindowInitialize with 1 textures, 1 active"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nvn: WindowInitialize with 3 textures, 4 active"), std::string::npos);
    EXPECT_NE(r.err.find("nvn: WindowInitialize with 0 textures, 0 active"), std::string::npos);
}

// --- the schedule --------------------------------------------------------------------------------

// The present steps the movie clock first, whose events are signalled on the presenting
// thread's registers, and still presents the window and texture it was given.
TEST(NvnWindowThreads, APresentDeliversTheMoviesEventsAndPresentsItsOwnWindow)
{
    ChildResult r = in_child([] {
        movie_fakes_bind();
        OverrideWindow entries = movie_override_window();
        MovieObject movie(entries);
        MovieEvents events;
        movie.construct();
        movie.register_events(&events);
        EXPECT_EQ(movie.configure(64, 64), 0u);
        EXPECT_EQ(movie.call(MOVIE_START), 0u);
        EXPECT_EQ(events.input(), 1);
        // An empty input comes back from the worker with an input event owed to the game.
        EXPECT_EQ(movie.send({}, 0), 0u);
        // Once the worker is quiet, a count still at 1 means that the event is being held back and
        // not merely slow to arrive. Without this wait the next check could pass too early.
        movie.wait_quiet();
        EXPECT_EQ(events.input(), 1);

        Window win(2, 1);
        win.present(win.acquire());
        EXPECT_EQ(events.input(), 2) << "the present's movie tick signalled the owed event";
        // The event was delivered in the middle of the present, on the same registers that brought
        // its arguments. A count on this very window shows that the arguments survived.
        EXPECT_EQ(win.w()->presents, 1u);
        EXPECT_EQ(gfx_stats().frames, 1u);
        EXPECT_EQ(rt_last_frame_presented(), 1u);
        movie.call(MOVIE_D2);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// With 1 ms of work the first present falls at 1,001,000,000 ns, and the next ones are due at
// 1,017,666,666 and 1,034,333,332. Texture 0 comes back at 1,017,666,666, which is the earliest
// time frame 2 may acquire it.
TEST(NvnWindowPacing, PresentTimesArePeriodsApartAndTexturesComeBackAPeriodLater)
{
    ChildResult r = in_child([] {
        Window win(2, 1);
        std::vector<uint64_t> times;
        for (int frame = 0; frame < 8; frame++) {
            int index = win.acquire();
            EXPECT_EQ(index, frame % 2);
            if (frame >= 2) { // the texture's own present time plus one period has come
                EXPECT_GE(fake_now, times[frame - 2] + P60) << frame;
            }
            fake_now += MS; // the game's work
            win.present(index);
            // After a present, pace holds the time that present was scheduled for, and the next
            // one is counted from it.
            uint64_t t = win.w()->pace;
            times.push_back(t);
            EXPECT_EQ(win.w()->avail[index], t + P60) << frame;
            // Tickets number the presents from 1, so a texture's ticket names the last present
            // that used it.
            EXPECT_EQ(win.w()->ticket[index], (uint64_t)frame + 1);
        }
        EXPECT_EQ(times[0], START_NS + MS) << "the first present anchors the schedule";
        for (size_t i = 1; i < times.size(); i++)
            EXPECT_EQ(times[i] - times[i - 1], P60) << i;
        EXPECT_EQ(win.w()->presents, 8u);
        EXPECT_EQ(gfx_stats().frames, 8u);
        EXPECT_EQ(rt_last_frame_presented(), 8u);
        EXPECT_EQ(nvn_window_pacing().presents, 8u);
        // The waits slept whole milliseconds ending short of the target, then yielded.
        EXPECT_GT(slept_ms, 0u);
        EXPECT_GT(yields, 0u);
        EXPECT_GT(perf_total_ns(PERF_PACE), 0u);
        EXPECT_EQ(backend_spy_blit_waited(), 0u) << "no copy-out waits without buffer pacing";
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Interval 2 gives 33333333 and not twice 16666666, so the period is worked out from the whole
// interval and rounded down once. Rounding each vsync would lose a nanosecond. Intervals of 0 and
// below pace like 1.
TEST(NvnWindowPacing, PeriodFollowsThePresentInterval)
{
    struct Case {
        int interval;
        uint64_t period;
    } cases[] = {{1, 16666666}, {2, 33333333}, {3, 50000000}, {0, 16666666}, {-1, 16666666}};
    for (const Case &c : cases) {
        ChildResult r = in_child([&] {
            Window win(2, c.interval);
            int index = win.acquire();
            win.present(index);
            EXPECT_EQ(win.w()->avail[index] - win.w()->pace, c.period);
            // The second present is due one period after the first.
            index = win.acquire();
            win.present(index);
            // No time passes between building the window and its first present, so the schedule is
            // anchored at START_NS itself.
            EXPECT_EQ(win.w()->pace, START_NS + c.period);
            // The game clock advances by the vsyncs shown, at least one per present.
            int vsyncs = c.interval > 0 ? c.interval : 1;
            // Two presents at interval 3 show six vsyncs, so five or six ticks are accepted; at
            // interval 1 it is one or two.
            EXPECT_GE(frame_step_ticks(), 2u * vsyncs - 1) << c.interval;
            EXPECT_LE(frame_step_ticks(), 2u * vsyncs) << c.interval;
        });
        EXPECT_EQ(r.status, 0) << c.interval << r.out << r.err;
    }
}

// The schedule after a present late by the given nanoseconds, anchored at START_NS.
TEST(NvnWindowPacing, LatePresentsKeepThePhaseUntilAWholePeriodLate)
{
    // The two middle cases sit on either side of the limit: one nanosecond short of a period keeps
    // the phase, and exactly one period re-anchors.
    struct Case {
        uint64_t late;
        bool reanchored;
    } cases[] = {{5 * MS, false}, {P60 - 1, false}, {P60, true}, {3 * P60, true}};
    for (const Case &c : cases) {
        ChildResult r = in_child([&] {
            Window win(2, 1);
            // Presents without an acquire, which pacing allows. The assertion after it is fatal
            // because every later number is counted from this anchor.
            win.present(0);
            ASSERT_EQ(win.w()->pace, START_NS);
            // The second present is due at START_NS + P60. With 5 ms of lateness it comes at
            // 1,021,666,666 ns: pace stays at 1,016,666,666, while the texture is held until
            // 1,038,333,332, a period after it was really shown.
            fake_now = START_NS + P60 + c.late;
            win.present(1);
            EXPECT_EQ(win.w()->pace, c.reanchored ? fake_now : START_NS + P60) << c.late;
            EXPECT_EQ(win.w()->avail[1], fake_now + P60) << "a late frame is shown at once";
            // The next frame is due a period after the schedule's target.
            uint64_t due = win.w()->pace + P60;
            // Coming 3 ms early makes this present on time, so its texture's return time shows the
            // slot it was given and no lateness of its own.
            fake_now = due - 3 * MS;
            win.present(0);
            EXPECT_EQ(win.w()->avail[0], due + P60) << c.late;
        });
        EXPECT_EQ(r.status, 0) << c.late << r.out << r.err;
    }
}

// The third sample moves the average by (8000000 - 99999999) / 4, down to 76999999.25. The fourth
// moves it by (90000000 - 76999999.25) / 8, up to 78624999.34375. The average thus falls twice as
// readily as it rises.
TEST(NvnWindowPacing, WorkTimeAverageRisesSlowlyAndIgnoresLongGaps)
{
    ChildResult r = in_child([] {
        Window win(2, 1);
        // Acquire-to-present times, and the average after each.
        struct Step {
            uint64_t work;
            double ema;
        } steps[] = {
            {100000000, 0},             // 0.1 s and more is not averaged
            {99999999, 99999999},       // the first sample is taken whole
            {8000000, 76999999.25},     // a shorter time: a quarter of the way
            {90000000, 78624999.34375}, // a longer time: an eighth of the way
        };
        for (const Step &step : steps) {
            int index = win.acquire();
            fake_now += step.work;
            win.present(index);
            EXPECT_DOUBLE_EQ(nvn_window_pacing().work_ema_ns, step.ema) << step.work;
        }
        // A present without an acquire before it adds nothing.
        fake_now += 5 * MS;
        // The time since the last present must not be taken for work: only an acquire starts a
        // measurement, and the present that follows uses it up.
        win.present(0);
        EXPECT_DOUBLE_EQ(nvn_window_pacing().work_ema_ns, steps[3].ema);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// --- buffer pacing -------------------------------------------------------------------------------

TEST(NvnWindowPacing, BufferPacingRaisesTheMarginWhilePresentsAreLateUpToItsClamp)
{
    ChildResult r = in_child(
        [] {
            Window win(2, 1);
            // Both values are carried from frame to frame: margin is the last one reported, and
            // late is the test's own model of the average, checked against the runtime's at each
            // present.
            double margin = nvn_window_pacing().margin, late = 0;
            EXPECT_DOUBLE_EQ(margin, 0.05);
            int raised = 0;
            for (int i = 0; i < 200; i++) {
                int index = win.acquire();
                fake_now += 2 * P60; // every frame misses its slot
                win.present(index);
                NvnPacing p = nvn_window_pacing();
                // A late present counts as a sample of 1 with weight 1/60, so after n of them the
                // average is 1 - (59/60)^n: about 0.017 after the first, 0.033 after the second
                // and 0.111 after the seventh. The anchoring present counts as late too.
                late += (1 - late) / 60;
                EXPECT_DOUBLE_EQ(p.late_ema, late) << i;
                // Raising starts at the seventh present, where the average first passes 0.1. From
                // 0.048 in steps of 0.004 it takes 76 raises to reach 0.35, the last one cut short
                // by the clamp.
                if (late > 0.1 && margin < 0.35) {
                    EXPECT_NEAR(p.margin, margin + 0.004 > 0.35 ? 0.35 : margin + 0.004, 1e-12)
                        << i;
                    raised++;
                } else if (late < 0.03) {
                    EXPECT_NEAR(p.margin, margin - 0.002, 1e-12) << i;
                }
                margin = p.margin;
                // With buffer pacing a texture is acquirable at its present time, once its
                // present has been copied out.
                EXPECT_EQ(win.w()->avail[index], fake_now) << i;
            }
            EXPECT_GT(raised, 10);
            EXPECT_DOUBLE_EQ(nvn_window_pacing().margin, 0.35);
            EXPECT_GT(nvn_window_pacing().late_ema, 0.95);
            // The last acquire waited for the copy-out of its texture's previous present.
            EXPECT_EQ(backend_spy_blit_waited(), 198u);
        },
        true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(NvnWindowPacing, BufferPacingNarrowsTheMarginToZeroWhilePresentsHaveSlack)
{
    ChildResult r = in_child(
        [] {
            Window win(2, 1);
            // Each present narrows the margin by 0.002, so 25 of them bring 0.05 down to nothing.
            // Forty leave room to show that it then stays at zero and does not go negative.
            for (int i = 0; i < 40; i++) {
                win.acquire();
                // Indices alternate between the two textures, so i % 2 is the one just acquired.
                win.present(i % 2);
                fake_now += MS; // well before the next slot
            }
            NvnPacing p = nvn_window_pacing();
            // The anchoring present leaves the average at 1/60, about 0.017, which is already
            // under the 0.03 below which the margin narrows. Later presents only bring it down
            // further.
            EXPECT_LT(p.late_ema, 0.03) << "only the anchoring present had no slack";
            EXPECT_DOUBLE_EQ(p.margin, 0.0);
        },
        true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(NvnWindowPacing, BufferPacingIsOffWithoutAGpu)
{
    ChildResult r = in_child([] {
        // Asks for buffer pacing outright, while the configured GPU stays "null" because in_child
        // was not told to rename it. The lack of a GPU must win over the setting.
        setenv("ZYQ_PACE", "buffer", 1);
        Window win(2, 1);
        win.acquire();
        win.present(0);
        EXPECT_EQ(win.w()->avail[0], win.w()->pace + P60);
        // One present is enough to tell: with buffer pacing on, the first would already have
        // brought the margin to 0.048.
        EXPECT_DOUBLE_EQ(nvn_window_pacing().margin, 0.05) << "the margin adapts only with it";
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// --- acquire -------------------------------------------------------------------------------------

TEST(NvnWindowAcquire, IndicesCycleThroughTheActiveTextures)
{
    ChildResult r = in_child([] {
        // Four textures but three active, so the cycle must wrap at the active count and leave
        // texture 3 out.
        Window win(4, 1, 3);
        std::vector<int> got;
        for (int i = 0; i < 7; i++)
            got.push_back(win.acquire());
        EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 0, 1, 2, 0}));
        // The field is a running count of acquires and not a slot number. The seventh acquire took
        // count 6, and 6 modulo 3 gives texture 0.
        EXPECT_EQ(win.w()->next, 7u);
        EXPECT_EQ(slept_ms + yields, 0u) << "no texture was presented, so none is waited for";
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(NvnWindowAcquire, ASyncObjectReadsSignalledAtOnce)
{
    ChildResult r = in_child([] {
        Window win(2, 1);
        NVNsync sync;
        // Filled with a pattern first, so the fence value of 0 checked below has to have been
        // written.
        memset(&sync, 0xA5, sizeof sync);
        nvn_call("nvnSyncInitialize", &sync);
        win.acquire(&sync);
        const sync_t *s = (const sync_t *)&sync;
        EXPECT_EQ(s->fenced, 3u);
        EXPECT_EQ(s->fence, 0u);
        // With a timeout of 0 the wait has no time in which to be signalled, so success means that
        // the acquire had already done it.
        EXPECT_EQ(nvn_call("nvnSyncWait", &sync, 0).x[0], 0u)
            << "NVN_SYNC_WAIT_RESULT_ALREADY_SIGNALED";
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Among the values tried only "0" turns the guard off. The word "off" reads as on, just as "1"
// does, and leaving the variable unset is the same as "auto".
TEST(NvnWindowAcquire, FrameGuardSetting)
{
    struct Case {
        const char *value; // NULL for the table default
        const char *line;
    } cases[] = {
        {nullptr, "nvn: frame guard auto (off while every buffer read is a submit-time copy)"},
        {"auto", "nvn: frame guard auto (off while every buffer read is a submit-time copy)"},
        {"0", "nvn: frame guard off"},
        {"1", "nvn: frame guard on"},
        {"off", "nvn: frame guard on"},
    };
    for (const Case &c : cases) {
        ChildResult r = in_child([&] {
            // A null value removes the variable, so one inherited from the environment of the test
            // run cannot change the default case.
            if (c.value)
                setenv("ZYQ_FRAME_GUARD", c.value, 1);
            else
                unsetenv("ZYQ_FRAME_GUARD");
            Window win(2, 1);
            win.acquire();
            // The second acquire is what gives the "logged once" check its meaning, as a line
            // printed at every acquire would then appear twice.
            win.acquire();
        });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The newline is part of the search so that the whole end of the line has to match.
        EXPECT_NE(r.err.find(std::string(c.line) + "\n"), std::string::npos)
            << (c.value ? c.value : "default") << r.err;
        EXPECT_EQ(r.err.find("nvn: frame guard "), r.err.rfind("nvn: frame guard "))
            << "logged once";
    }
}

// --- refusals ------------------------------------------------------------------------------------

// A clock several threads may read and advance at once.
static std::atomic<uint64_t> shared_now{START_NS};

static uint64_t shared_now_ns(void)
{
    return shared_now.load();
}

static void shared_sleep_ms(uint32_t ms)
{
    // An atomic addition, so no thread's time is lost when two wait at once. Their waits add up,
    // however, and the clock may run past a target.
    shared_now += ms * MS;
}

static void shared_yield(void)
{
    shared_now += YIELD_NS;
}

// Fit for tests that count presents, but not for exact times, since those depend on how the
// threads interleave.
static const NvnWindowClock shared_clock = {shared_now_ns, shared_sleep_ms, shared_yield};

// The game acquires each frame on one thread while another presents the frame before: the
// pacing state they share stays whole, and every present counts.
TEST(NvnWindowThreads, OneThreadAcquiresWhileAnotherPresents)
{
    // Enumerators can be used inside the lambdas without being captured. Two frames may wait in
    // the queue of a window of three textures.
    enum { FRAMES = 300, IN_FLIGHT = 2 };
    ChildResult r = in_child([] {
        // Replaces the plain clock that in_child installed, whose variables two threads must not
        // change together. It has to happen before the window is used.
        nvn_window_clock(&shared_clock);
        Window win(3);
        std::mutex m;
        std::condition_variable cv;
        std::deque<int> ready;
        std::thread presenter([&] {
            for (int k = 0; k < FRAMES; k++) {
                int index;
                {
                    // The lock covers only the queue and is let go before the present. Holding it
                    // longer would make the two threads take turns, and the overlap under test
                    // would not occur.
                    std::unique_lock<std::mutex> hold(m);
                    cv.wait(hold, [&] { return !ready.empty(); });
                    index = ready.front();
                    ready.pop_front();
                }
                // One condition variable serves both "not empty" and "has room", so each side
                // wakes everyone and checks its own condition again.
                cv.notify_all();
                win.present(index);
            }
        });
        for (int k = 0; k < FRAMES; k++) {
            // Acquired outside the lock for the same reason, so that it can run while the other
            // thread is inside a present.
            int index = win.acquire();
            std::unique_lock<std::mutex> hold(m);
            cv.wait(hold, [&] { return ready.size() < IN_FLIGHT; });
            ready.push_back(index);
            cv.notify_all();
        }
        // The thread uses the window, the mutex and the queue by reference, so it must be finished
        // before they go out of scope. The join also makes the counts read below final.
        presenter.join();
        EXPECT_EQ(win.w()->presents, (uint64_t)FRAMES);
        EXPECT_EQ(nvn_window_pacing().presents, (uint64_t)FRAMES);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Each case needs a child of its own because the first refusal ends it. The expected messages stop
// where an address would follow, since that part differs between runs.
TEST(NvnWindow, InvalidCountsAndPresentsEndTheProcess)
{
    struct Case {
        const char *what;
        std::function<void()> body;
        std::string message;
    } cases[] = {
        {"present of index 4",
         [] {
             Window win(4, 1);
             win.present(4);
         },
         "nvn: QueuePresentTexture of image 4 on window "},
        {"present at or above ntex",
         [] {
             // Slot 2 exists in the window's storage but holds no texture here, so the limit has
             // to be the window's own count and not the size of its array.
             Window win(2, 1);
             win.present(2);
         },
         "nvn: QueuePresentTexture of image 2 on window "},
        {"present of a negative index",
         [] {
             Window win(2, 1);
             win.present(-1);
         },
         "nvn: QueuePresentTexture of image -1 on window "},
        {"present on a window never initialized",
         [] {
             // A zeroed window has no textures, so even index 0 is out of range for it.
             NVNwindow win = {};
             nvn_call("nvnQueuePresentTexture", nullptr, guest_addr(&win), 0);
         },
         "nvn: QueuePresentTexture of image 0 on window "},
        {"builder with five textures",
         [] {
             NVNwindowBuilder b = {};
             uint64_t list[5] = {};
             nvn_call("nvnWindowBuilderSetTextures", &b, 5, guest_addr(list));
         },
         "nvn: WindowBuilderSetTextures with 5 textures at 0x"},
        {"builder with textures at null",
         [] {
             NVNwindowBuilder b = {};
             nvn_call("nvnWindowBuilderSetTextures", &b, 2, 0);
         },
         "nvn: WindowBuilderSetTextures with 2 textures at (nil)"},
        {"builder with one active texture",
         [] {
             NVNwindowBuilder b = {};
             nvn_call("nvnWindowBuilderSetNumActiveTextures", &b, 1);
         },
         "nvn: unsupported active texture count 1"},
        {"builder with five active textures",
         [] {
             NVNwindowBuilder b = {};
             nvn_call("nvnWindowBuilderSetNumActiveTextures", &b, 5);
         },
         "nvn: unsupported active texture count 5"},
        {"window with more active textures than it has",
         [] {
             // The builder accepts 3 active textures, as the ring test above shows. The window
             // refuses it because it has only two.
             Window win(2, 1);
             nvn_call("nvnWindowSetNumActiveTextures", &win.window, 3);
         },
         "nvn: invalid active window texture count 3"},
    };
    for (const Case &c : cases) {
        ChildResult r = in_child(c.body);
        // A refusal exits with status 70, which sets it apart from a crash and from a failed
        // expectation.
        EXPECT_EQ(r.status, 70) << c.what << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << r.err;
    }
}

TEST(NvnWindow, CropAndIntervalChangesAreStoredAndTraced)
{
    ChildResult r = in_child([] {
        // Switched on before the window is built, because the initialization writes one of the
        // lines looked for below.
        rt_trace |= RT_TRACE_GFX;
        Window win(2, 1);
        nvn_call("nvnWindowSetCrop", &win.window, 10, 20, 640, 360);
        const int32_t want[4] = {10, 20, 640, 360};
        EXPECT_EQ(memcmp(win.w()->crop, want, sizeof want), 0);
        // The same rectangle again: it must not be traced a second time, which the parent checks
        // by finding the first and last match at the same place.
        nvn_call("nvnWindowSetCrop", &win.window, 10, 20, 640, 360);
        nvn_call("nvnWindowSetPresentInterval", &win.window, 2);
        EXPECT_EQ(win.w()->interval, 2);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The size in this line comes from the first texture itself, which is why Window fills in real
    // texture headers.
    EXPECT_NE(r.err.find("nvn: WindowInitialize 2 textures, interval 1, first 1280x720 format 0"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nvn: WindowCrop 10,20 640x360"), std::string::npos);
    EXPECT_EQ(r.err.find("nvn: WindowCrop"), r.err.rfind("nvn: WindowCrop")) << "only changes";
    EXPECT_NE(r.err.find("nvn: present interval 1 -> 2"), std::string::npos);
}
