// The room reverb: its capacities and lengths at 48 kHz, the gains in millibels, the refused
// parameters, the dry path and the early taps, the channel layouts, and an impulse response that
// stays finite and decays, also for a high-frequency reference that would make the filters'
// coefficients infinite.
#include "runtime/audio_reverb.h"

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rt_core.h"
#include "tests/support/child.h"

// Drives the reverb through create, update, process and free, and looks at both its fields and the
// samples it writes. The cases start from one valid room and change the few parameters under test,
// so a result can be put down to that change. Calls expected to end the process run in a child,
// where the status and the error text are compared. The signal tests feed an impulse or sines
// through channel buffers that start at zero, which matters because the centre channel adds to its
// output.
static const int RATE = 48000;

// A medium room.
static Reverb3dParam room(int channels, int rate = RATE)
{
    // These values must stay acceptable to the reverb: the refusal test changes one thing at a
    // time and could not tell its own change from a bad start. The two delays sum to 0.018 s, far
    // below the 0.4 s limit.
    Reverb3dParam p = {};
    p.channels = (uint16_t)channels;
    p.sample_rate = (uint32_t)rate;
    p.room_hf = -100;
    p.hf_reference = 5000;
    p.decay_time = 1.0f;
    p.hf_decay_ratio = 0.83f;
    p.room_gain = -1000;
    p.reflections_gain = -600;
    p.reverb_gain = 200;
    p.diffusion = 100;
    p.reflection_delay = 0.007f;
    p.reverb_delay = 0.011f;
    p.density = 100;
    p.dry_gain = 1.0f;
    return p;
}

// Channel buffers of one length, and the pointer arrays the reverb takes.
struct Buffers {
    std::vector<std::vector<float>> in, out;
    std::vector<float *> in_ptr, out_ptr;
    // The input is built first and the output copied from it, so both start as zeros; this depends
    // on the order in which the members are declared. The pointers lead into the vectors' storage,
    // so resizing a channel, or copying the whole struct, would leave pointers to the wrong
    // memory.
    Buffers(int channels, int n) : in(channels, std::vector<float>(n)), out(in)
    {
        for (int c = 0; c < channels; c++) {
            in_ptr.push_back(in[c].data());
            out_ptr.push_back(out[c].data());
        }
    }
    void process(Reverb3d *s) { audio_reverb_process(s, in_ptr.data(), out_ptr.data(), n()); }
    int n() const { return (int)in[0].size(); }
};

// The output of every channel for an impulse into channel 0.
static std::vector<std::vector<float>> impulse_response(const Reverb3dParam &p, int n)
{
    Reverb3d *s = audio_reverb_create(&p);
    Buffers b(p.channels, n);
    b.in[0][0] = 1.0f;
    b.process(s);
    audio_reverb_free(s);
    return b.out;
}

// Sum of squares over the samples from "from" up to but not including "to". A range past the end
// is cut short without notice, so callers must supply enough samples.
static double energy(const std::vector<float> &x, size_t from, size_t to)
{
    double e = 0;
    for (size_t i = from; i < to && i < x.size(); i++)
        e += (double)x[i] * x[i];
    return e;
}

TEST(AudioReverb, CapacitiesAndFeedbackLengthsAt48kHz)
{
    // Lengths are in samples: 816 is 17 ms at 48 kHz and 240 is 5 ms. The pre-delay of 19200
    // samples is 0.4 s, the largest sum of the two delays that is accepted.
    const uint32_t fdn[4] = {2194, 3974, 7197, 13036};
    const uint32_t ap1[4] = {816, 624, 432, 336};
    const uint32_t ap2[4] = {912, 528, 480, 288};
    const uint32_t sparse[4] = {240, 288, 624, 672};
    Reverb3dParam p = room(2);
    Reverb3d *s = audio_reverb_create(&p);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(s->fdn[i].cap, fdn[i]) << i;
        EXPECT_EQ(s->fdn[i].delay, fdn[i]) << "density 100 fills line " << i;
        EXPECT_EQ(s->allpass1[i].cap, ap1[i]) << i;
        EXPECT_EQ(s->allpass1[i].delay, ap1[i]) << i;
        EXPECT_EQ(s->allpass2[i].cap, ap2[i]) << i;
        EXPECT_EQ(s->allpass2[i].delay, ap2[i]) << i;
    }
    EXPECT_EQ(s->pre.cap, 19200u);
    EXPECT_EQ(s->center.cap, 240u);

    const float *data = s->fdn[3].data;
    p.density = 0;
    audio_reverb_update(s, &p);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(s->fdn[i].delay, sparse[i]) << i;
        EXPECT_EQ(s->fdn[i].cap, fdn[i]) << "update keeps the capacity of line " << i;
    }
    EXPECT_EQ(s->fdn[3].data, data) << "update does not reallocate";
    audio_reverb_free(s);
    // Freeing a null pointer must do nothing.
    audio_reverb_free(NULL);
}

