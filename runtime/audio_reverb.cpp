// The room reverb. Every ring holds cap + 1 samples and every position wraps at cap + 1, so a
// feedback line delays by exactly its length, an all-pass by its capacity and a pre-delay tap of
// d by d + 1 samples.
#include "runtime/audio_reverb.h"

#include <math.h>
#include <stdlib.h>

#include "core/rt_core.h"
#include "runtime/log.h"

// Delay line lengths in milliseconds.
static const float fdn_min[REVERB_LINES] = {5.0f, 6.0f, 13.0f, 14.0f};
static const float fdn_max[REVERB_LINES] = {45.704f, 82.782f, 149.94f, 271.58f};
static const float ap1_max[REVERB_LINES] = {17.0f, 13.0f, 9.0f, 7.0f};
static const float ap2_max[REVERB_LINES] = {19.0f, 11.0f, 10.0f, 6.0f};
static const float PRE_MS = 400, CENTER_MS = 5;

// Early reflection times in seconds, their gains, and the channel each one feeds.
static const float early_times[REVERB_EARLY_TAPS] = {
    0.017136f, 0.059154f, 0.16173f, 0.39019f, 0.42526f,  0.45541f, 0.68974f,
    0.74591f,  0.83384f,  0.8595f,  0.0f,     0.075024f, 0.16879f, 0.2999f,
    0.33744f,  0.3719f,   0.59901f, 0.71674f, 0.81786f,  0.85166f};
static const float early_gains[REVERB_EARLY_TAPS] = {
    0.67096f, 0.61027f, 1.0f,     0.3568f,  0.68361f, 0.65978f, 0.51939f,
    0.24712f, 0.45945f, 0.45021f, 0.64196f, 0.54879f, 0.92925f, 0.3827f,
    0.72867f, 0.69794f, 0.5464f,  0.24563f, 0.45214f, 0.44042f};
static const uint8_t early_mono[REVERB_EARLY_TAPS] = {0};
static const uint8_t early_stereo[REVERB_EARLY_TAPS] = {0, 0, 0, 1, 1, 1, 1, 0, 0, 0,
                                                        1, 1, 1, 0, 0, 0, 0, 1, 1, 1};
static const uint8_t early_quad[REVERB_EARLY_TAPS] = {0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                      1, 1, 1, 0, 0, 0, 0, 3, 3, 3};
static const uint8_t early_six[REVERB_EARLY_TAPS] = {4, 5, 0, 5, 0, 5, 1, 5, 1, 5,
                                                     1, 5, 1, 5, 2, 5, 2, 5, 2, 5};

enum { CENTER_CHANNEL = 4, SIX_CHANNELS = 6, MAX_CHANNELS = 6 };

// The high-frequency reference that keeps the shelving filters' angle within (0, 90] degrees,
// where their coefficients stay finite: the I3DL2 range, and at most 90 / 64 of the sample rate.
static const double HF_REFERENCE_MIN = 20.0, HF_REFERENCE_MAX = 20000.0;

static int hf_reference_warned;

static int reverb_params_valid(const Reverb3dParam *p)
{
    int channels_ok = p->channels == 1 || p->channels == 2 || p->channels == 4 || p->channels == 6;
    // Written so that a NaN fails every test; the sum is compared in the caller's precision so
    // that 0.2 + 0.2 is accepted.
    return channels_ok && p->sample_rate >= 1000 && p->sample_rate <= 192000 && p->decay_time > 0 &&
           p->hf_decay_ratio > 0 && p->density >= 0 && p->density <= 100 &&
           p->reflection_delay >= 0 && p->reverb_delay >= 0 &&
           p->reflection_delay + p->reverb_delay <= 0.4f;
}

// 1 at and above 0, 0 at and below -5.3, else 10^x.
static double reverb_power(double x)
{
    if (x >= 0)
        return 1.0;
    if (x <= -5.3)
        return 0.0;
    return pow(10.0, x);
}

static double reverb_level(double millibels)
{
    return reverb_power(millibels / 2000.0);
}

// sample_rate / 1000 in integer division, as the lengths in milliseconds are scaled.
static float reverb_k(const Reverb3dParam *p)
{
    return (float)(p->sample_rate / 1000);
}

static uint32_t reverb_round(double x)
{
    return (uint32_t)roundeven(x);
}

static double reverb_hf_reference(const Reverb3dParam *p)
{
    double hi = fmin(HF_REFERENCE_MAX, p->sample_rate * 90.0 / 64.0);
    double hf = p->hf_reference;
    if (hf >= HF_REFERENCE_MIN && hf <= hi)
        return hf;
    double used = hf > hi ? hi : HF_REFERENCE_MIN;
    if (!__atomic_exchange_n(&hf_reference_warned, 1, __ATOMIC_RELAXED))
        rt_log("reverb: high-frequency reference %g Hz is outside %g..%g Hz at %u Hz; %g Hz is "
               "used (logged once)",
               hf, HF_REFERENCE_MIN, hi, p->sample_rate, used);
    return used;
}

