// The performance counters: time accumulated per counter, for the performance report.
#pragma once

#include <stdint.h>

enum {
    PERF_PACE = 0,  // waiting for a window texture to become acquirable
    PERF_FENCE = 1, // waiting for the GPU to finish the previous frame
    PERF_COUNTERS = 2,
};

// Adds ns nanoseconds to the counter id; any thread.
void perf_add(int id, uint64_t ns);
// The nanoseconds accumulated under id so far.
uint64_t perf_total_ns(int id);