// A gain is 10 to the power of millibels / 2000, so -2000 gives 0.1 and -4000 gives 0.01. By the
// formula -10600 would still be about 0.000005, but the reverb treats it as silence, and sums
// above 0 are held at 1.
TEST(AudioReverb, GainsInMillibels)
{
    const struct {
        float room, reflections, reverb, early, late;
    } cases[] = {
        {0, 0, 0, 1.0f, 1.0f},           {-10600, 0, 0, 0.0f, 0.0f},
        {0, -10600, -20000, 0.0f, 0.0f}, {0, -2000, -4000, 0.1f, 0.01f},
        {3000, 4000, 0, 1.0f, 1.0f},
    };
    for (const auto &c : cases) {
        Reverb3dParam p = room(2);
        p.room_gain = c.room;
        p.reflections_gain = c.reflections;
        p.reverb_gain = c.reverb;
        Reverb3d *s = audio_reverb_create(&p);
        EXPECT_FLOAT_EQ(s->early_gain, c.early) << c.room << " " << c.reflections;
        EXPECT_FLOAT_EQ(s->late_gain, c.late) << c.room << " " << c.reverb;
        audio_reverb_free(s);
    }
}

TEST(AudioReverb, InvalidParametersEndTheProcess)
{
    struct Case {
        const char *what;
        void (*change)(Reverb3dParam *p);
    };
    // The NaN rows matter because every ordered comparison with NaN is false: a check that only
    // asks whether a value is too small or too large would let it through.
    const Case cases[] = {
        {"delays summing past 0.4 s",
         [](Reverb3dParam *p) {
             p->reflection_delay = 0.3f;
             p->reverb_delay = 0.2f;
         }},
        {"three channels", [](Reverb3dParam *p) { p->channels = 3; }},
        {"eight channels", [](Reverb3dParam *p) { p->channels = 8; }},
        {"500 Hz", [](Reverb3dParam *p) { p->sample_rate = 500; }},
        {"200 kHz", [](Reverb3dParam *p) { p->sample_rate = 200000; }},
        {"no decay", [](Reverb3dParam *p) { p->decay_time = 0; }},
        {"a NaN decay", [](Reverb3dParam *p) { p->decay_time = NAN; }},
        {"no high-frequency decay", [](Reverb3dParam *p) { p->hf_decay_ratio = 0; }},
        {"density above 100", [](Reverb3dParam *p) { p->density = 100.5f; }},
        {"a NaN density", [](Reverb3dParam *p) { p->density = NAN; }},
        {"a negative reflection delay", [](Reverb3dParam *p) { p->reflection_delay = -0.01f; }},
        {"a NaN reverb delay", [](Reverb3dParam *p) { p->reverb_delay = NAN; }},
    };
    for (const Case &c : cases) {
        // Both entry points must refuse the same values. On update the reverb is first made from
        // the valid room, and only then is the record changed.
        for (int on_update = 0; on_update < 2; on_update++) {
            ChildResult r = run_in_child([&] {
                Reverb3dParam p = room(2);
                Reverb3d *s = on_update ? audio_reverb_create(&p) : NULL;
                c.change(&p);
                if (s)
                    audio_reverb_update(s, &p);
                else
                    audio_reverb_create(&p);
            });
            EXPECT_EQ(r.status, RT_FATAL_STATUS) << c.what << (on_update ? " (update)" : "");
            EXPECT_EQ(r.err, "FATAL: invalid reverb3d parameters\n") << c.what;
        }
    }
}

