// The performance counters: time accumulated per counter, for the performance report.
#pragma once

#include <stdint.h>

enum {
    PERF_PACE = 0,     // waiting for a window texture to become acquirable
    PERF_FENCE = 1,    // waiting for the GPU to finish the previous frame
    PERF_PIPE = 2,     // creating and linking graphics and compute pipelines
    PERF_GPU_BUSY = 3, // the GPU ran replayed work (timestamps)
    PERF_GPU_WAIT = 4, // a thread waited for a fence
    PERF_REPLAY = 5,   // submissions were replayed and submitted
    PERF_TEX = 6,      // uploading textures from guest storage
    PERF_ASTC = 7,     // decoding ASTC textures on the CPU for an upload
    PERF_QUEUE = 8,    // a game thread waited for the replay thread or its queue
    PERF_COUNTERS = 9,
};

// Adds ns nanoseconds to the counter id; any thread.
void perf_add(int id, uint64_t ns);
// The nanoseconds accumulated under id so far.
uint64_t perf_total_ns(int id);
// A start time for perf_end, in ns of the monotonic clock (plat_now_ns).
uint64_t perf_begin(void);

// Spans of the present: the wait for a present slot's fence, the swapchain image acquire.
enum { PERF_SPAN_PRES_FENCE = 1, PERF_SPAN_PRES_ACQUIRE = 2, PERF_SPANS = 3 };
// A span of that kind began at start_ns (perf_begin) and ended now; any thread.
void perf_span(int span, uint64_t start_ns);
// The nanoseconds of that kind of span so far.
uint64_t perf_span_total_ns(int span);

// The event counters: how often something happened, for the performance report.
enum {
    PERF_CNT_PIPE_ASYNC = 0,  // a pipeline a draw needed was built by a worker
    PERF_CNT_PIPE_SKIP = 1,   // a draw went on without its pipeline, still building
    PERF_CNT_PIPE_WAITED = 5, // a draw waited and saw its pipeline's build end
    PERF_CNT_PIPE_NEW = 7,    // a graphics pipeline was created
    PERF_CNT_TEX_NEW = 8,     // a texture image was created
    PERF_CNT_TEX_UP = 9,      // a texture was uploaded for the first time
    PERF_CNT_TEX_REUP = 10,   // a texture uploaded before was uploaded again
    PERF_CNT_TEX_ALIAS = 11,  // a texture was created over storage a live texture uses
    PERF_CNT_WB = 12,         // a texture was written back to guest storage
    PERF_CNT_WB_SKIP = 13,    // a write-back was dropped: the CPU had rewritten the storage
    PERF_EVENTS = 16,
};

// Counts one event under id; any thread.
void perf_count(int id);
// The events counted under id so far.
uint64_t perf_count_total(int id);

// --- the GPU side of the report, as the submission unit feeds it ---

// What the submission unit reports for the GPU when the report asks: timestamps ready, busy
// nanoseconds, pairs read and pairs missed since the last question, and the VRAM figures.
typedef struct PerfGpu {
    int have_gpu, have_vram, vram_exact;
    uint64_t gpu_ns, gpu_parts, gpu_missed, vram_used, vram_budget;
} PerfGpu;

// 1 when the report wants GPU time (the performance trace bit is set).
int perf_gpu_timing(void);
// Installs the function the report asks for the GPU figures; perf_gpu_read calls it (all zero
// without one).
void perf_gpu_stats(void (*hook)(PerfGpu *out));
void perf_gpu_read(PerfGpu *out);
// GPU busy time: ns in all, and ns of one part of frame; frame has all its parts in.
void perf_gpu_busy(uint64_t ns);
void perf_gpu_part(uint64_t frame, uint64_t ns);
void perf_gpu_frame_done(uint64_t frame);
// A wait that began at start_ns (plat_now_ns) ended now: counted under id, and for the GPU.
void perf_end(int id, uint64_t start_ns);
void perf_gpu_wait(uint64_t start_ns);
// A submission's replay that began at start_ns has ended.
void perf_replay(uint64_t start_ns);

// --- the replay queue's side ---

// Why a game thread waited for the replay: 0 the frame bound, 1 a full queue, 2 anything else.
enum { PERF_WHY_FRAME = 0, PERF_WHY_FULL = 1, PERF_WHY_OTHER = 2, PERF_WHYS = 3 };
// Counts one wait for reason; perf_why_total the waits counted for it so far.
void perf_why(int reason);
uint64_t perf_why_total(int reason);
// The game presented its frame number frame; perf_last_present the last one, 0 before any.
void perf_present(uint64_t frame);
uint64_t perf_last_present(void);
// The calling thread is the one that replays the submissions.
void perf_replay_thread(void);
// 1 on the thread that called perf_replay_thread.
int perf_on_replay_thread(void);
