// An I3DL2-style room reverb for 1, 2, 4 or 6 channels of float audio, for the sound mixing that
// runs the game's audio effects: a pre-delay line with 20 early-reflection taps, a
// high-frequency room filter on the reverb input, and a late reverb of four feedback delay
// lines, each with two all-pass diffusers and a shelving filter that shapes its decay, mixed
// through a fixed 4 x 4 matrix.
#pragma once

#include <stdint.h>

// The caller's parameter record: gains in millibels, times in seconds.
typedef struct Reverb3dParam {
    uint8_t input[6];  // the caller's channel mapping, not read here
    uint8_t output[6]; // the caller's channel mapping, not read here
    uint16_t channel_max;
    uint16_t channels; // 1, 2, 4 or 6
    uint32_t reserved;
    uint32_t sample_rate; // 1000..192000 Hz
    float room_hf;        // high-frequency room attenuation
    float hf_reference;   // reference frequency of the high-frequency terms, Hz
    float decay_time;     // late decay time, > 0
    float hf_decay_ratio; // high- to low-frequency decay time, > 0
    float room_gain;
    float reflections_gain;
    float reverb_gain;
    float diffusion;        // 0..100 percent
    float reflection_delay; // >= 0
    float reverb_delay;     // >= 0; with reflection_delay at most 0.4
    float density;          // 0..100 percent
    float dry_gain;         // linear factor of the dry signal
    uint8_t status;         // not read here
} Reverb3dParam;

static_assert(sizeof(Reverb3dParam) == 76, "the caller's record");

// One ring of samples: cap + 1 entries, of which delay are in use.
typedef struct Delay {
    float *data;
    uint32_t cap;
    uint32_t delay;
    uint32_t read;
    uint32_t write;
} Delay;

enum { REVERB_LINES = 4, REVERB_EARLY_TAPS = 20 };

typedef struct Reverb3d {
    Reverb3dParam p; // the last parameters accepted
    Delay fdn[REVERB_LINES];
    Delay allpass1[REVERB_LINES];
    Delay allpass2[REVERB_LINES];
    Delay pre;    // pre-delay line, tapped by the early reflections and the late input
    Delay center; // delay of the centre channel's late part
    uint32_t early_time[REVERB_EARLY_TAPS]; // in samples
    uint32_t reflection_time;               // late input tap, in samples
    float pre_previous;                     // state of the room filter
    float pre_gain;                         // room filter feedback
    float pre_target;                       // room filter input
    float early_gain;
    float late_gain;
    float diffusion; // all-pass coefficient
    // Per feedback line, the shelving filter's b0, b1 and a1, and its state.
    float direct[REVERB_LINES];
    float current[REVERB_LINES];
    float output[REVERB_LINES];
    float history[REVERB_LINES];
} Reverb3d;

// Validates the parameters, allocates the state and its delay lines for the sample rate and
// applies the parameters. Never returns NULL: invalid parameters and allocation failures end the
// process.
Reverb3d *audio_reverb_create(const Reverb3dParam *p);
// Validates and applies new parameters within the capacities allocated at create; lengths beyond
// them end the process.
void audio_reverb_update(Reverb3d *s, const Reverb3dParam *p);
// Processes count samples: in[c] and out[c] are the samples of channel c, for each channel.
// Nothing happens for count <= 0. The caller serialises it with update.
void audio_reverb_process(Reverb3d *s, float *const *in, float *const *out, int count);
// Frees the state and its delay lines; NULL is ignored.
void audio_reverb_free(Reverb3d *s);
