// The performance counters: one atomic sum per counter id.
#include "core/perf.h"

#include "core/rt_core.h"

static uint64_t totals[PERF_COUNTERS];

static uint64_t *counter(int id)
{
    if (id < 0 || id >= PERF_COUNTERS)
        rt_fatal("perf: no counter %d", id);
    return &totals[id];
}

void perf_add(int id, uint64_t ns)
{
    __atomic_fetch_add(counter(id), ns, __ATOMIC_RELAXED);
}

uint64_t perf_total_ns(int id)
{
    return __atomic_load_n(counter(id), __ATOMIC_RELAXED);
}

static uint64_t events[PERF_EVENTS];

static uint64_t *event(int id)
{
    if (id < 0 || id >= PERF_EVENTS)
        rt_fatal("perf: no event counter %d", id);
    return &events[id];
}

void perf_count(int id)
{
    __atomic_fetch_add(event(id), 1, __ATOMIC_RELAXED);
}

uint64_t perf_count_total(int id)
{
    return __atomic_load_n(event(id), __ATOMIC_RELAXED);
}
