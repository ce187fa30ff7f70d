// Recording cost per op: appending a record to a command buffer and filling its payload, against
// a plain memcpy of the same payload into a buffer.
#include <stdint.h>
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/nvn.h"
#include "runtime/nvn_api.h"

enum { OPS_PER_PASS = 1000 };

static void per_op(benchmark::State &state)
{
    state.counters["per_op"] =
        benchmark::Counter((double)OPS_PER_PASS, benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

static void call(void (*entry)(Cpu *), void *object)
{
    Cpu cpu = {};
    cpu.x[0] = (uint64_t)(uintptr_t)object;
    entry(&cpu);
}

// Appends records of a payload of state.range(0) bytes; each pass writes over the same bytes from
// the start of the buffer, as a new recording does, so the buffer is grown once and reused.
static void BM_NvnCmdAppend(benchmark::State &state)
{
    size_t len = (size_t)state.range(0);
    std::vector<uint8_t> payload(len, 0x5A);
    NVNcommandBuffer object = {};
    call(nvnp_nvnCommandBufferInitialize, &object);
    cmd_t *cmd = (cmd_t *)&object;
    call(nvnp_nvnCommandBufferBeginRecording, &object);
    for (auto _ : state) {
        cmd->cur = cmd->seg + sizeof(copy_prefix);
        for (int i = 0; i < OPS_PER_PASS; i++)
            memcpy(nvn_cmd_append(cmd, OP_DRAW, len), payload.data(), len);
        benchmark::DoNotOptimize(cmd->cur);
    }
    call(nvnp_nvnCommandBufferFinalize, &object);
    per_op(state);
}
BENCHMARK(BM_NvnCmdAppend)->Arg(20)->Arg(64)->Arg(280);

static void BM_PayloadMemcpy(benchmark::State &state)
{
    size_t len = (size_t)state.range(0);
    std::vector<uint8_t> payload(len, 0x5A);
    std::vector<uint64_t> buffer(OPS_PER_PASS * (len + 8) / 8 + 1);
    for (auto _ : state) {
        uint8_t *at = (uint8_t *)buffer.data();
        for (int i = 0; i < OPS_PER_PASS; i++, at += len)
            memcpy(at, payload.data(), len);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    per_op(state);
}
BENCHMARK(BM_PayloadMemcpy)->Arg(20)->Arg(64)->Arg(280);