TEST(AudioReverb, LongestDelaysAndEveryLayoutAreAccepted)
{
    for (int channels : {1, 2, 4, 6}) {
        Reverb3dParam p = room(channels);
        // The sum is exactly the 0.4 s limit, so the taps reach the end of the pre-delay line and
        // may equal its capacity but not exceed it.
        p.reflection_delay = 0.2f;
        p.reverb_delay = 0.2f;
        Reverb3d *s = audio_reverb_create(&p);
        EXPECT_LE(s->reflection_time, s->pre.cap);
        for (uint32_t t : s->early_time)
            EXPECT_LE(t, s->pre.cap);
        audio_reverb_free(s);
    }
}

// Capacities are fixed at creation for 8 kHz. At 48 kHz the same times take six times as many
// samples, so with density 100 the full feedback lines no longer fit.
TEST(AudioReverb, UpdateToAHigherRateBeyondTheCapacityEndsTheProcess)
{
    ChildResult r = run_in_child([] {
        Reverb3dParam p = room(2, 8000);
        Reverb3d *s = audio_reverb_create(&p);
        p.sample_rate = RATE;
        audio_reverb_update(s, &p);
    });
    EXPECT_EQ(r.status, RT_FATAL_STATUS);
    EXPECT_EQ(r.err, "FATAL: reverb delay exceeds capacity\n");
}

TEST(AudioReverb, UpdateToAHigherRateKeepsTheTapsInsideThePreDelay)
{
    // Sparse lines fit the higher rate; the longest delays would not fit the pre-delay line.
    Reverb3dParam p = room(2, 8000);
    // At density 0 the first line needs 240 samples at 48 kHz, and its capacity from 8 kHz is
    // about 365. The 0.2 s reflection delay would be 9600 samples against a pre-delay line of
    // about 3200, so the taps have to be limited.
    p.density = 0;
    p.reflection_delay = 0.2f;
    p.reverb_delay = 0.2f;
    Reverb3d *s = audio_reverb_create(&p);
    p.sample_rate = RATE;
    audio_reverb_update(s, &p);
    EXPECT_LE(s->reflection_time, s->pre.cap);
    for (uint32_t t : s->early_time)
        EXPECT_LE(t, s->pre.cap);
    // 8000 samples go round the short pre-delay line more than twice, so the limited taps are also
    // read across its wrap.
    Buffers b(2, 8000);
    b.in[0][0] = 1.0f;
    b.process(s);
    for (const auto &ch : b.out)
        for (float v : ch)
            ASSERT_TRUE(isfinite(v));
    audio_reverb_free(s);
}

TEST(AudioReverb, WithoutReverbEveryChannelCarriesItsDryInput)
{
    for (int channels : {1, 2, 4, 6}) {
        Reverb3dParam p = room(channels);
        p.room_gain = -20000;
        p.dry_gain = 0.5f;
        Reverb3d *s = audio_reverb_create(&p);
        Buffers b(channels, 4096);
        for (int c = 0; c < channels; c++)
            for (int n = 0; n < b.n(); n++)
                b.in[c][n] = (float)sin(0.01 * n * (c + 1));
        b.process(s);
        // The comparison is exact on purpose: halving a float of this size loses nothing, so even
        // the smallest remainder from the muted reverb would show.
        for (int c = 0; c < channels; c++)
            for (int n = 0; n < b.n(); n++)
                ASSERT_EQ(b.out[c][n], 0.5f * b.in[c][n]) << channels << " channels, " << c;
        audio_reverb_free(s);
    }
}

