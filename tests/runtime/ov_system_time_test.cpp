// The time overrides, called through the host-function window: UTC calendar conversions both
// ways (negative times, leap days, month carries, years 1 and 9999), local calendar values and
// location names under several host time zones (each in a child with its own TZ), clock
// snapshots and the spans between them on the common clock's test switch, the clock-source id
// drawn once, the host clocks, the periodic-benefit claim through the game's own SDK code, and
// the calls that end the process.
//
// The window seals the registry and the source id is process state, so every case runs in a
// child.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "core/ldr.h"
#include "runtime/platform/platform.h"
#include "tests/support/child_checks.h"
#include "tests/support/lifted.h"
#include "tests/support/override_window.h"
#include "tests/support/settings.h"

// The names of this file, apart from those of the other test files of its batch.
namespace ov_system_time_test
{

// Calls the time overrides by mangled name and compares what they return and write with calendar
// facts, the host's clocks or each other. Inside a child, a case opens an OverrideWindow and
// passes guest addresses of local structs laid out as the game would see them; results come back
// as raw 64-bit values, cast or copied into a struct by small helpers. Output buffers are often
// filled with a marker byte first, so a field the call leaves alone shows up. The time zone has to
// be set before the window opens and any conversion runs.
static const char CLOCK_GETTIME[] = "clock_gettime";
static const char INITIALIZE[] = "_ZN2nn4time10InitializeEv";
static const char FINALIZE[] = "_ZN2nn4time8FinalizeEv";
static const char IS_INITIALIZED[] = "_ZN2nn4time13IsInitializedEv";
static const char USER_TIME[] =
    "_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE";
static const char NETWORK_TIME[] =
    "_ZN2nn4time26StandardNetworkSystemClock14GetCurrentTimeEPNS0_9PosixTimeE";
static const char STEADY_NOW[] = "_ZN2nn4time19StandardSteadyClock3nowEv";
static const char TO_CALENDAR[] = "_ZN2nn4time14ToCalendarTimeEPNS0_12CalendarTimeEPNS0_"
                                  "22CalendarAdditionalInfoERKNS0_9PosixTimeE";
static const char TO_CALENDAR_UTC[] = "_ZN2nn4time19ToCalendarTimeInUtcERKNS0_9PosixTimeE";
static const char TO_POSIX_UTC[] = "_ZN2nn4time18ToPosixTimeFromUtcERKNS0_12CalendarTimeE";
static const char SNAPSHOT_INIT[] = "_ZN2nn4time13ClockSnapshotC1Ev";
static const char SNAPSHOT_CREATE[] =
    "_ZN2nn4time13ClockSnapshot29CreateWithStandardSystemClockEPS1_";
static const char SPAN_BETWEEN[] =
    "_ZN2nn4time20CalculateSpanBetweenEPNS_8TimeSpanERKNS0_13ClockSnapshotES5_";
static const char USER_DIFFERENCE[] =
    "_ZN2nn4time48CalculateStandardUserSystemClockDifferenceByUserERKNS0_13ClockSnapshotES3_";
static const char CLAIM[] = "_ZN2nn4time39ClaimPeriodicBenefitWithUserSystemClockEPNS0_"
                            "27PeriodicBenefitClaimContextERKNS0_13ClockSnapshotERKNS_"
                            "8TimeSpanES8_PKNS0_25CheckCalendarTimeCallbackE";
static const char CLAIM_DETAIL[] = "_ZN2nn4time6detail39ClaimPeriodicBenefitWithUserSystemClockEPN"
                                   "S0_27PeriodicBenefitClaimContextERKNS0_13ClockSnapshotERKNS_"
                                   "8TimeSpanES9_PKNS0_25CheckCalendarTimeCallbackE";
static const char CORRECTION_UPDATED[] = "_ZN2nn4time6detail56GetStandardUserSystemClockAutomatic"
                                         "CorrectionUpdatedTimeEPNS0_20SteadyClockTimePointE";
static const char LOCATION_UPDATED[] = "_ZN2nn4time6detail35GetDeviceLocationNameAndUpdatedTimeEP"
                                       "NS0_12LocationNameEPNS0_20SteadyClockTimePointE";

// INVALID is expected for null pointers and for times the local conversion refuses, OTHER_SOURCE
// for a span between two snapshots whose steady clock ids differ.
static const uint64_t INVALID = 0x74, OTHER_SOURCE = 0x18074;
// Nanoseconds in a second: snapshots and calendars count seconds, while the test clock and the
// spans count nanoseconds.
static const int64_t S = 1000000000;

// Eight bytes without gaps, because the UTC conversion returns the whole struct in one 64-bit
// result. The order of the fields is therefore part of the check.
struct Cal {
    int16_t year;
    int8_t month, day, hour, minute, second, pad;
};

// Both day numbers count from 0: Thursday 1970-01-01 has day_of_week 4 (Sunday is 0) and
// day_of_year 0. The offset is in seconds east of UTC, and the name holds at most seven characters
// and its zero.
struct CalInfo {
    int32_t day_of_week, day_of_year;
    char name[8];
    uint8_t dst, pad[3];
    int32_t utc_offset;
};

// A steady clock reading in whole seconds with the 16-byte id of the clock it came from. Two
// values can be compared only when the ids are equal.
struct Point {
    int64_t value;
    uint8_t source[16];
};

// The offset is what turns steady seconds into wall-clock seconds: offset plus the steady value
// gives the POSIX time.
struct Context {
    int64_t offset;
    Point point;
};

struct Snapshot {
    Context user, network;
    int64_t user_time, network_time;
    Cal user_calendar, network_calendar;
    CalInfo user_info, network_info;
    Point steady;
    char location[36];
    uint8_t automatic_correction, type, pad[2];
};

// Contexts 64, times 16, calendars 16, infos 48, steady point 24, location 36 and the last four
// bytes add up to 208, so the compiler has added no padding. Any change to a field above must keep
// this sum.
static_assert(sizeof(Snapshot) == 208, "the console's snapshot");

// CLAIM_DETAIL is not in the list because it is no override but the symbol the claim looks up: one
// claim case adds it to the loader, the other leaves it out to reach the fatal message.
static OverrideWindow time_window(void)
{
    return OverrideWindow{CLOCK_GETTIME,   INITIALIZE,      FINALIZE,      IS_INITIALIZED,
                          USER_TIME,       NETWORK_TIME,    STEADY_NOW,    TO_CALENDAR,
                          TO_CALENDAR_UTC, TO_POSIX_UTC,    SNAPSHOT_INIT, SNAPSHOT_CREATE,
                          SPAN_BETWEEN,    USER_DIFFERENCE, CLAIM,         CORRECTION_UPDATED,
                          LOCATION_UPDATED};
}

// The body in a child whose host time zone is tz.
template <typename F>
static ChildResult in_zone(const char *tz, F body)
{
    return run_case({}, [&] {
        // tzset makes the C library read TZ again, so both calls come before the body. The change
        // stays in the child, and the next case starts from the parent's zone.
        setenv("TZ", tz, 1);
        tzset();
        body();
    });
}

static Cal utc_calendar(const OverrideWindow &w, int64_t t)
{
    uint64_t packed = w.call(TO_CALENDAR_UTC, {guest_addr(&t)});
    // The result is the struct itself, not a pointer to it, so its bytes are copied out of the
    // integer.
    Cal c;
    memcpy(&c, &packed, sizeof c);
    return c;
}

static int64_t utc_posix(const OverrideWindow &w, Cal c)
{
    // The cast back to signed is what lets times before 1970 come out negative.
    return (int64_t)w.call(TO_POSIX_UTC, {guest_addr(&c)});
}

// The pad byte is printed too, so a conversion that leaves rubbish in it fails the same comparison
// as a wrong date.
static std::string text_of(const Cal &c)
{
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d pad %d", c.year, c.month, c.day,
             c.hour, c.minute, c.second, c.pad);
    return text;
}

