// The console's clocks (nn::time) and the C library's clock_gettime, from the host's clocks: the
// system clocks are the host's Unix time, the steady clock is the host's monotonic clock in whole
// seconds, local calendar values follow the host's time zone, and one random clock-source id,
// drawn once per run, marks every steady time point, so that spans are only ever computed
// between points of one run.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "core/kern.h"
#include "core/ldr.h"
#include "core/plat_once.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/ov_system_internal.h"
#include "runtime/platform/platform.h"

// LOCATION_SIZE is also the number of bytes location_name clears, so a guest buffer passed for a
// name must hold all 36 of them.
enum { SOURCE_SIZE = 16, ZONE_NAME_SIZE = 8, LOCATION_SIZE = 36, SNAPSHOT_SIZE = 208 };

// The module sits in the low nine bits and the description above them: 192 * 512 + 116 is 0x18074.
enum : uint64_t {
    TIME_INVALID = 0x74,         // module 116, description 0
    TIME_OTHER_SOURCE = 0x18074, // module 116, description 192
};

static const int64_t NS_PER_S = 1000000000, SECONDS_PER_DAY = 86400;

// --- guest records -----------------------------------------------------------------------------

typedef struct CalendarTime {
    int16_t year;
    int8_t month; // 1 to 12
    int8_t day;
    int8_t hour;
    int8_t minute;
    int8_t second;
    int8_t pad;
} CalendarTime;

typedef struct CalendarInfo {
    int32_t day_of_week; // 0 = Sunday
    int32_t day_of_year; // 0-based
    char name[ZONE_NAME_SIZE];
    uint8_t dst;
    uint8_t pad[3];
    int32_t utc_offset; // seconds east of UTC
} CalendarInfo;

// Two values may be subtracted only when their sources are equal; same_source makes that test
// before the span and difference calculations.
typedef struct SteadyClockTimePoint {
    int64_t value; // seconds
    uint8_t source[SOURCE_SIZE];
} SteadyClockTimePoint;

// The offset is what must be added to the steady value to get the system time, both in seconds.
typedef struct SystemClockContext {
    int64_t offset;
    SteadyClockTimePoint point;
} SystemClockContext;

typedef struct ClockSnapshot {
    SystemClockContext user, network;
    int64_t user_time, network_time;
    CalendarTime user_calendar, network_calendar;
    CalendarInfo user_info, network_info;
    SteadyClockTimePoint steady;
    char location[LOCATION_SIZE];
    uint8_t automatic_correction;
    uint8_t type;
    uint8_t pad[2];
} ClockSnapshot;

// Guest code reads and writes these records directly, so a changed size or field order would
// corrupt its data. The 144 bytes before the steady point are two contexts of 32, two times of 8,
// two calendars of 8 and two infos of 24.
static_assert(sizeof(CalendarTime) == 8 && sizeof(CalendarInfo) == 24, "calendar records");
static_assert(sizeof(SteadyClockTimePoint) == 24 && sizeof(SystemClockContext) == 32, "points");
static_assert(sizeof(ClockSnapshot) == SNAPSHOT_SIZE, "snapshot size");
static_assert(offsetof(ClockSnapshot, steady) == 144 && offsetof(ClockSnapshot, location) == 168,
              "snapshot layout");

// --- unit state --------------------------------------------------------------------------------

static PlatOnce source_once;
// Written only inside source_once; readers call source_ready first, after which the bytes stay
// fixed for the run.
static uint8_t source_id[SOURCE_SIZE];
// Only reported back to the guest: the clock and calendar overrides here work whatever its value.
static int time_ready;

static void source_draw(void)
{
    if (!plat_random(source_id, sizeof source_id))
        rt_fatal("time: source id");
    plat_tz_west(); // loads the zone data
}

static void source_ready(void)
{
    plat_once(&source_once, source_draw);
}

// Makes sure of the id itself, so callers need no earlier Initialize.
static SteadyClockTimePoint steady_point(int64_t seconds)
{
    source_ready();
    SteadyClockTimePoint p = {seconds, {}};
    memcpy(p.source, source_id, sizeof p.source);
    return p;
}

// Division that rounds down where C++ rounds towards zero; b must not be 0. For -1 and 86400 the
// plain quotient is 0 with remainder -1, so one is taken off and the result is -1, the day before
// 1970 began.
static int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return q - (a % b != 0 && (a < 0) != (b < 0));
}

// --- the proleptic Gregorian calendar ------------------------------------------------------------

