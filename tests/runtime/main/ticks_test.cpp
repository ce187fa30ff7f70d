// The console's tick clock runs at 19.2 MHz.
#include <gtest/gtest.h>

#include "runtime/platform/platform.h"
#include "runtime/ticks.h"

TEST(RtTicks, RunsAt19Point2MHz)
{
    uint64_t t0 = rt_ticks(), n0 = plat_counter();
    plat_sleep_ms(50);
    uint64_t t1 = rt_ticks(), n1 = plat_counter();
    // The counter is in nanoseconds: a 50 ms gap is 50,000,000 counts against 960,000 ticks, and
    // oversleeping stretches both alike.
    double rate = (double)(t1 - t0) * 1e9 / (double)(n1 - n0);
    EXPECT_NEAR(rate, 19200000.0, 19200000.0 * 0.01);
}