static void delay_alloc(Delay *d, uint32_t cap)
{
    d->data = (float *)calloc((size_t)cap + 1, sizeof(float));
    if (!d->data)
        rt_fatal("reverb delay allocation");
    d->cap = cap;
    d->delay = cap;
    d->read = 0;
    d->write = cap;
}

static void delay_set(Delay *d, uint32_t len)
{
    d->delay = len;
    d->write = (d->read + len) % (d->cap + 1);
}

static uint32_t delay_step(uint32_t pos, uint32_t cap)
{
    return pos == cap ? 0 : pos + 1;
}

static void delay_advance(Delay *d)
{
    d->write = delay_step(d->write, d->cap);
    d->read = delay_step(d->read, d->cap);
}

static void reverb_room_filter(Reverb3d *s, const Reverb3dParam *p, double hf)
{
    double g = reverb_level(p->room_hf);
    if (g >= 1) {
        s->pre_gain = 0;
        s->pre_target = 1;
        return;
    }
    double w = hf * 256 / p->sample_rate * M_PI / 180;
    double b = 2 - 2 * g * cos(w);
    // Never below 0 but for rounding, where cos(w) is 1.
    double root = sqrt(fmax(0.0, b * b - 4 * (1 - g) * (1 - g)));
    double a = (b - root) / (2 * (1 - g));
    s->pre_gain = (float)a;
    s->pre_target = (float)(1 - a);
}

// The length of feedback line i and its shelving filter, which gives the loop through the line
// and its all-passes the decay time at low and high frequencies.
static void reverb_line(Reverb3d *s, const Reverb3dParam *p, double hf, int i)
{
    double k = reverb_k(p);
    uint32_t len = reverb_round((fdn_min[i] + (fdn_max[i] - fdn_min[i]) * p->density / 100) * k);
    if (len > s->fdn[i].cap)
        rt_fatal("reverb delay exceeds capacity");
    delay_set(&s->fdn[i], len);

    double total = (double)len + s->allpass1[i].delay + s->allpass2[i].delay;
    double t = total * -60 / (p->sample_rate * (double)p->decay_time);
    double t_hf = t / p->hf_decay_ratio;
    double w = 64 * hf / p->sample_rate * M_PI / 180;
    double B = cos(w) / sin(w);
    double a = reverb_power((t_hf - t) / 40);
    double c = 0.7071 * reverb_power((t + t_hf) / 40);
    s->direct[i] = (float)((B * a + 1) * c / (B + a));
    s->current[i] = (float)((1 - B * a) * c / (B + a));
    s->output[i] = (float)((B - a) / (B + a));
}

static void reverb_early_taps(Reverb3d *s, const Reverb3dParam *p)
{
    double k = reverb_k(p);
    for (int j = 0; j < REVERB_EARLY_TAPS; j++) {
        double ms = 1000.0 * p->reflection_delay +
                    1000.0 * early_times[j] * (0.02 + 0.9998 * p->reverb_delay);
        uint32_t t = reverb_round(k * ms);
        s->early_time[j] = t < s->pre.cap ? t : s->pre.cap;
    }
}

void audio_reverb_update(Reverb3d *s, const Reverb3dParam *p)
{
    if (!reverb_params_valid(p))
        rt_fatal("invalid reverb3d parameters");
    s->p = *p;
    for (int i = 0; i < REVERB_LINES; i++)
        s->history[i] = 0;
    s->pre_previous = 0;

    s->early_gain = (float)reverb_level(fmin(p->room_gain + p->reflections_gain, 5000));
    s->late_gain = (float)reverb_level(fmin(p->room_gain + p->reverb_gain, 5000));
    double hf = reverb_hf_reference(p);
    reverb_room_filter(s, p, hf);
    // Kept within the pre-delay line: after an update to a higher rate the sum of the delays can
    // ask for more than the line allocated at create holds.
    uint32_t late =
        reverb_round(((double)p->reflection_delay + p->reverb_delay) * 1000 * reverb_k(p));
    s->reflection_time = late < s->pre.cap ? late : s->pre.cap;
    s->diffusion = p->diffusion * 0.6f * 0.01f;
    for (int i = 0; i < REVERB_LINES; i++)
        reverb_line(s, p, hf, i);
    reverb_early_taps(s, p);
}

Reverb3d *audio_reverb_create(const Reverb3dParam *p)
{
    if (!reverb_params_valid(p))
        rt_fatal("invalid reverb3d parameters");
    Reverb3d *s = (Reverb3d *)calloc(1, sizeof(Reverb3d));
    if (!s)
        rt_fatal("reverb allocation");
    float k = reverb_k(p);
    for (int i = 0; i < REVERB_LINES; i++) {
        delay_alloc(&s->fdn[i], reverb_round(k * fdn_max[i]));
        delay_alloc(&s->allpass1[i], reverb_round(k * ap1_max[i]));
        delay_alloc(&s->allpass2[i], reverb_round(k * ap2_max[i]));
    }
    delay_alloc(&s->pre, (uint32_t)(PRE_MS * k));
    delay_alloc(&s->center, (uint32_t)(CENTER_MS * k));
    audio_reverb_update(s, p);
    return s;
}