static int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end, where it shifts no later month.
    y -= m <= 2;
    int64_t era = floor_div(y, 400);
    int64_t yoe = y - era * 400;
    // The fraction 153 / 5 reproduces the 31 and 30 day pattern from March on: April, index 1,
    // starts at day 31, and January, index 10, at day 306.
    int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 1 March of year 0 and 1
    // January 1970. That date gives era 4 and day 135080 of it, so 584388 + 135080 - 719468 is 0.
    return era * 146097 + doe - 719468;
}

static CalendarTime civil_from_days(int64_t days)
{
    int64_t z = days + 719468;
    int64_t era = floor_div(z, 146097);
    int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. The last term matters on the final day of an
    // era: 146096 - 100 + 4 - 1 is 145999, which gives year 399; without it the result would be
    // 400, a year the era does not have.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month formula of days_from_civil. Day 306 gives index 10, so January, and the
    // day of the month is 306 - 306 + 1.
    int64_t mp = (5 * doy + 2) / 153;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    CalendarTime c = {};
    c.year = (int16_t)(yoe + era * 400 + (month <= 2));
    c.month = (int8_t)month;
    c.day = (int8_t)(doy - (153 * mp + 2) / 5 + 1);
    return c;
}

// The date comes from days alone; the year, month and day in c are ignored. Time fields are not
// checked, so a minute of 75 simply adds 4500 seconds.
static int64_t seconds_of(const CalendarTime *c, int64_t days)
{
    return days * SECONDS_PER_DAY + c->hour * 3600 + c->minute * 60 + c->second;
}

static CalendarTime utc_calendar(int64_t t)
{
    // Rounding down keeps rest within 0 to 86399 for negative times too: -1 becomes day -1 with
    // rest 86399, which is 1969-12-31 23:59:59.
    int64_t days = floor_div(t, SECONDS_PER_DAY), rest = t - days * SECONDS_PER_DAY;
    CalendarTime c = civil_from_days(days);
    c.hour = (int8_t)(rest / 3600);
    c.minute = (int8_t)(rest / 60 % 60);
    c.second = (int8_t)(rest % 60);
    return c;
}

// Months outside 1 to 12 carry into the year; day and time fields count as they are given.
static int64_t utc_posix(const CalendarTime *c)
{
    // Month 13 carries 1 and becomes January of the next year; month 0 carries -1 and becomes
    // December of the year before.
    int64_t carry = floor_div((int64_t)c->month - 1, 12);
    int64_t month = c->month - 1 - carry * 12 + 1;
    return seconds_of(c, days_from_civil(c->year + carry, month, c->day));
}

// "UTC", or the offset as "+09", "-05", "+0530".
static void zone_name(int32_t offset, char name[ZONE_NAME_SIZE])
{
    if (offset == 0) {
        snprintf(name, ZONE_NAME_SIZE, "UTC");
        return;
    }
    char sign = offset > 0 ? '+' : '-';
    // Widened before the sign is turned, because the lowest 32-bit value has no positive
    // counterpart in 32 bits.
    int64_t east = offset > 0 ? offset : -(int64_t)offset;
    // Seconds beyond the last full minute are dropped. An offset of 19800 gives 5 hours and 30
    // minutes, written "+0530".
    int hours = (int)(east / 3600), minutes = (int)(east % 3600 / 60);
    // Written in full, then cut to the field: only offsets of 100 hours or more are cut.
    char text[32];
    if (east % 3600 == 0)
        snprintf(text, sizeof text, "%c%02d", sign, hours);
    else
        snprintf(text, sizeof text, "%c%02d%02d", sign, hours, minutes);
    snprintf(name, ZONE_NAME_SIZE, "%.*s", ZONE_NAME_SIZE - 1, text);
}

// The local calendar of t in the host's zone; 0 for a time the host refuses (before 1970 or past
// the year 3000).
static int local_calendar(int64_t t, CalendarTime *c, CalendarInfo *info)
{
    struct tm tm;
    if (!plat_localtime(t, &tm))
        return 0;
    *c = {(int16_t)(tm.tm_year + 1900),
          (int8_t)(tm.tm_mon + 1),
          (int8_t)tm.tm_mday,
          (int8_t)tm.tm_hour,
          (int8_t)tm.tm_min,
          (int8_t)tm.tm_sec,
          0};
    *info = {};
    info->day_of_week = tm.tm_wday;
    info->day_of_year = tm.tm_yday;
    // The C library uses a negative value for unknown, which counts here as no daylight saving
    // time.
    info->dst = tm.tm_isdst > 0;
    // The local date and time read as UTC, minus t: exact while it fits in 32 bits.
    int64_t as_utc = seconds_of(c, days_from_civil(c->year, c->month, c->day));
    // Unsigned subtraction wraps instead of overflowing. If t is 0 and the local clock shows 09:00
    // on 1 January 1970, as_utc is 32400 and so is the offset. Daylight saving time is included,
    // since it is already in the local hour.
    info->utc_offset = (int32_t)((uint32_t)as_utc - (uint32_t)t);
    zone_name(info->utc_offset, info->name);
    return 1;
}

