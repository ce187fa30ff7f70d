// What the transfer replay (runtime/vk_exec_xfer) and its occlusion queries (runtime/vk_exec_oq)
// share: the warnings logged once per group, the tail of every GPU write to guest memory, and the
// counter reports the queries serve.
#pragma once

#include <stdint.h>

#include "runtime/vk_exec.h"

// The warning groups, each logged once per run.
enum {
    XFER_WARN_FORMAT = 0,  // texture formats a copy cannot take
    XFER_WARN_REGION = 1,  // regions and row pitches
    XFER_WARN_MEMORY = 2,  // memory not backed or misaligned, unreadable render conditions
    XFER_WARN_OVERLAP = 3, // a buffer copy within one buffer
    XFER_WARN_T2T = 4,     // texture copies between sides that do not match
    XFER_WARN_CLEAR = 5,   // texture clears
    XFER_WARN_RING = 6,    // the query ring is full
    XFER_WARN_NO_POOL = 7, // a samples-passed report outside guest memory pools
    XFER_WARN_GROUPS = 8,
};

// The NVN counter type of the samples-passed counters.
enum { XFER_COUNTER_SAMPLES_PASSED = 1 };

void vk_xfer_warn(int group, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The GPU-only window of guest addresses (bits 36 and up equal 8): no CPU ever reads it.
int vk_xfer_gpu_only(uint64_t addr);
// After the commands of an op that write size bytes at addr, within one span: uniform snapshots
// of the range go, and outside the GPU-only window guest memory learns of the write once the
// submission completes. A write over several spans (pools) takes one call per span, as the
// memory module takes a pending write back within one pool.
void vk_xfer_written(VkExec *ex, uint64_t addr, uint64_t size);

// Sets the occlusion queries up on first use: 1 when they are ready.
int vk_oq_ready(void);
// A samples-passed report at addr (queries ready); cpu: the CPU writes the report on completion.
void vk_oq_report(VkExec *ex, uint64_t addr, int cpu);
// A samples-passed reset (queries ready).
void vk_oq_reset(VkExec *ex);
// The 19.2 MHz tick count of a counter report written now.
uint64_t vk_xfer_ticks(void);
// Writes a counter report {counter, timestamp} at addr from the CPU (a completion callback) and
// tells guest memory of it.
void vk_xfer_report_write(uint64_t addr, const uint64_t data[2]);
// Forgets which formats copies replay (the answers depend on the device).
void vk_xfer_formats_forget(void);
