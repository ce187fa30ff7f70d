// Opus decoding of 20 ms stereo packets at 48 kHz through the console's decoder override, called
// through the host-function window as lifted code calls it, against libopus decoding the same
// packets alone: the time per packet of each and their ratio.
#include <math.h>
#include <opus.h>
#include <string.h>
#include <time.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/hostfn.h"

static const int RATE = 48000, CHANNELS = 2, FRAME = RATE / 50, PACKETS = 50, HEADER = 8;

static const char INITIALIZE[] =
    "_ZN2nn5codec29InitializeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeEiiPvmi";
static const char DECODE[] = "_ZN2nn5codec33DecodeOpusInterleavedWithHardwareEPNS0_"
                             "23HardwareOpusDecoderTypeEPmPiPsmPKvm";

// The window slots, given before main: other benchmarks seal the registry when they first run.
static uint64_t initialize_slot, decode_slot;

__attribute__((constructor)) static void codec_bench_register(void)
{
    initialize_slot = hostfn_register(INITIALIZE, hostfn_override(INITIALIZE));
    decode_slot = hostfn_register(DECODE, hostfn_override(DECODE));
}

// Packets of a stereo chord at 128 kbit/s, each in the console's framing.
static std::vector<std::vector<uint8_t>> framed_packets(void)
{
    int error = 0;
    OpusEncoder *enc = opus_encoder_create(RATE, CHANNELS, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(128000));
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int16_t> pcm(FRAME * CHANNELS);
    for (int i = 0; i < PACKETS; i++) {
        for (int n = 0; n < FRAME; n++)
            for (int c = 0; c < CHANNELS; c++)
                pcm[n * CHANNELS + c] =
                    (int16_t)(8000 * sin(2 * M_PI * (440.0 + 220 * c) * (i * FRAME + n) / RATE));
        std::vector<uint8_t> f(HEADER + 4000);
        int size = opus_encode(enc, pcm.data(), FRAME, f.data() + HEADER, 4000);
        opus_uint32 range = 0;
        opus_encoder_ctl(enc, OPUS_GET_FINAL_RANGE(&range));
        const uint32_t words[2] = {__builtin_bswap32((uint32_t)size), __builtin_bswap32(range)};
        memcpy(f.data(), words, sizeof words);
        f.resize(HEADER + (size_t)size);
        frames.push_back(f);
    }
    opus_encoder_destroy(enc);
    return frames;
}

static uint64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000 + (uint64_t)ts.tv_nsec;
}

static uint64_t guest(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

// Time of one decode of packet f through the override.
static uint64_t override_decode_ns(Cpu *cpu, const uint8_t *object, const std::vector<uint8_t> &f,
                                   std::vector<int16_t> &pcm)
{
    uint64_t consumed = 0;
    int32_t samples = 0;
    uint64_t t0 = now_ns();
    rt_call(cpu, decode_slot, 7, guest(object), guest(&consumed), guest(&samples),
            guest(pcm.data()), (uint64_t)pcm.size() * 2, guest(f.data()), (uint64_t)f.size());
    uint64_t t1 = now_ns();
    benchmark::DoNotOptimize(samples);
    return t1 - t0;
}

// Time of one decode of the packet in frame f by libopus alone.
static uint64_t libopus_decode_ns(OpusDecoder *dec, const std::vector<uint8_t> &f,
                                  std::vector<int16_t> &pcm)
{
    uint64_t t0 = now_ns();
    int decoded =
        opus_decode(dec, f.data() + HEADER, (opus_int32)(f.size() - HEADER), pcm.data(), FRAME, 0);
    uint64_t t1 = now_ns();
    benchmark::DoNotOptimize(decoded);
    return t1 - t0;
}

// Each iteration decodes the next packet both ways, taking turns at going first so that neither
// decodes with the other's warm caches more often.
static void BM_OpusDecodeOverrideVsLibopus(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> frames = framed_packets();
    static uint8_t object[64], work[0x9000];
    Cpu cpu = {};
    rt_call(&cpu, initialize_slot, 6, guest(object), (uint64_t)RATE, (uint64_t)CHANNELS,
            guest(work), (uint64_t)sizeof work, (uint64_t)0);
    int error = 0;
    OpusDecoder *alone = opus_decoder_create(RATE, CHANNELS, &error);

    std::vector<int16_t> pcm(FRAME * CHANNELS);
    uint64_t override_ns = 0, libopus_ns = 0;
    size_t i = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> &f = frames[i % frames.size()];
        if (i % 2) {
            override_ns += override_decode_ns(&cpu, object, f, pcm);
            libopus_ns += libopus_decode_ns(alone, f, pcm);
        } else {
            libopus_ns += libopus_decode_ns(alone, f, pcm);
            override_ns += override_decode_ns(&cpu, object, f, pcm);
        }
        i++;
    }
    opus_decoder_destroy(alone);
    double n = (double)state.iterations();
    state.counters["override_ns"] = (double)override_ns / n;
    state.counters["libopus_ns"] = (double)libopus_ns / n;
    state.counters["ratio"] = libopus_ns ? (double)override_ns / (double)libopus_ns : 0;
}
BENCHMARK(BM_OpusDecodeOverrideVsLibopus);