// "Etc/GMT+5" for a zone five hours west of UTC; "UTC" for UTC and for zones off whole hours.
static void location_name(char out[LOCATION_SIZE])
{
    // The whole field is cleared because snprintf stops at its terminator and would leave old
    // bytes behind it.
    memset(out, 0, LOCATION_SIZE);
    long west = plat_tz_west();
    // The sign counts westwards, opposite to zone_name: a zone nine hours east has west -32400 and
    // becomes "Etc/GMT-9", while its offset name is "+09".
    if (west != 0 && west % 3600 == 0)
        snprintf(out, LOCATION_SIZE, "Etc/GMT%+ld", west / 3600);
    else
        snprintf(out, LOCATION_SIZE, "UTC");
}

// --- overrides ---------------------------------------------------------------------------------

static void ov_clock_gettime(Cpu *cpu)
{
    int64_t *ts = ov_arg_ptr<int64_t>(cpu, 1);
    if (!ts) {
        cpu->x[0] = (uint64_t)-1;
        return;
    }
    // The clock id is a 32-bit argument, so the upper half of the register is ignored. Id 0 reads
    // the Unix time; every other id, known or not, reads the monotonic clock.
    uint64_t ns = (uint32_t)cpu->x[0] == 0 ? plat_unix_time_ns() : plat_now_ns();
    ts[0] = (int64_t)(ns / NS_PER_S);
    ts[1] = (int64_t)(ns % NS_PER_S);
    cpu->x[0] = 0;
}

static void ov_time_initialize(Cpu *cpu)
{
    // The id is drawn before the flag is raised, and the release store pairs with the acquire load
    // in ov_time_ready.
    source_ready();
    __atomic_store_n(&time_ready, 1, __ATOMIC_RELEASE);
    cpu->x[0] = 0;
}

static void ov_time_finalize(Cpu *cpu)
{
    // Calls are not counted, so one Finalize undoes any number of Initialize calls. The source id
    // is kept, and points taken before and after still compare.
    __atomic_store_n(&time_ready, 0, __ATOMIC_RELEASE);
    cpu->x[0] = 0;
}

static void ov_time_ready(Cpu *cpu)
{
    cpu->x[0] = (uint64_t)__atomic_load_n(&time_ready, __ATOMIC_ACQUIRE);
}

static int64_t unix_seconds(void)
{
    return (int64_t)(plat_unix_time_ns() / NS_PER_S);
}

static int64_t steady_seconds(void)
{
    return (int64_t)(kern_now_ns() / NS_PER_S);
}

static void ov_current_time(Cpu *cpu)
{
    int64_t *out = ov_arg_ptr<int64_t>(cpu, 0);
    if (!out) {
        cpu->x[0] = TIME_INVALID;
        return;
    }
    *out = unix_seconds();
    cpu->x[0] = 0;
}

static void ov_steady_now(Cpu *cpu)
{
    source_ready();
    cpu->x[0] = (uint64_t)steady_seconds();
}

static void ov_to_calendar(Cpu *cpu)
{
    CalendarTime *out = ov_arg_ptr<CalendarTime>(cpu, 0);
    CalendarInfo *info_out = ov_arg_ptr<CalendarInfo>(cpu, 1);
    const int64_t *t = ov_arg_ptr<const int64_t>(cpu, 2);
    CalendarTime c;
    CalendarInfo info;
    // The conversion goes to locals first, so a refused time leaves both guest records untouched.
    if (!out || !t || !local_calendar(*t, &c, &info)) {
        cpu->x[0] = TIME_INVALID;
        return;
    }
    *out = c;
    if (info_out)
        *info_out = info;
    cpu->x[0] = 0;
}

// The calendar time packed in the register, as the record lies in memory.
static void ov_to_calendar_utc(Cpu *cpu)
{
    const int64_t *t = ov_arg_ptr<const int64_t>(cpu, 0);
    CalendarTime c = utc_calendar(t ? *t : 0);
    // The record fills the register exactly. On a little-endian host the year takes the low 16
    // bits, so 1970-01-01 00:00:00, also the answer for a null pointer, is 0x010107B2.
    memcpy(&cpu->x[0], &c, sizeof c);
}

