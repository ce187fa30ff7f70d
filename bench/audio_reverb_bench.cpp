// The reverb at six channels and 48 kHz, in blocks of 5 ms: its real-time factor (seconds of
// audio processed per second) beside real time itself.
#include <math.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/audio_reverb.h"

static const int CHANNELS = 6, RATE = 48000, BLOCK = RATE / 200;

static void BM_Reverb6Channels48kHz(benchmark::State &state)
{
    Reverb3dParam p = {};
    p.channels = CHANNELS;
    p.sample_rate = RATE;
    p.room_hf = -100;
    p.hf_reference = 5000;
    p.decay_time = 1.49f;
    p.hf_decay_ratio = 0.83f;
    p.room_gain = -1000;
    p.reflections_gain = -600;
    p.reverb_gain = 200;
    p.diffusion = 100;
    p.reflection_delay = 0.007f;
    p.reverb_delay = 0.011f;
    p.density = 100;
    p.dry_gain = 1.0f;
    Reverb3d *s = audio_reverb_create(&p);

    std::vector<std::vector<float>> in(CHANNELS, std::vector<float>(BLOCK)), out = in;
    std::vector<float *> ins, outs;
    for (int c = 0; c < CHANNELS; c++) {
        for (int n = 0; n < BLOCK; n++)
            in[c][n] = (float)sin(0.01 * n * (c + 1));
        ins.push_back(in[c].data());
        outs.push_back(out[c].data());
    }
    for (auto _ : state) {
        audio_reverb_process(s, ins.data(), outs.data(), BLOCK);
        benchmark::DoNotOptimize(outs[0][BLOCK - 1]);
    }
    audio_reverb_free(s);
    // Seconds of audio per second of processing; real time is 1.
    state.counters["realtime_factor"] =
        benchmark::Counter((double)state.iterations() * BLOCK / RATE, benchmark::Counter::kIsRate);
    state.counters["realtime"] = 1.0;
}
BENCHMARK(BM_Reverb6Channels48kHz);
