// The cost of a fiber switch, and how long stopping and resuming a spinning thread takes.
#include <algorithm>
#include <atomic>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/platform/platform.h"

namespace
{
struct PingPong {
    PlatFiber *home;
};

struct Spin {
    std::atomic<bool> stop{false};
    std::atomic<PlatIntr *> intr{nullptr};
};
} // namespace

static void bounce(void *arg)
{
    PingPong *p = (PingPong *)arg;
    for (;;)
        plat_fiber_switch(p->home);
}

// Each iteration switches to the fiber and back: two switches.
static void BM_PlatFiberSwitch(benchmark::State &state)
{
    PingPong p{plat_fiber_self()};
    PlatFiber *f = plat_fiber_new(64 << 10, bounce, &p);
    for (auto _ : state)
        plat_fiber_switch(f);
    state.counters["per_switch"] = benchmark::Counter(
        2, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    plat_fiber_free(f);
    plat_fiber_unself();
}
BENCHMARK(BM_PlatFiberSwitch);

static void spin(void *arg)
{
    Spin *s = (Spin *)arg;
    s->intr = plat_intr_self();
    while (!s->stop.load(std::memory_order_relaxed)) {
    }
    plat_intr_free(s->intr);
}

// 1000 stops and resumes of a spinning thread, each timed from the stop request to the resume;
// the figures are the median and the worst in ns, and the stops that found no answer in time.
static void BM_PlatIntrStopResume(benchmark::State &state)
{
    Spin s;
    PlatThread *t = plat_thread_new(spin, &s, "bench spin");
    while (!s.intr)
        plat_yield();
    std::vector<uint64_t> ns;
    int missed = 0;
    for (auto _ : state) {
        ns.clear();
        missed = 0;
        while (ns.size() < 1000) {
            uint64_t rip, rsp, start = plat_now_ns();
            if (!plat_intr_stop(s.intr, &rip, &rsp)) {
                missed++;
                continue;
            }
            plat_intr_resume(s.intr, 0);
            ns.push_back(plat_now_ns() - start);
            // The thread must be back in its loop before the next stop.
            while (__atomic_load_n(&s.intr.load()->state, __ATOMIC_ACQUIRE) != INTR_IDLE)
                plat_yield();
        }
    }
    std::sort(ns.begin(), ns.end());
    state.counters["median_ns"] = (double)ns[ns.size() / 2];
    state.counters["worst_ns"] = (double)ns.back();
    state.counters["timeouts"] = missed;
    s.stop = true;
    plat_thread_join(t);
}
BENCHMARK(BM_PlatIntrStopResume)->Iterations(1)->Unit(benchmark::kMillisecond);