static void ov_to_posix_utc(Cpu *cpu)
{
    const CalendarTime *c = ov_arg_ptr<const CalendarTime>(cpu, 0);
    // The register returns the time itself, which leaves no room for an error code.
    if (!c)
        rt_fatal("nn::time::ToPosixTimeFromUtc: null calendar time");
    cpu->x[0] = (uint64_t)utc_posix(c);
}

static void ov_snapshot_init(Cpu *cpu)
{
    if (void *snapshot = ov_arg_ptr<void>(cpu, 0))
        memset(snapshot, 0, SNAPSHOT_SIZE);
}

// Both system clocks are the host's Unix time. The context offset is taken from the two clocks'
// nanoseconds, so that it stays the same from snapshot to snapshot while nobody sets the host
// clock; from whole seconds it would move by one now and then.
static ClockSnapshot snapshot_now(void)
{
    // The two clocks are read next to each other, because any delay between the reads goes into
    // the offset.
    uint64_t steady_ns = kern_now_ns(), unix_ns = plat_unix_time_ns();
    int64_t s = (int64_t)(steady_ns / NS_PER_S), now = (int64_t)(unix_ns / NS_PER_S);
    ClockSnapshot snap = {};
    // The difference wraps as unsigned and turns negative as signed if the Unix time is the
    // smaller. With steady 5.9 s and Unix 100.1 s it is 94.2, so 94; half a second later it is
    // still 94, whereas whole seconds would give 95 and then 94.
    SystemClockContext context = {floor_div((int64_t)(unix_ns - steady_ns), NS_PER_S),
                                  steady_point(s)};
    snap.user = snap.network = context;
    snap.user_time = snap.network_time = now;
    if (!local_calendar(now, &snap.user_calendar, &snap.user_info))
        rt_fatal("nn::time: the host clock is out of range");
    snap.network_calendar = snap.user_calendar;
    snap.network_info = snap.user_info;
    snap.steady = context.point;
    location_name(snap.location);
    snap.automatic_correction = 1;
    return snap;
}

static void ov_snapshot_create(Cpu *cpu)
{
    ClockSnapshot *out = ov_arg_ptr<ClockSnapshot>(cpu, 0);
    if (!out) {
        cpu->x[0] = TIME_INVALID;
        return;
    }
    *out = snapshot_now();
    cpu->x[0] = 0;
}

static int same_source(const SteadyClockTimePoint *a, const SteadyClockTimePoint *b)
{
    return !memcmp(a->source, b->source, SOURCE_SIZE);
}

static void ov_span_between(Cpu *cpu)
{
    int64_t *span = ov_arg_ptr<int64_t>(cpu, 0);
    const ClockSnapshot *first = ov_arg_ptr<const ClockSnapshot>(cpu, 1);
    const ClockSnapshot *second = ov_arg_ptr<const ClockSnapshot>(cpu, 2);
    if (!span || !first || !second) {
        cpu->x[0] = TIME_INVALID;
        return;
    }
    // The span is written only for points of one source. Steady values 10 and 25 give 15 seconds
    // in nanoseconds, and swapped snapshots give a negative span.
    if (!same_source(&first->steady, &second->steady)) {
        cpu->x[0] = TIME_OTHER_SOURCE;
        return;
    }
    *span = (second->steady.value - first->steady.value) * NS_PER_S;
    cpu->x[0] = 0;
}

static void ov_user_difference(Cpu *cpu)
{
    const ClockSnapshot *first = ov_arg_ptr<const ClockSnapshot>(cpu, 0);
    const ClockSnapshot *second = ov_arg_ptr<const ClockSnapshot>(cpu, 1);
    if (!first || !second)
        rt_fatal("nn::time::CalculateStandardUserSystemClockDifferenceByUser: null snapshot");
    // Elapsed time cancels out of the offsets, so only a change of the clock setting remains:
    // offsets 94 and 154 give 60 seconds in nanoseconds. Differing sources give 0, as no error can
    // be returned.
    int same = same_source(&first->user.point, &second->user.point);
    cpu->x[0] = same ? (uint64_t)((second->user.offset - first->user.offset) * NS_PER_S) : 0;
}

static const char CLAIM_DETAIL[] =
    "_ZN2nn4time6detail39ClaimPeriodicBenefitWithUserSystemClockEPNS0_"
    "27PeriodicBenefitClaimContextERKNS0_13ClockSnapshotERKNS_8TimeSpanES9_PKNS0_"
    "25CheckCalendarTimeCallbackE";

