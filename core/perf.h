// The performance counters: time accumulated per counter, for the performance report.
#pragma once

#include <stdint.h>

enum {
    PERF_PACE = 0,  // waiting for a window texture to become acquirable
    PERF_FENCE = 1, // waiting for the GPU to finish the previous frame
    PERF_PIPE = 2,  // creating and linking graphics and compute pipelines
    PERF_COUNTERS = 3,
};

// Adds ns nanoseconds to the counter id; any thread.
void perf_add(int id, uint64_t ns);
// The nanoseconds accumulated under id so far.
uint64_t perf_total_ns(int id);

// The event counters: how often something happened, for the performance report.
enum {
    PERF_CNT_PIPE_ASYNC = 0,  // a pipeline a draw needed was built by a worker
    PERF_CNT_PIPE_SKIP = 1,   // a draw went on without its pipeline, still building
    PERF_CNT_PIPE_WAITED = 5, // a draw waited and saw its pipeline's build end
    PERF_CNT_PIPE_NEW = 7,    // a graphics pipeline was created
    PERF_EVENTS = 16,
};

// Counts one event under id; any thread.
void perf_count(int id);
// The events counted under id so far.
uint64_t perf_count_total(int id);
