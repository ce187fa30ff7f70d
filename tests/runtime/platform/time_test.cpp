// Clocks, calendar conversions, sleeping and clock scales.
#include <stdlib.h>
#include <sys/prctl.h>
#include <time.h>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"

// Checks the clocks, calendar conversions, sleeps and clock scales against fixed values and
// bounds. Sleeps are bounded from below alone, since a busy machine can stretch them. The time
// zone cases change TZ for the whole process, so they call tzset after each change and go back to
// UTC at the end.
TEST(PlatClock, MonotonicCounterInNanoseconds)
{
    EXPECT_EQ(plat_counter_hz(), 1000000000u);
    uint64_t a = plat_now_ns(), b = plat_counter();
    EXPECT_GE(b, a);
    uint64_t unix_ns = plat_unix_time_ns();
    EXPECT_GT(unix_ns, 1700000000ull * 1000000000ull);
    uint64_t up = plat_process_uptime_ns();
    EXPECT_GT(up, 0u);
    EXPECT_LT(up, 3600ull * 1000000000ull) << "a test process is younger than an hour";
}

TEST(PlatCalendar, RefusesSecondsOutsideTheYearsItKnows)
{
    struct tm tm;
    EXPECT_EQ(plat_localtime(-1, &tm), 0);
    EXPECT_EQ(plat_gmtime(-1, &tm), 0);
    // 32535215999 is the last second of the year 3000 in UTC; one more is refused.
    EXPECT_EQ(plat_localtime(32535215999ll + 1, &tm), 0);
    EXPECT_EQ(plat_gmtime(32535215999ll + 1, &tm), 0);
    ASSERT_EQ(plat_gmtime(32535215999ll, &tm), 1);
    EXPECT_EQ(tm.tm_year + 1900, 3000);
    EXPECT_EQ(tm.tm_mon, 11);
    EXPECT_EQ(tm.tm_mday, 31);
    EXPECT_EQ(tm.tm_sec, 59);
    ASSERT_EQ(plat_gmtime(0, &tm), 1);
    EXPECT_EQ(tm.tm_year, 70);
}

TEST(PlatCalendar, TimeZoneOffsetIsSecondsWestOfUtc)
{
    setenv("TZ", "UTC+5", 1); // POSIX: five hours west
    tzset();
    EXPECT_EQ(plat_tz_west(), 5 * 3600);
    struct tm tm;
    // 18000 s after the epoch is 05:00 UTC, which is midnight five hours to the west.
    ASSERT_EQ(plat_localtime(5 * 3600, &tm), 1);
    EXPECT_EQ(tm.tm_hour, 0);
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(plat_tz_west(), 0);
}

TEST(PlatCalendar, TimeZoneOffsetIsTheStandardTimesWhileDaylightSavingTimeIsInEffect)
{
    setenv("TZ", "EST5EDT,0/0,J365/25", 1); // daylight saving time all year
    tzset();
    struct tm tm;
    ASSERT_EQ(plat_localtime(1700000000, &tm), 1);
    EXPECT_GT(tm.tm_isdst, 0);
    // The offset in effect is four hours, while plat_tz_west still answers the five of standard
    // time.
    EXPECT_EQ(tm.tm_gmtoff, -4 * 3600);
    EXPECT_EQ(plat_tz_west(), 5 * 3600);
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST(PlatSleep, PreciseSleepReachesItsTarget)
{
    for (uint64_t ns : {50000ull, 2000000ull}) {
        uint64_t t0 = plat_now_ns();
        plat_sleep_ns(ns);
        EXPECT_GE(plat_now_ns() - t0, ns);
    }
}

TEST(PlatSleep, PlainSleepsLastAtLeastTheirTime)
{
    uint64_t t0 = plat_now_ns();
    plat_wait_ns(3000000);
    EXPECT_GE(plat_now_ns() - t0, 3000000u);
    t0 = plat_now_ns();
    plat_sleep_ms(2);
    EXPECT_GE(plat_now_ns() - t0, 2000000u);
}

TEST(PlatTimer, OneMillisecondSlack)
{
    plat_timer_1ms();
    // The kernel counts timer slack in nanoseconds, so 1000 is one microsecond.
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1000);
    EXPECT_EQ(plat_no_power_throttling(), 0);
}

TEST(PlatScale, GuestTicksOfOneSecondRoundDown)
{
    PlatScale s = plat_scale(19200000, 1000000000);
    EXPECT_EQ(s.q, 0u);
    // The ratio 0.0192 has no exact binary fraction. Its stored part f is cut off, so the product
    // falls just short of 19200000 and rounds down.
    EXPECT_EQ(plat_scaled(s, 1000000000), 19199999u);
    EXPECT_EQ(plat_scaled(s, 0), 0u);

    PlatScale up = plat_scale(3000, 1000);
    EXPECT_EQ(up.q, 3u);
    EXPECT_EQ(up.f, 0u);
    EXPECT_EQ(plat_scaled(up, 7), 21u);

    PlatScale same = plat_scale(5, 5);
    // A ratio of 1 must bring the largest 64-bit value through without overflow.
    EXPECT_EQ(plat_scaled(same, ~0ull), ~0ull);
}
