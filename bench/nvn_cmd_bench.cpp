// Recording cost per op: appending a record to a command buffer and filling its payload, beside
// a plain memcpy of the same payload into a buffer.
#include <stdint.h>
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "bench/peer.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"

enum { OPS_PER_PASS = 1000 };

static void call(void (*entry)(Cpu *), void *object)
{
    Cpu cpu = {};
    cpu.x[0] = (uint64_t)(uintptr_t)object;
    entry(&cpu);
}

// Records with payloads of state.range(0) bytes, appended by append and filled with memcpy;
// each pass writes over the same bytes from the start of the buffer, as a new recording does,
// so the buffer is grown once and reused. The peer copies the payloads one after another into a
// buffer of as many bytes.
template <typename Append>
static void record_against_memcpy(benchmark::State &state, Append append)
{
    size_t len = (size_t)state.range(0);
    std::vector<uint8_t> payload(len, 0x5A);
    std::vector<uint64_t> buffer(OPS_PER_PASS * (len + 8) / 8 + 1);
    NVNcommandBuffer object = {};
    call(nvnp_nvnCommandBufferInitialize, &object);
    cmd_t *cmd = (cmd_t *)&object;
    call(nvnp_nvnCommandBufferBeginRecording, &object);
    PeerBest best = peer_passes(
        state,
        [&] {
            cmd->cur = cmd->seg + sizeof(copy_prefix);
            for (int i = 0; i < OPS_PER_PASS; i++)
                memcpy(append(cmd, OP_DRAW, len), payload.data(), len);
            benchmark::DoNotOptimize(cmd->cur);
        },
        [&] {
            uint8_t *at = (uint8_t *)buffer.data();
            for (int i = 0; i < OPS_PER_PASS; i++, at += len)
                memcpy(at, payload.data(), len);
            benchmark::DoNotOptimize(at);
        });
    call(nvnp_nvnCommandBufferFinalize, &object);
    peer_times(state, best, OPS_PER_PASS, "memcpy");
}

// A payload the entry writes whole, as the copied ones are (scissors, uniform updates).
static void BM_NvnCmdRecordWhole(benchmark::State &state)
{
    record_against_memcpy(state, [](cmd_t *cmd, uint32_t op, size_t len) {
        return nvn_cmd_append_unzeroed(cmd, op, len);
    });
}
BENCHMARK(BM_NvnCmdRecordWhole)->Arg(20)->Arg(64)->Arg(280)->UseManualTime();

// A payload zeroed first, as the entries that set some of its fields have it.
static void BM_NvnCmdRecordZeroed(benchmark::State &state)
{
    record_against_memcpy(
        state, [](cmd_t *cmd, uint32_t op, size_t len) { return nvn_cmd_append(cmd, op, len); });
}
BENCHMARK(BM_NvnCmdRecordZeroed)->Arg(20)->Arg(64)->Arg(280)->UseManualTime();