void audio_reverb_free(Reverb3d *s)
{
    if (!s)
        return;
    for (int i = 0; i < REVERB_LINES; i++) {
        free(s->fdn[i].data);
        free(s->allpass1[i].data);
        free(s->allpass2[i].data);
    }
    free(s->pre.data);
    free(s->center.data);
    free(s);
}

static const uint8_t *reverb_early_channels(int channels)
{
    switch (channels) {
    case 1:
        return early_mono;
    case 2:
        return early_stereo;
    case 4:
        return early_quad;
    default:
        return early_six;
    }
}

// The pre-delay line's sample d + 1 steps before the write position w.
static float reverb_tap(const Delay *pre, uint32_t w, uint32_t d)
{
    int64_t at = (int64_t)w - 1 - d;
    if (at < 0)
        at += pre->cap + 1;
    return pre->data[at];
}

// One all-pass diffuser with coefficient D on u.
static float reverb_allpass(Delay *d, float D, float u)
{
    float delayed = d->data[d->read];
    u = fmaf(-D, delayed, u);
    d->data[d->write] = u;
    d->write = delay_step(d->write, d->cap);
    float r = d->data[d->read];
    d->read = delay_step(d->read, d->cap);
    return fmaf(u, D, r);
}

// The late reverb of one sample: the feedback lines' outputs through their shelving filters and
// the matrix, then through the all-passes back into the lines. late_in is the late input tap.
static void reverb_late(Reverb3d *s, float late_in, float L[REVERB_LINES])
{
    float e[REVERB_LINES];
    for (int i = 0; i < REVERB_LINES; i++) {
        float d = s->fdn[i].data[s->fdn[i].read];
        e[i] = fmaf(s->direct[i], d, s->history[i]);
        s->history[i] = fmaf(e[i], s->output[i], d * s->current[i]);
    }
    float t[REVERB_LINES] = {e[2] + e[1], -e[0] - e[3], e[0] - e[3], e[1] - e[2]};
    float D = s->diffusion, D2 = -0.9f * s->diffusion;
    for (int i = 0; i < REVERB_LINES; i++) {
        float u = fmaf(s->late_gain, late_in, t[i]);
        u = reverb_allpass(&s->allpass1[i], D, u);
        u = reverb_allpass(&s->allpass2[i], D2, u);
        L[i] = u;
        Delay *f = &s->fdn[i];
        f->data[f->write] = u;
        delay_advance(f);
    }
}

static void reverb_output(Reverb3d *s, const float *x, const float *E, const float *L,
                          float *const *out, int n)
{
    int channels = s->p.channels;
    float dry = s->p.dry_gain, early = s->early_gain;
    for (int c = 0; c < channels; c++) {
        if (channels == SIX_CHANNELS && c == CENTER_CHANNEL) {
            Delay *z = &s->center;
            z->data[z->write] = (L[2] - L[3]) * 0.5f;
            float r = z->data[z->read];
            delay_advance(z);
            out[c][n] += fmaf(x[c], dry, fmaf(early, E[c], r));
            continue;
        }
        int line = channels == SIX_CHANNELS && c == 5 ? 3 : c;
        out[c][n] = fmaf(x[c], dry, fmaf(early, E[c], L[line]));
    }
    if (channels == 1)
        out[0][n] += L[1];
}

void audio_reverb_process(Reverb3d *s, float *const *in, float *const *out, int count)
{
    int channels = s->p.channels;
    const uint8_t *early_channel = reverb_early_channels(channels);
    int early_adds = channels == SIX_CHANNELS ? 2 : 1;
    for (int n = 0; n < count; n++) {
        uint32_t w = s->pre.write;
        float late_in = reverb_tap(&s->pre, w, s->reflection_time);
        float E[MAX_CHANNELS] = {0};
        for (int j = 0; j < REVERB_EARLY_TAPS; j++) {
            float v = reverb_tap(&s->pre, w, s->early_time[j]);
            for (int k = 0; k < early_adds; k++)
                E[early_channel[j]] = fmaf(v, early_gains[j], E[early_channel[j]]);
        }
        float x[MAX_CHANNELS], sum = 0;
        for (int c = 0; c < channels; c++) {
            x[c] = in[c][n];
            sum += x[c];
        }
        s->pre_previous = fmaf(s->pre_previous, s->pre_gain, sum * s->pre_target);
        s->pre.data[w] = s->pre_previous;
        delay_advance(&s->pre);

        float L[REVERB_LINES];
        reverb_late(s, late_in, L);
        reverb_output(s, x, E, L, out, n);
    }
}