TEST(OvTimeUtc, CalendarTimesOfPosixTimes)
{
    // Negative times must round down to the day, not towards zero: -86401 is day -2 (-172800) plus
    // 86399 seconds, hence 23:59:59 on December 30. The year 2000 is a leap year although it
    // divides by 100, as it divides by 400.
    const struct {
        int64_t t;
        const char *calendar;
    } cases[] = {
        {0, "1970-01-01 00:00:00 pad 0"},
        {-1, "1969-12-31 23:59:59 pad 0"},
        {951782400, "2000-02-29 00:00:00 pad 0"},
        {86399, "1970-01-01 23:59:59 pad 0"},
        {1700000000, "2023-11-14 22:13:20 pad 0"},
        {-62135596800, "0001-01-01 00:00:00 pad 0"},
        {253402300799, "9999-12-31 23:59:59 pad 0"},
        {-86401, "1969-12-30 23:59:59 pad 0"},
    };
    // Tokyo is nine hours ahead, so a conversion that used the host zone by mistake would give
    // 09:00:00 for time 0.
    expect_child_passed(in_zone("Asia/Tokyo", [&] {
        OverrideWindow w = time_window();
        for (const auto &c : cases) {
            Cal cal = utc_calendar(w, c.t);
            EXPECT_EQ(text_of(cal), c.calendar) << c.t << ": the host zone does not count";
            EXPECT_EQ(utc_posix(w, cal), c.t) << "round trip of " << c.t;
        }
        // Read from the low end: 0x07B2 is 1970, then month 1 and day 1. The comparison covers all
        // 64 bits, so hour, minute, second and pad must be zero as well.
        EXPECT_EQ(w.call(TO_CALENDAR_UTC, {0}), 0x010107B2u)
            << "a null time converts time 0, packed year, month, day, hour, minute, second";
        // The last second of a day, 2100-01-01, which no longer fits a signed 32-bit time, and
        // 1969-01-01, exactly 365 days before the epoch.
        for (int64_t t : {86399ll, 4102444800ll, -31536000ll})
            EXPECT_EQ(utc_posix(w, utc_calendar(w, t)), t);
    }));
}

