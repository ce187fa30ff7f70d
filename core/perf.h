// The performance counters: time accumulated per counter, for the performance report.
#pragma once

#include <stdint.h>

enum {
    PERF_PACE = 0,  // waiting for a window texture to become acquirable
    PERF_FENCE = 1, // waiting for the GPU to finish the previous frame
    PERF_TEX = 2,   // uploading textures from guest storage
    PERF_ASTC = 3,  // decoding ASTC textures on the CPU for an upload
    PERF_COUNTERS = 4,
};

// Event counts: how often something happened, for the same report.
enum {
    PERF_CNT_TEX_NEW = 0,   // texture images created
    PERF_CNT_TEX_UP = 1,    // first uploads of a texture
    PERF_CNT_TEX_REUP = 2,  // uploads of a texture uploaded before
    PERF_CNT_TEX_ALIAS = 3, // textures created over storage a live texture uses
    PERF_CNT_WB = 4,        // textures written back to guest storage
    PERF_CNT_WB_SKIP = 5,   // write-backs dropped because the CPU rewrote the storage
    PERF_EVENTS = 6,
};

// Adds ns nanoseconds to the counter id; any thread.
void perf_add(int id, uint64_t ns);
// The nanoseconds accumulated under id so far.
uint64_t perf_total_ns(int id);
// A start time for perf_end, in ns of the monotonic clock.
uint64_t perf_begin(void);
// Adds the time since start (from perf_begin) to the counter id.
void perf_end(int id, uint64_t start);
// Counts one event of kind id; any thread.
void perf_count(int id);
// The events of kind id counted so far.
uint64_t perf_events(int id);
