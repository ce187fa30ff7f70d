// Clocks, calendar time, sleeping and fixed-point clock scales on Linux.
#include "runtime/platform/platform.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

enum : uint64_t { NS_PER_S = 1000000000ull };

// The last second of the year 3000: calendar conversions refuse anything later.
static const int64_t LAST_CALENDAR_SECOND = 32535215999ll;

// Below this a precise sleep only yields; above it the system sleeps until this much is left.
static const uint64_t PRECISE_SPIN_NS = 100000;

static uint64_t clock_ns(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return (uint64_t)ts.tv_sec * NS_PER_S + (uint64_t)ts.tv_nsec;
}

static struct timespec timespec_of(uint64_t ns)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(ns / NS_PER_S);
    ts.tv_nsec = (long)(ns % NS_PER_S);
    return ts;
}

uint64_t plat_now_ns(void)
{
    return clock_ns(CLOCK_MONOTONIC);
}

uint64_t plat_counter(void)
{
    return clock_ns(CLOCK_MONOTONIC);
}

uint64_t plat_counter_hz(void)
{
    return NS_PER_S;
}

uint64_t plat_unix_time_ns(void)
{
    return clock_ns(CLOCK_REALTIME);
}

// Field 22 of /proc/self/stat is the start time in clock ticks after boot. The command name in
// field 2 may hold blanks and parentheses, so fields are counted from the last ')'.
static int process_start_ticks(unsigned long long *ticks)
{
    char buf[1024];
    FILE *f = fopen("/proc/self/stat", "re");
    if (!f)
        return 0;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char *p = strrchr(buf, ')');
    if (!p)
        return 0;
    p++;
    for (int field = 3; field < 22; field++) {
        p = strchr(p + 1, ' ');
        if (!p)
            return 0;
    }
    return sscanf(p, " %llu", ticks) == 1;
}

uint64_t plat_process_uptime_ns(void)
{
    unsigned long long ticks;
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0 || !process_start_ticks(&ticks))
        return 0;
    uint64_t start = (uint64_t)(ticks / (unsigned long long)hz) * NS_PER_S +
                     (uint64_t)(ticks % (unsigned long long)hz) * NS_PER_S / (uint64_t)hz;
    uint64_t now = clock_ns(CLOCK_BOOTTIME);
    return now > start ? now - start : 0;
}

void plat_local_time(struct tm *tm)
{
    time_t now = time(NULL);
    localtime_r(&now, tm);
}

int plat_localtime(int64_t seconds, struct tm *tm)
{
    if (seconds < 0 || seconds > LAST_CALENDAR_SECOND)
        return 0;
    time_t t = (time_t)seconds;
    return localtime_r(&t, tm) != NULL;
}

int plat_gmtime(int64_t seconds, struct tm *tm)
{
    if (seconds < 0 || seconds > LAST_CALENDAR_SECOND)
        return 0;
    time_t t = (time_t)seconds;
    return gmtime_r(&t, tm) != NULL;
}

// The zone's standard time, whether or not daylight saving time is in effect now.
int plat_tz_west(void)
{
    tzset();
    return (int)timezone;
}

void plat_sleep_ns(uint64_t ns)
{
    uint64_t target = plat_now_ns() + ns;
    if (ns > PRECISE_SPIN_NS) {
        struct timespec until = timespec_of(target - PRECISE_SPIN_NS);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {
        }
    }
    while (plat_now_ns() < target)
        sched_yield();
}

void plat_wait_ns(uint64_t ns)
{
    struct timespec left = timespec_of(ns);
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

void plat_sleep_ms(uint32_t ms)
{
    plat_wait_ns((uint64_t)ms * 1000000ull);
}

void plat_timer_1ms(void)
{
    prctl(PR_SET_TIMERSLACK, 1000ul, 0, 0, 0);
}

int plat_no_power_throttling(void)
{
    return 0;
}

PlatScale plat_scale(uint64_t num, uint64_t den)
{
    PlatScale s;
    uint64_t r;
    if (den <= num) {
        s.q = num / den;
        r = num % den;
    } else {
        s.q = 0;
        r = num;
    }
    s.f = (uint64_t)(((unsigned __int128)r << 64) / den);
    return s;
}

uint64_t plat_scaled(PlatScale s, uint64_t t)
{
    uint64_t high = (uint64_t)(((unsigned __int128)t * s.f) >> 64);
    return t * s.q + high;
}
