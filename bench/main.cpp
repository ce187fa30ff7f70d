// The benchmark program's entry. The runtime's own entry is weak, so this one wins.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
