// The pad input's per-frame and per-sample costs: one pad state through the console's
// GetNpadStates override, called through the host-function window as lifted code calls it,
// beside the pad polling it wraps called alone; and one motion sample through the fusion beside
// the period of a 1 kHz sensor.
#include <benchmark/benchmark.h>

#include "bench/peer.h"
#include "core/input_poll.h"
#include "runtime/hostfn.h"
#include "runtime/input.h"
#include "runtime/platform/platform.h"
#include "tests/support/pad_recorder.h"

static const char INITIALIZE[] = "_ZN2nn3hid14InitializeNpadEv";
static const char STATES[] = "_ZN2nn3hid13GetNpadStatesEPNS0_16NpadFullKeyStateEiRKj";

// The window slots, given before main: other benchmarks seal the registry when they first run.
static uint64_t initialize_slot, states_slot;

__attribute__((constructor)) static void input_bench_register(void)
{
    initialize_slot = hostfn_register(INITIALIZE, hostfn_override(INITIALIZE));
    states_slot = hostfn_register(STATES, hostfn_override(STATES));
}

static uint64_t guest(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

enum { CALLS = 1000 };

// A recording pad with a few buttons held stands in for the host pad, so that the figures are
// the runtime's own and not a USB round trip.
static void BM_NpadStateOverrideVsPolling(benchmark::State &state)
{
    PadRecorder &pad = PadRecorder::install();
    pad.state.down[PAD_SOUTH] = pad.state.down[PAD_ZR] = 1;
    pad.state.lx = 20000;
    static uint8_t npad[40];
    static const uint32_t id = 0;
    Cpu cpu = {};
    rt_call(&cpu, initialize_slot, 0);
    auto override_pass = [&] {
        for (int i = 0; i < CALLS; i++)
            rt_call(&cpu, states_slot, 3, guest(npad), (uint64_t)1, guest(&id));
    };
    auto polling_pass = [] {
        uint64_t buttons;
        int32_t lx, ly, rx, ry;
        for (int i = 0; i < CALLS; i++) {
            input_poll(&buttons, &lx, &ly, &rx, &ry);
            benchmark::DoNotOptimize(buttons);
        }
    };
    peer_times(state, peer_passes(state, override_pass, polling_pass), CALLS, "polling");
}
BENCHMARK(BM_NpadStateOverrideVsPolling)->UseManualTime();

static void BM_MotionSampleVsSensorPeriod(benchmark::State &state)
{
    // An instance is never freed, so one serves every run of the benchmark, its clock going on.
    static MotionFusion *m = motion_new();
    static uint64_t t = 1000000000;
    motion_restart(m);
    const double acc[3] = {0.05, -0.02, -0.99}, gyro[3] = {0.3, -1.2, 2.5};
    uint64_t t0 = plat_now_ns();
    for (auto _ : state)
        motion_feed(m, acc, gyro, t += 1000000);
    double feed_ns = (double)(plat_now_ns() - t0) / (double)state.iterations();
    const double period_ns = 1e6;
    state.counters["sample_ns"] = feed_ns;
    state.counters["sensor_period_ns"] = period_ns;
    state.counters["ratio"] = feed_ns / period_ns;
}
BENCHMARK(BM_MotionSampleVsSensorPeriod);