TEST(OvTimeUtc, PosixTimesCarryMonthsAndTakeDaysAsTheyAre)
{
    expect_child_passed(in_zone("UTC", [] {
        OverrideWindow w = time_window();
        // Months outside 1 to 12 move the year. Month -11 of 2000 is 2000 * 12 - 12 = 23988
        // months, which is 1999 * 12 and so January 1999.
        EXPECT_EQ(utc_posix(w, {2000, 13, 1, 0, 0, 0, 0}), utc_posix(w, {2001, 1, 1, 0, 0, 0, 0}));
        EXPECT_EQ(utc_posix(w, {2023, 13, 1, 0, 0, 0, 0}), 1704067200);
        EXPECT_EQ(utc_posix(w, {2000, 0, 1, 0, 0, 0, 0}), utc_posix(w, {1999, 12, 1, 0, 0, 0, 0}));
        EXPECT_EQ(utc_posix(w, {2000, -11, 1, 0, 0, 0, 0}), utc_posix(w, {1999, 1, 1, 0, 0, 0, 0}));
        // Days and smaller units are simply added up, without a range check: day 0 is the day
        // before the first, hour -1 is 23:00 of the previous day and second 61 is a minute and a
        // second.
        EXPECT_EQ(utc_posix(w, {2000, 3, 0, 0, 0, 0, 0}), 951782400) << "2000-02-29";
        EXPECT_EQ(utc_posix(w, {2000, 3, 1, -1, 0, 0, 0}), 951782400 + 86400 - 3600);
        EXPECT_EQ(utc_posix(w, {1970, 1, 1, 0, 0, 61, 0}), 61);
    }));
    // A null pointer ends the process here, unlike in the opposite conversion, which takes it as
    // time 0. The 64-bit result is the time itself, with no result code beside it.
    expect_child_fatal(in_zone("UTC", [] { time_window().call(TO_POSIX_UTC, {0}); }),
                       "nn::time::ToPosixTimeFromUtc: null calendar time");
}

// Returns the location name after checking the whole 36-byte field: the marker fill shows up in
// the tail if the call writes only the text and its zero. The update time beside it must be 0.
static std::string location_of(const OverrideWindow &w)
{
    char name[40];
    memset(name, 0x55, sizeof name);
    Point point = {};
    EXPECT_EQ(w.call(LOCATION_UPDATED, {guest_addr(name), guest_addr(&point)}), 0u);
    for (size_t i = strnlen(name, 36); i < 36; i++)
        EXPECT_EQ(name[i], 0) << "the field is zeroed";
    EXPECT_EQ(point.value, 0);
    return std::string(name, strnlen(name, 36));
}