static uint64_t claim_detail_addr;

// The claim is the game's own SDK code, fed by the snapshots above.
static void ov_claim_benefit(Cpu *cpu)
{
    // Zero means not looked up yet. Threads arriving together may each do the lookup and then use
    // their own result.
    uint64_t fn = __atomic_load_n(&claim_detail_addr, __ATOMIC_ACQUIRE);
    if (!fn) {
        fn = ldr_symbol(CLAIM_DETAIL);
        if (!fn)
            rt_fatal("nn::time::ClaimPeriodicBenefitWithUserSystemClock: no nn::time::detail "
                     "definition in the SDK");
        __atomic_store_n(&claim_detail_addr, fn, __ATOMIC_RELEASE);
    }
    uint64_t r = rt_call(cpu, fn, 5, cpu->x[0], cpu->x[1], cpu->x[2], cpu->x[3], cpu->x[4]);
    cpu->x[0] = (uint32_t)r;
}

static void ov_correction_updated(Cpu *cpu)
{
    // Time 0 with this run's source, so the guest can compare it with the points in snapshots.
    SteadyClockTimePoint *out = ov_arg_ptr<SteadyClockTimePoint>(cpu, 0);
    if (!out) {
        cpu->x[0] = TIME_INVALID;
        return;
    }
    *out = steady_point(0);
    cpu->x[0] = 0;
}

static void ov_location_updated(Cpu *cpu)
{
    char *name = ov_arg_ptr<char>(cpu, 0);
    SteadyClockTimePoint *point = ov_arg_ptr<SteadyClockTimePoint>(cpu, 1);
    // Either output may be null and is then skipped.
    if (name)
        location_name(name);
    if (point)
        *point = steady_point(0);
    cpu->x[0] = 0;
}

// The mangled names spell out the parameter types, which fix the register each override reads. The
// user and network clocks share one function.
RT_OVERRIDE_TABLE(ov_time_records) = {
    {"clock_gettime", ov_clock_gettime, 0},
    {"_ZN2nn4time10InitializeEv", ov_time_initialize, 0},
    {"_ZN2nn4time8FinalizeEv", ov_time_finalize, 0},
    {"_ZN2nn4time13IsInitializedEv", ov_time_ready, 0},
    {"_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE", ov_current_time, 0},
    {"_ZN2nn4time26StandardNetworkSystemClock14GetCurrentTimeEPNS0_9PosixTimeE", ov_current_time,
     0},
    {"_ZN2nn4time19StandardSteadyClock3nowEv", ov_steady_now, 0},
    {"_ZN2nn4time14ToCalendarTimeEPNS0_12CalendarTimeEPNS0_22CalendarAdditionalInfoERKNS0_"
     "9PosixTimeE",
     ov_to_calendar, 0},
    {"_ZN2nn4time19ToCalendarTimeInUtcERKNS0_9PosixTimeE", ov_to_calendar_utc, 0},
    {"_ZN2nn4time18ToPosixTimeFromUtcERKNS0_12CalendarTimeE", ov_to_posix_utc, 0},
    {"_ZN2nn4time13ClockSnapshotC1Ev", ov_snapshot_init, 0},
    {"_ZN2nn4time13ClockSnapshot29CreateWithStandardSystemClockEPS1_", ov_snapshot_create, 0},
    {"_ZN2nn4time20CalculateSpanBetweenEPNS_8TimeSpanERKNS0_13ClockSnapshotES5_", ov_span_between,
     0},
    {"_ZN2nn4time48CalculateStandardUserSystemClockDifferenceByUserERKNS0_13ClockSnapshotES3_",
     ov_user_difference, 0},
    {"_ZN2nn4time39ClaimPeriodicBenefitWithUserSystemClockEPNS0_"
     "27PeriodicBenefitClaimContextERKNS0_"
     "13ClockSnapshotERKNS_8TimeSpanES8_PKNS0_25CheckCalendarTimeCallbackE",
     ov_claim_benefit, 0},
    {"_ZN2nn4time6detail56GetStandardUserSystemClockAutomaticCorrectionUpdatedTimeEPNS0_"
     "20SteadyClockTimePointE",
     ov_correction_updated, 0},
    {"_ZN2nn4time6detail35GetDeviceLocationNameAndUpdatedTimeEPNS0_12LocationNameEPNS0_"
     "20SteadyClockTimePointE",
     ov_location_updated, 0},
};