TEST(AudioReverb, EarlyReflectionsArriveAtTheirTaps)
{
    // Only the early reflections, through an open room filter: the first tap of each stereo
    // channel arrives one sample after its delay, at its gain.
    Reverb3dParam p = room(2);
    p.room_gain = 0;
    p.reflections_gain = 0;
    // At -10600 the late part is exactly zero, so the samples ahead of the first tap can be
    // compared with 0.
    p.reverb_gain = -10600;
    p.room_hf = 0;
    p.reflection_delay = 0.01f;
    p.reverb_delay = 0.05f;
    p.dry_gain = 0;
    std::vector<std::vector<float>> out = impulse_response(p, 2048);
    // Tap 10 (at 0 s) feeds channel 1 after the reflection delay alone: 480 samples. Tap 0
    // (0.017136 s of a 0.06999 s spread) feeds channel 0 after 538.
    const struct {
        int channel;
        size_t at;
        float gain;
    } firsts[] = {{1, 481, 0.64196f}, {0, 539, 0.67096f}};
    for (const auto &f : firsts) {
        for (size_t n = 0; n < f.at; n++)
            ASSERT_EQ(out[f.channel][n], 0.0f) << f.channel << " at " << n;
        EXPECT_FLOAT_EQ(out[f.channel][f.at], f.gain) << f.channel;
    }
}

TEST(AudioReverb, MonoAddsTheSecondLateLineToItsOnlyChannel)
{
    // The same summed input gives mono and stereo the same late lines, and stereo splits the
    // early taps between its two channels, so mono hears what both stereo channels hear.
    const int n = RATE / 2;
    Reverb3dParam mono = room(1), stereo = room(2);
    std::vector<std::vector<float>> m = impulse_response(mono, n);
    std::vector<std::vector<float>> s = impulse_response(stereo, n);
    ASSERT_EQ(m.size(), 1u);
    double late = 0;
    for (int i = 0; i < n; i++) {
        float sum = s[0][i] + s[1][i];
        // The tolerance has a fixed and a relative part because mono and stereo may add the same
        // terms in a different order and round differently.
        ASSERT_NEAR(m[0][i], sum, 1e-5f + 1e-4f * fabsf(sum)) << i;
        // Guards against an empty success: were the second stereo channel silent, the sum would
        // equal mono without proving anything.
        late += fabs(s[1][i]);
    }
    EXPECT_GT(late, 0.01) << "the stereo comparison has a second channel to add";

    // Nothing beyond the one channel is written.
    Reverb3d *r = audio_reverb_create(&mono);
    std::vector<float> in(256, 0.25f), out(256), spare(256, 7.0f);
    float *ins[2] = {in.data(), spare.data()}, *outs[2] = {out.data(), spare.data()};
    audio_reverb_process(r, ins, outs, 256);
    for (float v : spare)
        ASSERT_EQ(v, 7.0f);
    audio_reverb_free(r);
}

TEST(AudioReverb, CentreChannelAddsToWhatItsOutputHolds)
{
    Reverb3dParam p = room(6);
    Reverb3d *a = audio_reverb_create(&p), *b = audio_reverb_create(&p);
    Buffers x(6, 4800), y(6, 4800);
    for (int c = 0; c < 6; c++)
        for (int n = 0; n < 4800; n++)
            x.in[c][n] = y.in[c][n] = (float)sin(0.003 * n * (c + 2));
    // Channel 4 is the centre. Its output is added to and not overwritten, so a caller must clear
    // that buffer before each block or hear the old samples again.
    for (int n = 0; n < 4800; n++)
        y.out[4][n] = 1.0f;
    x.process(a);
    y.process(b);
    for (int c = 0; c < 6; c++)
        for (int n = 0; n < 4800; n++)
            ASSERT_FLOAT_EQ(y.out[c][n], x.out[c][n] + (c == 4 ? 1.0f : 0.0f)) << c << " " << n;
    audio_reverb_free(a);
    audio_reverb_free(b);
}