TEST(OvTimeLocal, CalendarValuesAndLocationNamesFollowTheHostZone)
{
    // Zone names are built from the offset, not from the host's abbreviation: Tokyo gives +09, not
    // JST. Location names carry the reversed sign of the Etc zones, so five hours behind UTC is
    // Etc/GMT+5. Half-hour zones have no such name and fall back to UTC. New York keeps Etc/GMT+5
    // in the July row too, although its calendar then runs at -04, because the name follows
    // standard time.
    const struct {
        const char *tz;
        int64_t t;
        const char *calendar;
        int day_of_week, day_of_year;
        const char *name;
        int dst, offset;
        const char *location;
    } cases[] = {
        {"UTC", 1700000000, "2023-11-14 22:13:20 pad 0", 2, 317, "UTC", 0, 0, "UTC"},
        {"Asia/Kolkata", 1700000000, "2023-11-15 03:43:20 pad 0", 3, 318, "+0530", 0, 19800, "UTC"},
        {"America/New_York", 1700000000, "2023-11-14 17:13:20 pad 0", 2, 317, "-05", 0, -18000,
         "Etc/GMT+5"},
        {"America/New_York", 1690000000, "2023-07-22 00:26:40 pad 0", 6, 202, "-04", 1, -14400,
         "Etc/GMT+5"},
        {"Asia/Tokyo", 1700000000, "2023-11-15 07:13:20 pad 0", 3, 318, "+09", 0, 32400,
         "Etc/GMT-9"},
        {"Australia/Adelaide", 1700000000, "2023-11-15 08:43:20 pad 0", 3, 318, "+1030", 1, 37800,
         "UTC"},
        {"UTC+5", 0, "1969-12-31 19:00:00 pad 0", 3, 364, "-05", 0, -18000, "Etc/GMT+5"},
        {"UTC+5", 18000, "1970-01-01 00:00:00 pad 0", 4, 0, "-05", 0, -18000, "Etc/GMT+5"},
    };
    for (const auto &c : cases)
        expect_child_passed(in_zone(c.tz, [&] {
            OverrideWindow w = time_window();
            Cal cal;
            // A field the call forgets would read 0x55, for example a pad of 85 in the text.
            memset(&cal, 0x55, sizeof cal);
            CalInfo info;
            memset(&info, 0x55, sizeof info);
            EXPECT_EQ(location_of(w), c.location) << c.tz;
            ASSERT_EQ(w.call(TO_CALENDAR, {guest_addr(&cal), guest_addr(&info), guest_addr(&c.t)}),
                      0u)
                << c.tz;
            EXPECT_EQ(text_of(cal), c.calendar) << c.tz;
            EXPECT_EQ(info.day_of_week, c.day_of_week) << c.tz;
            EXPECT_EQ(info.day_of_year, c.day_of_year) << c.tz;
            EXPECT_STREQ(info.name, c.name) << c.tz;
            EXPECT_EQ(info.dst, c.dst) << c.tz;
            EXPECT_EQ(info.utc_offset, c.offset) << c.tz;
            EXPECT_EQ(info.pad[0] | info.pad[1] | info.pad[2], 0);
            // Reading the local calendar as if it were UTC gives the time shifted by the zone: for
            // Kolkata the result is 19800 seconds above the input.
            EXPECT_EQ(utc_posix(w, cal) - c.t, info.utc_offset) << "the offset round trips";
            // The additional info is optional; the calendar must come out the same without it.
            Cal plain;
            EXPECT_EQ(w.call(TO_CALENDAR, {guest_addr(&plain), 0, guest_addr(&c.t)}), 0u)
                << "no info";
            EXPECT_EQ(text_of(plain), c.calendar);
        }));
}

