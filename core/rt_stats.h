// The runtime core's counters as the probes print them.
#pragma once

#include <stdint.h>

typedef struct RtStats {
    uint64_t svcs;       // supervisor calls made
    uint64_t threads;    // guest threads created
    uint64_t host_calls; // calls of lifted code into host functions
} RtStats;

// The counters now; any thread.
RtStats rt_stats(void);
