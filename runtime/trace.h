// The trace bits (runtime/main/trace.cpp): each switches on the extra log lines of one area.
// main sets them once from ZYQ_TRACE; modules test single bits.
#pragma once

#include <stdint.h>

enum {
    RT_TRACE_SVC = 1,
    RT_TRACE_HOSTCALL = 2,
    RT_TRACE_IPC = 4,
    RT_TRACE_FS = 8,
    RT_TRACE_GFX = 16,
    RT_TRACE_PERF = 32,
    RT_TRACE_SCHED = 64,
    RT_TRACE_AUDIO = 128,
    RT_TRACE_PRESENT = 256,
};

extern uint32_t rt_trace;

// ORs the bits of a comma list of trace names into rt_trace; unknown items are logged.
void rt_trace_parse(const char *list);