TEST(OvTimeLocal, TimesTheHostCannotConvertAndNullPointersAreRefused)
{
    expect_child_passed(in_zone("UTC", [] {
        OverrideWindow w = time_window();
        Cal cal;
        memset(&cal, 0x55, sizeof cal);
        CalInfo info;
        memset(&info, 0x55, sizeof info);
        // One second before the epoch and one second past the end of the year 3000 in UTC. The
        // limit is on the POSIX time, not on the local date: with UTC+5 above, time 0 is accepted
        // although it falls in 1969 there.
        for (int64_t t : {-1ll, 32535215999ll + 1}) {
            EXPECT_EQ(w.call(TO_CALENDAR, {guest_addr(&cal), guest_addr(&info), guest_addr(&t)}),
                      INVALID)
                << t;
            EXPECT_EQ((uint8_t)cal.month, 0x55) << "nothing written";
            EXPECT_EQ((uint8_t)info.name[0], 0x55);
        }
        // A valid time, so that only the null pointer can be the reason for the refusal.
        int64_t t = 0;
        EXPECT_EQ(w.call(TO_CALENDAR, {0, guest_addr(&info), guest_addr(&t)}), INVALID);
        EXPECT_EQ(w.call(TO_CALENDAR, {guest_addr(&cal), guest_addr(&info), 0}), INVALID);
        EXPECT_EQ(text_of(utc_calendar(w, -1)), "1969-12-31 23:59:59 pad 0") << "UTC still does";
    }));
}

TEST(OvTimeSnapshots, SpansBetweenSnapshotsOfOneRunAndOfAnother)
{
    expect_child_passed(in_zone("UTC", [] {
        OverrideWindow w = time_window();
        Snapshot a, b;
        memset(&a, 0xAA, sizeof a);
        memset(&b, 0xAA, sizeof b);
        // Snapshots keep whole seconds: 50.5 s is stored as 50 and 60.2 s as 60, so the span is
        // exactly 10 s and not the 9.7 s that passed on the test clock.
        kern_test_clock(50 * S + S / 2);
        ASSERT_EQ(w.call(SNAPSHOT_CREATE, {guest_addr(&a)}), 0u);
        kern_test_clock(60 * S + S / 5);
        ASSERT_EQ(w.call(SNAPSHOT_CREATE, {guest_addr(&b)}), 0u);
        kern_test_clock(0);
        EXPECT_EQ(a.steady.value, 50);
        EXPECT_EQ(b.steady.value, 60);
        int64_t span = -1;
        EXPECT_EQ(w.call(SPAN_BETWEEN, {guest_addr(&span), guest_addr(&a), guest_addr(&b)}), 0u);
        EXPECT_EQ(span, 10 * S);
        // The span is the second snapshot minus the first, so swapping them changes the sign.
        EXPECT_EQ(w.call(SPAN_BETWEEN, {guest_addr(&span), guest_addr(&b), guest_addr(&a)}), 0u);
        EXPECT_EQ(span, -10 * S);
        // The user difference compares the clock offsets, not the steady readings. The expected
        // value is taken from the snapshots because the offsets depend on the host's wall clock.
        EXPECT_EQ((int64_t)w.call(USER_DIFFERENCE, {guest_addr(&a), guest_addr(&b)}),
                  (b.user.offset - a.user.offset) * S);

        // One flipped bit in the first byte is enough to make it another clock. The span must then
        // keep its -1: a failed call writes nothing.
        b.steady.source[0] ^= 1;
        span = -1;
        EXPECT_EQ(w.call(SPAN_BETWEEN, {guest_addr(&span), guest_addr(&a), guest_addr(&b)}),
                  OTHER_SOURCE);
        EXPECT_EQ(span, -1);
        // The user difference has its own id to compare, the one in the user context. This bit is
        // in the last byte, and the answer for different ids is 0 instead of an error code.
        b.user.point.source[15] ^= 0x80;
        EXPECT_EQ(w.call(USER_DIFFERENCE, {guest_addr(&a), guest_addr(&b)}), 0u)
            << "another source";
        EXPECT_EQ(w.call(SPAN_BETWEEN, {0, guest_addr(&a), guest_addr(&a)}), INVALID);
        EXPECT_EQ(w.call(SPAN_BETWEEN, {guest_addr(&span), 0, guest_addr(&a)}), INVALID);
        EXPECT_EQ(w.call(SPAN_BETWEEN, {guest_addr(&span), guest_addr(&a), 0}), INVALID);
    }));
    // The user difference returns its span directly, so a null snapshot is fatal here while the
    // span call above reports INVALID.
    expect_child_fatal(in_zone("UTC",
                               [] {
                                   Snapshot a = {};
                                   time_window().call(USER_DIFFERENCE, {guest_addr(&a), 0});
                               }),
                       "nn::time::CalculateStandardUserSystemClockDifferenceByUser: null snapshot");
}

