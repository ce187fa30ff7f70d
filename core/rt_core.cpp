// Fatal errors, knobs and the game identity of the runtime core.
#include "core/rt_core.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "core/cfg.h"
#include "core/kern.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

// The exit status is defined in two headers, and this stops the build when one changes without the
// other.
static_assert((int)RT_FATAL_STATUS == (int)PLAT_FATAL_STATUS,
              "the platform layer ends the process with the runtime's fatal status");

void rt_fatal(const char *fmt, ...)
{
    // A message longer than 2047 characters is cut here. _exit ends the process without atexit
    // handlers, static destructors or a flush of stdio buffers.
    char msg[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    rt_logf("FATAL: %s\n", msg);
    _exit(RT_FATAL_STATUS);
}

int rt_knob(const char *name, const char *default_text)
{
    char key[96];
    int v;
    snprintf(key, sizeof key, "ZYQ_%s", name);
    const char *text = cfg_get(key);
    if (cfg_parse_int(text, &v))
        return v;
    if (!cfg_parse_int(default_text, &v))
        v = 0;
    // Only a setting that is present but does not parse is reported, together with the value used
    // in its place; an unset one falls back silently.
    if (text)
        cfg_refused(key, text, "a whole decimal number", std::to_string(v).c_str());
    return v;
}

int rt_ab(void)
{
    // -1 means not read yet. Threads that race here each read the knob and store the same number,
    // so relaxed order is enough.
    static int seconds = -1;
    int s = __atomic_load_n(&seconds, __ATOMIC_RELAXED);
    if (s < 0) {
        s = rt_knob("AB", "0");
        if (s < 0)
            s = 0;
        __atomic_store_n(&seconds, s, __ATOMIC_RELAXED);
        if (s)
            rt_log("ab: the run alternates every %d s between its A and B halves (ZYQ_AB)", s);
    }
    // With s = 5, a clock of 7 s gives 7 / 5 = 1, odd, so B; 12 s gives 2, even, so A again.
    return s ? (int)(kern_now_ns() / (s * 1000000000ull) & 1) : 0;
}

static int game_version;

int rt_game_version(void)
{
    return __atomic_load_n(&game_version, __ATOMIC_RELAXED);
}

void rt_game_version_set(int version)
{
    __atomic_store_n(&game_version, version, __ATOMIC_RELAXED);
}

static uint64_t title_id;

uint64_t rt_title_id(void)
{
    return __atomic_load_n(&title_id, __ATOMIC_RELAXED);
}

void rt_title_id_set(uint64_t id)
{
    __atomic_store_n(&title_id, id, __ATOMIC_RELAXED);
}

// This layer runs no game that would act on a presented frame; it keeps the count.
static uint64_t last_presented;

void rt_frame_presented(const void *, uint64_t presents)
{
    __atomic_store_n(&last_presented, presents, __ATOMIC_RELAXED);
}

uint64_t rt_last_frame_presented(void)
{
    return __atomic_load_n(&last_presented, __ATOMIC_RELAXED);
}