// The count is signed, so zero and negative values must return before anything is touched: neither
// the output nor the write position of the pre-delay line may move.
TEST(AudioReverb, NothingHappensForNoSamples)
{
    Reverb3dParam p = room(2);
    Reverb3d *s = audio_reverb_create(&p);
    Buffers b(2, 16);
    b.out[0][0] = 3.0f;
    uint32_t w = s->pre.write;
    audio_reverb_process(s, b.in_ptr.data(), b.out_ptr.data(), 0);
    audio_reverb_process(s, b.in_ptr.data(), b.out_ptr.data(), -5);
    EXPECT_EQ(b.out[0][0], 3.0f);
    EXPECT_EQ(s->pre.write, w);
    audio_reverb_free(s);
}

// Finite everywhere, and at least 30 dB quieter 2.5 decay times later than after the early
// part (60 dB per decay time is what the filters aim at); audible then unless the filters are
// allowed to close.
static void expect_decaying(const std::vector<std::vector<float>> &out, const std::string &what,
                            bool audible = true)
{
    for (size_t c = 0; c < out.size(); c++)
        for (size_t n = 0; n < out[c].size(); n++)
            ASSERT_TRUE(isfinite(out[c][n])) << what << ", channel " << c << " at " << n;
    double early = 0, late = 0;
    for (const auto &ch : out) {
        // Both windows last half a second, 24000 to 48000 and 144000 to 168000, so their energies
        // compare without scaling. The output must hold at least 168000 samples, or the late sum
        // comes out too small and the check passes too easily.
        early += energy(ch, RATE / 2, RATE);
        late += energy(ch, 3 * RATE, 7 * RATE / 2);
    }
    // A silent output would also meet the decay limit, as 0 is not above 0, so the early part must
    // be heard wherever the filters stay open.
    if (audible) {
        EXPECT_GT(early, 1e-6) << what;
    }
    EXPECT_LE(late, early * 1e-3) << what;
}

TEST(AudioReverb, ImpulseResponseStaysFiniteAndDecays)
{
    for (int channels : {1, 2, 4, 6}) {
        // Both ends of the diffusion range are tried, since feedback that is stable at one setting
        // could still grow at the other.
        for (float diffusion : {0.0f, 100.0f}) {
            Reverb3dParam p = room(channels);
            p.diffusion = diffusion;
            expect_decaying(impulse_response(p, 4 * RATE), std::to_string(channels) +
                                                               " channels, diffusion " +
                                                               std::to_string(diffusion));
        }
    }
}

TEST(AudioReverb, HighFrequencyReferenceOutsideItsRangeIsClamped)
{
    // Zero at 48 kHz has to come first: the notice is logged once per process, and the text
    // expected at the end names that first case. The child gives the test a process whose notice
    // has not yet been used.
    const float references[] = {0.0f, -5000.0f, 1e9f, NAN, INFINITY};
    ChildResult r = run_in_child([&] {
        for (float hf : references) {
            for (int rate : {RATE, 8000}) {
                Reverb3dParam p = room(2, rate);
                p.hf_reference = hf;
                // Damping the high frequencies strongly makes the room filter depend on the
                // reference; with room_hf at 0 it would be open.
                p.room_hf = -3000;
                Reverb3d *s = audio_reverb_create(&p);
                for (int i = 0; i < 4; i++) {
                    EXPECT_TRUE(isfinite(s->direct[i]) && isfinite(s->current[i]) &&
                                isfinite(s->output[i]))
                        << hf << " Hz at " << rate;
                }
                EXPECT_TRUE(isfinite(s->pre_gain) && isfinite(s->pre_target)) << hf;
                // Compared byte by byte because NaN is not equal to itself. The clamped value is
                // used for the coefficients only, not written back into the stored parameters.
                EXPECT_EQ(memcmp(&s->p.hf_reference, &hf, sizeof hf), 0)
                    << "the caller's record is kept";
                audio_reverb_free(s);
            }
            Reverb3dParam p = room(2);
            p.hf_reference = hf;
            expect_decaying(impulse_response(p, 4 * RATE), std::to_string(hf) + " Hz", false);
        }
        // Failed expectations in the child are not seen by the parent, so they travel as the exit
        // status, with their text in the child's output.
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "[host] reverb: high-frequency reference 0 Hz is outside 20..20000 Hz at "
                     "48000 Hz; 20 Hz is used (logged once)\n");
}