static int64_t realtime_seconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

TEST(OvTimeSnapshots, ASnapshotIsTheHostClocksInEveryField)
{
    expect_child_passed(in_zone("Asia/Tokyo", [] {
        OverrideWindow w = time_window();
        Snapshot s;
        memset(&s, 0xAA, sizeof s);
        // The constructor returns the object it was given, and must clear every byte, padding
        // included.
        ASSERT_EQ(w.call(SNAPSHOT_INIT, {guest_addr(&s)}), guest_addr(&s));
        for (size_t i = 0; i < sizeof s; i++)
            ASSERT_EQ(((uint8_t *)&s)[i], 0) << "cleared at " << i;
        EXPECT_EQ(w.call(SNAPSHOT_INIT, {0}), 0u);
        EXPECT_EQ(w.call(SNAPSHOT_CREATE, {0}), INVALID);

        memset(&s, 0xAA, sizeof s);
        // The real-time clock itself: time() reads a coarse copy of it that can lag a whole tick,
        // a second behind just after the second turns.
        int64_t before = realtime_seconds();
        ASSERT_EQ(w.call(SNAPSHOT_CREATE, {guest_addr(&s)}), 0u);
        int64_t after = realtime_seconds();
        EXPECT_GE(s.user_time, before);
        EXPECT_LE(s.user_time, after);
        // User and network clock are both the host's clock, so times and contexts must be equal
        // byte for byte.
        EXPECT_EQ(s.network_time, s.user_time);
        EXPECT_EQ(memcmp(&s.user, &s.network, sizeof s.user), 0);
        EXPECT_EQ(memcmp(&s.user.point, &s.steady, sizeof s.steady), 0);
        // One second of tolerance, as the second may turn between the snapshot and this reading.
        EXPECT_LE(llabs(s.steady.value - (int64_t)(kern_now_ns() / S)), 1);
        EXPECT_LE(llabs(s.user.offset + s.steady.value - s.user_time), 1);
        Cal cal;
        CalInfo info;
        // The snapshot's calendars must be what the separate conversion gives for the same time.
        // Whole structs are compared, so the pad bytes have to be written by both.
        ASSERT_EQ(
            w.call(TO_CALENDAR, {guest_addr(&cal), guest_addr(&info), guest_addr(&s.user_time)}),
            0u);
        EXPECT_EQ(memcmp(&s.user_calendar, &cal, sizeof cal), 0);
        EXPECT_EQ(memcmp(&s.network_calendar, &cal, sizeof cal), 0);
        EXPECT_EQ(memcmp(&s.user_info, &info, sizeof info), 0);
        EXPECT_EQ(memcmp(&s.network_info, &info, sizeof info), 0);
        EXPECT_STREQ(s.user_info.name, "+09");
        EXPECT_STREQ(s.location, "Etc/GMT-9");
        EXPECT_EQ(s.automatic_correction, 1);
        EXPECT_EQ(s.type, 0);
        EXPECT_EQ(s.pad[0] | s.pad[1], 0);

        Point correction;
        memset(&correction, 0xAA, sizeof correction);
        EXPECT_EQ(w.call(CORRECTION_UPDATED, {guest_addr(&correction)}), 0u);
        EXPECT_EQ(correction.value, 0);
        EXPECT_EQ(memcmp(correction.source, s.steady.source, 16), 0) << "one source for the run";
        EXPECT_EQ(w.call(CORRECTION_UPDATED, {0}), INVALID);
        // Both outputs may be null, and the call still succeeds.
        EXPECT_EQ(w.call(LOCATION_UPDATED, {0, 0}), 0u);

        // The offset has to stay put during a run. Were it the difference of two truncated clocks,
        // it would flicker: 10.9 and 5.3 give 5, a moment later 11.0 and 5.4 give 6.
        Snapshot later;
        ASSERT_EQ(w.call(SNAPSHOT_CREATE, {guest_addr(&later)}), 0u);
        EXPECT_EQ(w.call(USER_DIFFERENCE, {guest_addr(&s), guest_addr(&later)}), 0u)
            << "nobody set the clock between them";
    }));
}

