// Timing an operation beside its peer (memcpy, std::unordered_map) in one benchmark, so that both
// figures and their ratio come from the same run. The two alternate pass after pass and each is
// reported by its best pass: on a machine shared with other work the best pass is the one least
// disturbed, and alternating gives both the same chances.
#pragma once

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <type_traits>

#include <benchmark/benchmark.h>

// Seconds of the best pass of an operation and of its peer.
struct PeerBest {
    double op, peer;
};

// Seconds of a part of a pass, for passes that keep their set-up out of the figure.
template <typename Part>
double seconds_of(Part part)
{
    auto t0 = std::chrono::steady_clock::now();
    part();
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds of a pass: the whole of it, or what it answers when it times itself.
template <typename Pass>
double pass_seconds(Pass &pass)
{
    if constexpr (std::is_same_v<std::invoke_result_t<Pass &>, double>)
        return pass();
    else
        return seconds_of(pass);
}

// Runs op and peer once per iteration; the iteration's time is that of op alone (register the
// benchmark with UseManualTime).
template <typename Op, typename Peer>
PeerBest peer_passes(benchmark::State &state, Op op, Peer peer)
{
    PeerBest best = {std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::infinity()};
    for (auto _ : state) {
        double t = pass_seconds(op);
        best.op = std::min(best.op, t);
        best.peer = std::min(best.peer, pass_seconds(peer));
        state.SetIterationTime(t);
    }
    return best;
}

// Rates of bytes per pass, in GiB/s, beside the peer's and as a fraction of it.
inline void peer_rates(benchmark::State &state, const PeerBest &best, double bytes,
                       const char *peer_name)
{
    double gib = bytes / (1u << 30);
    state.counters["GiB/s"] = gib / best.op;
    state.counters[std::string(peer_name) + "_GiB/s"] = gib / best.peer;
    state.counters["of_" + std::string(peer_name)] = best.peer / best.op;
}

// Nanoseconds per operation, ops to a pass, beside the peer's and as a multiple of it.
inline void peer_times(benchmark::State &state, const PeerBest &best, double ops,
                       const char *peer_name)
{
    state.counters["ns"] = best.op * 1e9 / ops;
    state.counters[std::string(peer_name) + "_ns"] = best.peer * 1e9 / ops;
    state.counters["x_" + std::string(peer_name)] = best.op / best.peer;
}
