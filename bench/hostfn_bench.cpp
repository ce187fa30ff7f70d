// The host-call paths of lifted code: rt_call of a host override, the window's common entry on
// its fast path, and the dispatcher's lookup of lifted function starts, each per call.
#include <vector>

#include <benchmark/benchmark.h>

#include "core/dispatch.h"
#include "core/ldr.h"
#include "runtime/hostfn.h"

enum : uint64_t { FUNCTIONS = 200000, MODULE_BASE = 0x7100000000 };

static void add(Cpu *cpu)
{
    cpu->x[0] += cpu->x[1];
}

typedef struct BenchWorld {
    uint64_t host_fn;
    std::vector<uint64_t> addrs;
} BenchWorld;

// A host override and a module of lifted function starts 4 to 64 bytes apart, made once.
static const BenchWorld &made_world(void)
{
    static BenchWorld w;
    static std::vector<GuestFn> fns;
    if (w.addrs.empty()) {
        w.host_fn = hostfn_register("_ZN5bench3addEmm", add);
        for (uint64_t i = 0, a = MODULE_BASE; i < FUNCTIONS; i++, a += 4 + (i * 7919 % 16) * 4)
            w.addrs.push_back(a);
        fns.assign(FUNCTIONS, add);
        RtModule m = {"bench",        MODULE_BASE, w.addrs.back() + 4 - MODULE_BASE,
                      w.addrs.data(), fns.data(),  FUNCTIONS};
        rt_link_module(&m);
    }
    return w;
}

// Made before main: the first benchmark of the program that calls guest code seals the registry,
// which then refuses registrations and dispatches only to the modules linked by then.
__attribute__((constructor)) static void hostfn_bench_register(void)
{
    made_world();
}

static const BenchWorld &bench_world(void)
{
    hostfn_seal();
    return made_world();
}

static void BM_RtCallOfAHostOverride(benchmark::State &state)
{
    uint64_t fn = bench_world().host_fn;
    Cpu cpu = {};
    for (auto _ : state)
        benchmark::DoNotOptimize(rt_call(&cpu, fn, 2, (uint64_t)1, (uint64_t)2));
}
BENCHMARK(BM_RtCallOfAHostOverride);

static void BM_HostfnEntryFastPath(benchmark::State &state)
{
    Cpu cpu = {};
    cpu.pc = bench_world().host_fn;
    cpu.x[1] = 1;
    for (auto _ : state) {
        hostfn_entry(&cpu);
        benchmark::DoNotOptimize(cpu.x[0]);
    }
}
BENCHMARK(BM_HostfnEntryFastPath);

static void BM_DispatchLookupOfFunctionStarts(benchmark::State &state)
{
    const std::vector<uint64_t> &addrs = bench_world().addrs;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rt_dispatch_lookup(addrs[i]));
        i = i + 1 < addrs.size() ? i + 1 : 0;
    }
}
BENCHMARK(BM_DispatchLookupOfFunctionStarts);
