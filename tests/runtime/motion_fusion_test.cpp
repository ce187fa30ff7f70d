// Six-axis sensor fusion: alignment to gravity, the quarter turn about z, the ring of the newest
// states and their staleness, the gravity correction's window, the time-step fallbacks, the
// orientation staying orthonormal, and one writer with many readers.
#include <math.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/input.h"

// Feeds made-up accelerometer and gyroscope samples to a MotionFusion and checks the states
// motion_read gives back. Most tests take an instance from fusion() and step a clock of their own
// with each motion_feed. Time is an argument in nanoseconds, so nothing sleeps: one second is 250
// feeds of STEP. Rates go in as radians per second, but gyro and angle come back in turns, so
// QUARTER_PER_S reads as 0.25.
static const uint64_t T0 = 1000000000, STEP = 4000000;
static const double DOWN[3] = {0, 0, -1}, STILL[3] = {0, 0, 0};
static const double QUARTER_PER_S[3] = {0, 0, M_PI / 2};

// Instances are never freed; the test keeps them reachable until the leak check at exit (a
// static array: it has no destructor that would drop them first).
static MotionFusion *fusion(void)
{
    // A failed EXPECT does not stop the test, so the index is taken modulo 64 to stay inside the
    // array.
    static MotionFusion *made[64];
    static int n;
    EXPECT_LT(n, 64);
    made[n % 64] = motion_new();
    return made[n++ % 64];
}

// The time must lie less than 200 ms after the last sample; otherwise the read gives 0, the
// expectation fails and a zeroed state is returned.
static MotionState newest(MotionFusion *m, uint64_t now)
{
    MotionState s = {};
    EXPECT_EQ(motion_read(m, &s, 1, now), 1);
    return s;
}

static void expect_dir(const MotionState &s, const float (&dir)[9], double tolerance)
{
    for (int i = 0; i < 9; i++)
        EXPECT_NEAR(s.dir[i], dir[i], tolerance) << "element " << i;
}

