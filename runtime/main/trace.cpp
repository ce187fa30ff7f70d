// The trace bits (runtime/trace.h) and the names ZYQ_TRACE gives them.
#include "runtime/trace.h"

#include <string.h>

#include "runtime/log.h"

// Holds the enabled trace bits in one word and adds to it from a comma-separated list of names,
// logging each name it does not know and carrying on.
uint32_t rt_trace;

static const struct {
    const char *name;
    uint32_t bits;
} trace_names[] = {
    {"svc", RT_TRACE_SVC},     {"host", RT_TRACE_HOSTCALL}, {"ipc", RT_TRACE_IPC},
    {"fs", RT_TRACE_FS},       {"gfx", RT_TRACE_GFX},       {"perf", RT_TRACE_PERF},
    {"sched", RT_TRACE_SCHED}, {"audio", RT_TRACE_AUDIO},   {"present", RT_TRACE_PRESENT},
    {"all", 0xFFFFFFFFu},
};

static uint32_t trace_bits_of(const char *item, size_t n)
{
    // The item is not terminated at its comma, so its length is compared first: from "fs,gfx" with
    // n = 2 only "fs" matches.
    for (const auto &row : trace_names)
        if (strlen(row.name) == n && memcmp(row.name, item, n) == 0)
            return row.bits;
    return 0;
}

void rt_trace_parse(const char *list)
{
    if (!list)
        return;
    for (const char *p = list;;) {
        const char *comma = strchr(p, ',');
        size_t n = comma ? (size_t)(comma - p) : strlen(p);
        // Empty items, as in "svc,,fs", are skipped silently.
        if (n) {
            uint32_t bits = trace_bits_of(p, n);
            if (bits)
                rt_trace |= bits;
            else
                rt_log("ZYQ_TRACE: unknown item '%.*s' (svc, host, ipc, fs, gfx, perf, sched, "
                       "audio, present, all)",
                       (int)n, p);
        }
        if (!comma)
            break;
        p = comma + 1;
    }
}