TEST(OvTimeThreads, ThreadsDrawingTheSourceAtOnceGetOneSource)
{
    // Nothing in this child has asked for the id before, so the threads compete for the first
    // draw. Each writes to its own point, and the points are read only after all threads have been
    // joined.
    expect_child_passed(in_zone("UTC", [] {
        OverrideWindow w = time_window();
        enum { THREADS = 8 };
        Point points[THREADS];
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; i++)
            threads.emplace_back([&, i] { w.call(CORRECTION_UPDATED, {guest_addr(&points[i])}); });
        for (std::thread &t : threads)
            t.join();
        static const uint8_t zero[16] = {};
        EXPECT_NE(memcmp(points[0].source, zero, 16), 0);
        for (int i = 1; i < THREADS; i++)
            EXPECT_EQ(memcmp(points[i].source, points[0].source, 16), 0) << i;
    }));
}

TEST(OvTimeClocks, HostClocksAndTheServiceState)
{
    expect_child_passed(in_zone("UTC", [] {
        OverrideWindow w = time_window();
        // A bool fills only the low byte of the result, so the rest is masked off.
        EXPECT_EQ(w.call(IS_INITIALIZED) & 0xFF, 0u);
        EXPECT_EQ(w.call(INITIALIZE), 0u);
        EXPECT_EQ(w.call(IS_INITIALIZED) & 0xFF, 1u);

        // Read before the two calls; two seconds leave room for the coarse time() and for a second
        // that turns in between.
        int64_t user = 0, network = 0, now = time(NULL);
        EXPECT_EQ(w.call(USER_TIME, {guest_addr(&user)}), 0u);
        EXPECT_EQ(w.call(NETWORK_TIME, {guest_addr(&network)}), 0u);
        EXPECT_LE(llabs(user - now), 2);
        EXPECT_LE(llabs(network - now), 2);
        EXPECT_EQ(w.call(USER_TIME, {0}), INVALID);
        EXPECT_EQ(w.call(NETWORK_TIME, {0}), INVALID);

        kern_test_clock(123 * S + 7 * S / 10);
        EXPECT_EQ(w.call(STEADY_NOW), 123u) << "whole seconds of the common clock";
        kern_test_clock(0);

        // The third value is a guard behind the two the call may write.
        int64_t ts[3] = {-1, -1, 77};
        // Clock 0 must follow the host's Unix time and clock 1 its running clock; the null pointer
        // below gives -1, seen as an unsigned 64-bit value.
        EXPECT_EQ(w.call(CLOCK_GETTIME, {0, guest_addr(ts)}), 0u);
        EXPECT_LE(llabs(ts[0] - (int64_t)(plat_unix_time_ns() / S)), 1);
        EXPECT_LT(ts[1], S);
        EXPECT_EQ(ts[2], 77) << "seconds and nanoseconds only";
        EXPECT_EQ(w.call(CLOCK_GETTIME, {1, guest_addr(ts)}), 0u);
        EXPECT_LE(llabs(ts[0] - (int64_t)(plat_now_ns() / S)), 1);
        EXPECT_EQ(w.call(CLOCK_GETTIME, {1, 0}), UINT64_MAX);

        EXPECT_EQ(w.call(FINALIZE), 0u);
        EXPECT_EQ(w.call(IS_INITIALIZED) & 0xFF, 0u);
    }));
}

TEST(OvTimeClaim, TheClaimRunsTheGamesOwnSdkCode)
{
    expect_child_passed(in_zone("UTC", [] {
        lifted_link();
        // The loader gets a simple adding function under the detail name, so the sum shows that
        // the claim passes its arguments on and returns the answer: 2 + 3 is 5, and 0xFFFFFFFF + 2
        // wraps to 1 in 32 bits.
        ASSERT_EQ(ldr_symbol_add(CLAIM_DETAIL, LIFTED_ADD), 1);
        OverrideWindow w = time_window();
        EXPECT_EQ(w.call(CLAIM, {2, 3, 0, 0, 0}), 5u);
        EXPECT_EQ(w.call(CLAIM, {0xFFFFFFFF, 2, 0, 0, 0}), 1u) << "the low 32 bits";
    }));
    expect_child_fatal(in_zone("UTC", [] { time_window().call(CLAIM, {0, 0, 0, 0, 0}); }),
                       "nn::time::ClaimPeriodicBenefitWithUserSystemClock: no nn::time::detail "
                       "definition in the SDK");
}

} // namespace ov_system_time_test
