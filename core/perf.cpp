// The performance counters: one atomic sum per counter id.
#include "core/perf.h"

#include "core/rt_core.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"

static uint64_t totals[PERF_COUNTERS];

static uint64_t *counter(int id)
{
    // An id out of range would index past the array, so it ends in rt_fatal; perf_span and
    // perf_why ignore such ids instead.
    if (id < 0 || id >= PERF_COUNTERS)
        rt_fatal("perf: no counter %d", id);
    return &totals[id];
}

void perf_add(int id, uint64_t ns)
{
    // Relaxed order is enough because each sum stands alone: no reader infers from it that other
    // memory has been written.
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

// --- the GPU side ---

static void (*gpu_hook)(PerfGpu *);

int perf_gpu_timing(void)
{
    return (rt_trace & RT_TRACE_PERF) != 0;
}

void perf_gpu_stats(void (*hook)(PerfGpu *out))
{
    // The release pairs with the acquire load in perf_gpu_read, so whatever the installing thread
    // wrote before this call is visible to the hook when it runs.
    __atomic_store_n(&gpu_hook, hook, __ATOMIC_RELEASE);
}

void perf_gpu_read(PerfGpu *out)
{
    *out = PerfGpu{};
    // Loaded once into a local, so the pointer tested is the pointer called even if another thread
    // replaces the hook in between.
    void (*hook)(PerfGpu *) = __atomic_load_n(&gpu_hook, __ATOMIC_ACQUIRE);
    if (hook)
        hook(out);
}

void perf_gpu_busy(uint64_t ns)
{
    perf_add(PERF_GPU_BUSY, ns);
}

// The report sums the busy time; it shows no split by frame.
void perf_gpu_part(uint64_t, uint64_t) {}

void perf_gpu_frame_done(uint64_t) {}

uint64_t perf_begin(void)
{
    return plat_now_ns();
}

void perf_end(int id, uint64_t start_ns)
{
    // The subtraction is unsigned: a start of 1000 and a clock of 1500 add 500, but a start later
    // than the clock would wrap to a huge sum. Pass only values from the same clock.
    perf_add(id, plat_now_ns() - start_ns);
}

static uint64_t span_ns[PERF_SPANS];

void perf_span(int span, uint64_t start_ns)
{
    // Span kinds begin at 1, so 0 is dropped like any other unknown kind and its slot in span_ns
    // stays unused.
    if (span > 0 && span < PERF_SPANS)
        __atomic_fetch_add(&span_ns[span], plat_now_ns() - start_ns, __ATOMIC_RELAXED);
}

uint64_t perf_span_total_ns(int span)
{
    return span > 0 && span < PERF_SPANS ? __atomic_load_n(&span_ns[span], __ATOMIC_RELAXED) : 0;
}

void perf_gpu_wait(uint64_t start_ns)
{
    perf_add(PERF_GPU_WAIT, plat_now_ns() - start_ns);
}

void perf_replay(uint64_t start_ns)
{
    perf_add(PERF_REPLAY, plat_now_ns() - start_ns);
}

static uint64_t whys[PERF_WHYS];
static uint64_t last_present;
// Each thread has its own copy, 0 until that thread calls perf_replay_thread; nothing sets it
// back.
static thread_local int replay_thread;

void perf_why(int reason)
{
    if (reason >= 0 && reason < PERF_WHYS)
        __atomic_add_fetch(&whys[reason], 1, __ATOMIC_RELAXED);
}

uint64_t perf_why_total(int reason)
{
    return reason >= 0 && reason < PERF_WHYS ? __atomic_load_n(&whys[reason], __ATOMIC_RELAXED) : 0;
}

void perf_present(uint64_t frame)
{
    __atomic_store_n(&last_present, frame, __ATOMIC_RELAXED);
}

uint64_t perf_last_present(void)
{
    return __atomic_load_n(&last_present, __ATOMIC_RELAXED);
}

void perf_replay_thread(void)
{
    replay_thread = 1;
}

int perf_on_replay_thread(void)
{
    return replay_thread;
}
