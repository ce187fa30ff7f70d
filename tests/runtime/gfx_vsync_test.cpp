// The vsync thread: 60 ticks a second on the kernel clock, bound counters incremented and bound
// events signalled at each, the schedule kept through late wake-ups and re-based after a
// stall, and the binding limits. The thread lives for the process, so each case runs in a child.
#include <stdint.h>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "runtime/gfx.h"
#include "runtime/platform/platform.h"
#include "tests/support/child.h"
#include "tests/support/text.h"

namespace
{

uint32_t load(const uint32_t &c)
{
    return __atomic_load_n(&c, __ATOMIC_ACQUIRE);
}

// Waits until the thread has stored a tick after last; the new tick's number.
uint64_t next_tick(uint64_t last)
{
    uint64_t t;
    while ((t = gfx_vsync_ticks()) <= last)
        plat_sleep_ms(1);
    return t;
}

} // namespace

TEST(GfxVsyncThreads, ACounterBoundBeforeAnyWindowGrowsAbout60TimesASecond)
{
    in_passing_child([] {
        static uint32_t counter;
        EXPECT_EQ(gfx_vsync_ticks(), 0u);
        uint64_t t0 = kern_now_ns();
        gfx_vsync_bind_counter(&counter);
        uint64_t start = gfx_vsync_time_ns(0);
        EXPECT_GE(start, t0) << "tick 0 is due when the thread starts";
        EXPECT_EQ(gfx_vsync_time_ns(60), start + 1000000000ull);
        EXPECT_EQ(gfx_vsync_time_ns(1), start + 16666666ull);
        plat_sleep_ms(1000);
        uint32_t n = load(counter);
        // About 60; the bounds leave room for a loaded machine, not for another rate.
        EXPECT_GE(n, 45u);
        EXPECT_LE(n, 66u);
        EXPECT_LE(gfx_vsync_ticks() - n, 1u) << "one increment per tick";
    });
}

TEST(GfxVsyncThreads, ACounterBoundTwiceCountsTwiceAndAnEventBoundTwiceIsSignalledOnce)
{
    in_passing_child([] {
        static uint32_t twice, once;
        const uint64_t event = 0x1000;
        kern_bind_system_event(nullptr, event, KERN_EVENT_MANUAL_CLEAR);
        gfx_vsync_bind(event);
        gfx_vsync_bind(event);
        gfx_vsync_bind_counter(&twice);
        gfx_vsync_bind_counter(&twice);
        gfx_vsync_bind_counter(&once);
        EXPECT_EQ(kern_wait_system_event(event, 2000000000ull), 1);
        plat_sleep_ms(200);
        // Binding order within a tick: twice, twice, once; read once first.
        uint32_t b = load(once), a = load(twice);
        EXPECT_GE(a, 2 * b);
        EXPECT_LE(a, 2 * b + 4);
        EXPECT_GT(b, 3u);
    });
}

TEST(GfxVsyncThreads, EveryTickSignalsTheBoundEvents)
{
    std::string err = in_passing_child([] {
        const uint64_t events[2] = {0x2000, 0x3000};
        for (uint64_t e : events) {
            kern_bind_system_event(nullptr, e, KERN_EVENT_AUTO_CLEAR);
            gfx_vsync_bind(e);
        }
        for (int i = 0; i < 5; i++)
            for (uint64_t e : events)
                EXPECT_EQ(kern_wait_system_event(e, 2000000000ull), 1) << i;
    });
    EXPECT_FALSE(has(err, "not bound")) << err;
}

TEST(GfxVsyncThreads, AStallReBasesTheScheduleWithoutABurstOfTicks)
{
    in_passing_child([] {
        static uint32_t counter;
        uint64_t real = kern_now_ns();
        kern_test_clock(real);
        gfx_vsync_bind_counter(&counter);
        uint64_t last = next_tick(0);
        // The clock jumps a second ahead, as after a stall of the thread.
        uint64_t stalled = real + 1000000000ull;
        kern_test_clock(stalled);
        uint64_t t = last;
        while (gfx_vsync_time_ns(t = gfx_vsync_ticks()) < stalled)
            plat_sleep_ms(1);
        EXPECT_LE(t, last + 3) << "a tick or two more, not a burst of 60";
        uint64_t rebased = gfx_vsync_time_ns(t);
        EXPECT_EQ(rebased, stalled) << "the tick after the stall is due at the stall's end";
        // The following ticks are due 1/60 s apart again, from the re-based start.
        uint64_t after = next_tick(t);
        uint64_t step = gfx_vsync_time_ns(after) - gfx_vsync_time_ns(after - 1);
        EXPECT_GE(step, 16666666ull);
        EXPECT_LE(step, 16666667ull);
        EXPECT_EQ(gfx_vsync_time_ns(t), stalled) << "the start moved once";
    });
}

TEST(GfxVsyncThreads, TheSeventeenthEventAndTheFifthCounterEndTheProcess)
{
    ChildResult r = run_in_child([] {
        for (uint64_t e = 1; e <= 16; e++)
            gfx_vsync_bind(0x100 * e);
        gfx_vsync_bind(0x100); // already bound: no change
        gfx_vsync_bind(0x100 * 17);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 70);
    EXPECT_TRUE(has(r.err, "FATAL: gfx: more than 16 vsync events")) << r.err;

    r = run_in_child([] {
        static uint32_t c[5];
        for (uint32_t &x : c)
            gfx_vsync_bind_counter(&x);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 70);
    EXPECT_TRUE(has(r.err, "FATAL: gfx: more than 4 vsync counters")) << r.err;
}