static const float IDENTITY[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// At rest the sensor reads (0, 0, -1), so up, its opposite, is z and the orientation is exactly
// the identity. With no earlier sample to measure from, the step is the 4 ms fallback.
TEST(MotionFusion, FirstSampleAlignsToGravity)
{
    MotionFusion *m = fusion();
    motion_feed(m, DOWN, STILL, T0);
    MotionState s = newest(m, T0);
    EXPECT_EQ(s.sampling, 1);
    EXPECT_EQ(s.delta_ns, 4000000);
    EXPECT_EQ(s.attributes, 1u);
    EXPECT_EQ(s.reserved, 0u);
    EXPECT_EQ(s.acc[2], -1.0f);
    expect_dir(s, IDENTITY, 0);
}

TEST(MotionFusion, QuarterTurnAboutZ)
{
    MotionFusion *m = fusion();
    motion_feed(m, DOWN, STILL, T0);
    uint64_t t = T0;
    // 250 steps of 4 ms make one second, hence 0.25 turns. With the aligning sample that is 251
    // samples, and the 16 newest run down to 236.
    for (int i = 0; i < 250; i++)
        motion_feed(m, DOWN, QUARTER_PER_S, t += STEP);
    MotionState s[16];
    ASSERT_EQ(motion_read(m, s, 16, t + 1000000), 16);
    EXPECT_EQ(s[0].sampling, 251);
    EXPECT_EQ(s[15].sampling, 236);
    for (int i = 1; i < 16; i++)
        EXPECT_EQ(s[i].sampling, s[i - 1].sampling - 1) << "newest first";
    EXPECT_NEAR(s[0].gyro[2], 0.25, 1e-6);
    EXPECT_NEAR(s[0].angle[2], 0.25, 0.002);
    EXPECT_EQ(s[0].delta_ns, 4000000);
    const float quarter[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
    expect_dir(s[0], quarter, 0.01);
}

TEST(MotionFusion, ReadsTheRingUntilItIsStale)
{
    MotionFusion *m = fusion();
    MotionState s[100];
    EXPECT_EQ(motion_read(m, s, 100, T0), 0) << "nothing yet";
    uint64_t t = T0;
    for (int i = 0; i < 70; i++)
        motion_feed(m, DOWN, STILL, t += STEP);
    EXPECT_EQ(motion_read(m, s, 100, t), 64) << "the ring holds 64";
    EXPECT_EQ(s[0].sampling, 70);
    EXPECT_EQ(s[63].sampling, 7);
    EXPECT_EQ(motion_read(m, s, 0, t), 0);
    EXPECT_EQ(motion_read(m, s, -1, t), 0);
    EXPECT_EQ(motion_read(m, s, 3, t + 199999999), 3);
    EXPECT_EQ(motion_read(m, s, 3, t + 200000000), 0) << "200 ms after the last sample";
    // Times are unsigned, so a plain difference would wrap to a huge age here and count as stale.
    EXPECT_EQ(motion_read(m, s, 3, t - STEP), 3) << "a reader's clock behind the writer's";
}

TEST(MotionFusion, GravityPullsOnlyNearOneG)
{
    const double tilt = 0.3;
    const struct {
        double scale;
        bool moves;
    } cases[] = {{1.0, true}, {0.9, true}, {1.2, false}, {0.8, false}};
    for (const auto &c : cases) {
        MotionFusion *m = fusion();
        motion_feed(m, DOWN, STILL, T0);
        double n = sqrt(1 + tilt * tilt);
        // Dividing by n makes the vector 1 g long before it is scaled, so the cases differ in
        // length alone: 0.9 gives about (0.259, 0, -0.862). No rotation is fed, so only gravity
        // can move the orientation.
        const double tilted[3] = {tilt / n * c.scale, 0, -1 / n * c.scale};
        motion_feed(m, tilted, STILL, T0 + STEP);
        MotionState s = newest(m, T0 + STEP);
        double moved = 0;
        for (int i = 0; i < 9; i++)
            moved += fabs(s.dir[i] - IDENTITY[i]);
        EXPECT_EQ(moved > 1e-6, c.moves) << c.scale << " g";
    }
}

TEST(MotionFusion, RestartRealignsAndZeroesTheTotals)
{
    // Up is the opposite of acc and shows in elements 2, 5 and 8 of dir: (-1, 0, 0) gives 1, 0, 0
    // there. Zero acceleration has no direction, and z stands in.
    const struct {
        double acc[3];
        float dir[9];
    } cases[] = {
        {{0, 0, -0.3}, {1, 0, 0, 0, 1, 0, 0, 0, 1}}, // free fall: up is z
        {{0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {{0, 0, 1}, {1, 0, 0, 0, -1, 0, 0, 0, -1}}, // upside down
        // Mostly along x: y is the seed, so the first row stays well defined.
        {{-1, 0, 0}, {0, 0, 1, 1, 0, 0, 0, 1, 0}},
    };
    for (const auto &c : cases) {
        MotionFusion *m = fusion();
        uint64_t t = T0;
        motion_feed(m, DOWN, STILL, t);
        for (int i = 0; i < 10; i++)
            motion_feed(m, DOWN, QUARTER_PER_S, t += STEP);
        EXPECT_GT(newest(m, t).angle[2], 0);
        motion_restart(m);
        // This rotation would turn the axes by about 0.006 rad, far over the 1e-6 allowed, so the
        // orientation must come from gravity alone while the rotation still enters angle. The
        // number is 1 + 10 + 1 = 12.
        motion_feed(m, c.acc, QUARTER_PER_S, t += STEP);
        MotionState s = newest(m, t);
        expect_dir(s, c.dir, 1e-6);
        EXPECT_NEAR(s.angle[2], 0.25 * 0.004, 1e-7) << "only this sample's rotation";
        EXPECT_EQ(s.sampling, 12) << "numbers go on";
    }
}

TEST(MotionFusion, OddTimeStepsFallBackToFourMilliseconds)
{
    // Gaps of 0 and 200 ms are replaced, and the angle must use the replaced step too: after 200
    // ms it grows by 0.25 * 0.004 = 0.001 turns, not 0.05.
    const struct {
        uint64_t gap;
        int64_t delta_ns;
    } cases[] = {
        {STEP, 4000000},      {10000000, 10000000}, {50000000, 50000000},
        {200000000, 4000000}, {0, 4000000},
    };
    for (const auto &c : cases) {
        MotionFusion *m = fusion();
        motion_feed(m, DOWN, STILL, T0);
        motion_feed(m, DOWN, QUARTER_PER_S, T0 + c.gap);
        MotionState s = newest(m, T0 + c.gap);
        EXPECT_EQ(s.delta_ns, c.delta_ns) << c.gap;
        EXPECT_NEAR(s.angle[2], 0.25 * (double)c.delta_ns / 1e9, 1e-7) << c.gap;
    }
    MotionFusion *m = fusion();
    motion_feed(m, DOWN, STILL, T0);
    motion_feed(m, DOWN, STILL, T0 - STEP);
    EXPECT_EQ(newest(m, T0).delta_ns, 4000000) << "a clock that went back";
}

// The top 53 bits give a double in [0, 1), stretched to [-1, 1). The state must start nonzero,
// since zero maps to itself.
static double xorshift_unit(uint64_t *x)
{
    *x ^= *x << 13;
    *x ^= *x >> 7;
    *x ^= *x << 17;
    return (double)(*x >> 11) / (double)(1ull << 53) * 2 - 1;
}

TEST(MotionFusion, OrientationStaysOrthonormal)
{
    MotionFusion *m = fusion();
    uint64_t x = 0x9E3779B97F4A7C15ull, t = T0;
    for (int i = 0; i < 5000; i++) {
        // Lengths run from 1 to about 1.22 g, so some samples lie near 1 g and others well above
        // it. Braces evaluate left to right, which keeps the sequence the same on every run.
        const double acc[3] = {xorshift_unit(&x) * 0.5, xorshift_unit(&x) * 0.5, -1};
        const double gyro[3] = {xorshift_unit(&x) * 20, xorshift_unit(&x) * 20,
                                xorshift_unit(&x) * 20};
        motion_feed(m, acc, gyro, t += STEP);
    }
    MotionState s = newest(m, t);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            double d = 0;
            for (int k = 0; k < 3; k++)
                d += (double)s.dir[i * 3 + k] * s.dir[j * 3 + k];
            EXPECT_NEAR(d, i == j ? 1 : 0, 1e-5) << i << "," << j;
        }
}

TEST(MotionFusionThreads, OneGlobalInstance)
{
    std::vector<std::thread> threads;
    MotionFusion *seen[8];
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&seen, i] { seen[i] = motion_global(); });
    for (auto &t : threads)
        t.join();
    for (MotionFusion *m : seen)
        EXPECT_EQ(m, seen[0]);
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(motion_global(), seen[0]);
}

TEST(MotionFusionThreads, OneWriterManyReaders)
{
    MotionFusion *m = fusion();
    std::atomic<uint64_t> clock{T0};
    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++)
        readers.emplace_back([&] {
            MotionState s[MOTION_RING];
            while (!done.load()) {
                // The clock may lag behind the newest sample, and 0 states before the first feed
                // is no fault. Neighbours whose numbers differ by more than one would show a copy
                // mixed with a later write.
                int n = motion_read(m, s, MOTION_RING, clock.load());
                for (int i = 1; i < n; i++)
                    if (s[i].sampling != s[i - 1].sampling - 1 || s[i].attributes != 1)
                        faults++;
            }
        });
    uint64_t t = T0;
    for (int i = 0; i < 20000; i++) {
        motion_feed(m, DOWN, QUARTER_PER_S, t += STEP);
        clock.store(t);
    }
    done.store(true);
    for (auto &r : readers)
        r.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(newest(m, t).sampling, 20000);
}
