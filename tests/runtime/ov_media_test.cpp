// The hardware Opus decoder overrides, called through the host-function window on guest memory:
// the work buffer sizes, initialisation and its refusals, a real libopus round trip against a
// plain libopus decoder, the packet header checks, libopus errors, the final-range note, reset,
// re-initialisation and finalisation, and decoders used from several threads at once.
//
// The decoder list is process state, so every case runs in a child.
#include <math.h>
#include <opus.h>
#include <string.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/rt_core.h"
#include "tests/support/child.h"
#include "tests/support/guest_arena.h"
#include "tests/support/override_window.h"

// The names of this file, apart from those of the other test files of its batch.
namespace ov_media_test
{

// These are Itanium-mangled symbols, in which each name is preceded by its length, such as 36 for
// GetHardwareOpusDecoderWorkBufferSize, so a changed name needs a changed number as well. The
// letters at the end give the parameter types, iii being three ints.
static const char WORK_SIZE[] = "_ZN2nn5codec36GetHardwareOpusDecoderWorkBufferSizeEiii";
static const char INITIALIZE[] =
    "_ZN2nn5codec29InitializeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeEiiPvmi";
static const char FINALIZE[] =
    "_ZN2nn5codec27FinalizeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeE";
static const char SAMPLE_RATE[] =
    "_ZN2nn5codec32GetHardwareOpusDecoderSampleRateEPKNS0_23HardwareOpusDecoderTypeE";
static const char CHANNEL_COUNT[] =
    "_ZN2nn5codec34GetHardwareOpusDecoderChannelCountEPKNS0_23HardwareOpusDecoderTypeE";
static const char RESET[] =
    "_ZN2nn5codec24ResetHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeE";
// The parameters are, in order, the decoder, the consumed count (Pm), the sample count (Pi), the
// output (Ps) and its size (m), then the input (PKv) and its size (m). The argument lists passed
// for DECODE follow this order.
static const char DECODE[] = "_ZN2nn5codec33DecodeOpusInterleavedWithHardwareEPNS0_"
                             "23HardwareOpusDecoderTypeEPmPiPsmPKvm";

// The one result these tests expect for every refusal, whether the arguments, the packet header or
// libopus itself is the cause.
static const uint64_t REFUSED = 0x1FCD1;
// The same size holds for each supported format. WORK + 0x9000 is 0xA000, which is INPUT, so the
// work buffer ends exactly where the input frame begins and a larger size would overlap it.
static const uint64_t WORK_BUFFER_SIZE = 0x9000;
// Written into the consumed count before a call. It fills all eight bytes, so even a partial write
// by a refused decode would show.
static const uint64_t UNTOUCHED = 0x5555555555555555;

// Room for eight sets of 0x20000 bytes. The thread test needs five of them, four for its decoders
// and one for the extra object.
static const uint64_t ARENA_SIZE = 0x100000;
// Guest places: decoder objects, the two count outputs, the work buffer, the input frame and the
// decoded samples, one set per thread.
static const uint64_t SET_SIZE = 0x20000;
// The input has 0x2000 bytes before the output starts, enough for the largest frame encode() can
// produce, 4000 bytes of packet and 8 of header.
static const uint64_t OBJECT = 0x0, CONSUMED = 0x100, SAMPLES = 0x108, WORK = 0x1000,
                      INPUT = 0xA000, OUTPUT = 0xC000;
static const uint64_t OUTPUT_CAPACITY = SET_SIZE - OUTPUT;

static OverrideWindow codec_window(void)
{
    return OverrideWindow{WORK_SIZE,     INITIALIZE, FINALIZE, SAMPLE_RATE,
                          CHANNEL_COUNT, RESET,      DECODE};
}

// One thread's guest records.
struct GuestSet {
    // A guest address that the accessors cast straight to a host pointer, so they work only while
    // a GuestArena is mapped at that address.
    uint64_t base;
    uint64_t at(uint64_t offset) const { return base + offset; }
    uint64_t object() const { return at(OBJECT); }
    uint64_t &consumed() const { return *(uint64_t *)(uintptr_t)at(CONSUMED); }
    int32_t &samples() const { return *(int32_t *)(uintptr_t)at(SAMPLES); }
    int16_t *pcm() const { return (int16_t *)(uintptr_t)at(OUTPUT); }
};

static GuestSet guest_set(int i)
{
    // OBJECT is 0, so the decoder object of set 0 lies at GUEST_ARENA itself. That is why the
    // fatal messages expected below print GUEST_ARENA as the decoder.
    return GuestSet{GUEST_ARENA + SET_SIZE * (uint64_t)i};
}

// The console's framing: the packet size and the final range, big-endian, then the packet.
static std::vector<uint8_t> framed(const std::vector<uint8_t> &packet, uint32_t range)
{
    // The size counts the packet alone, not the 8 header bytes. A 300-byte packet is 0x12C, so its
    // frame starts 00 00 01 2C and is 308 bytes long.
    uint32_t size = (uint32_t)packet.size();
    std::vector<uint8_t> f = {(uint8_t)(size >> 24), (uint8_t)(size >> 16),  (uint8_t)(size >> 8),
                              (uint8_t)size,         (uint8_t)(range >> 24), (uint8_t)(range >> 16),
                              (uint8_t)(range >> 8), (uint8_t)range};
    f.insert(f.end(), packet.begin(), packet.end());
    return f;
}

// 20 ms packets of a stereo or mono chord encoded by libopus at a high bit rate, with the
// samples they were made from and the encoder's final range of each.
struct Encoded {
    // The frame and lookahead counts are per channel, while pcm is interleaved, so an offset into
    // pcm is a count times channels. Entry i of packets and entry i of ranges belong together.
    int rate, channels, frame, lookahead;
    std::vector<int16_t> pcm;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint32_t> ranges;
};

static Encoded encode(int rate, int channels, int count)
{
    // A fiftieth of a second is 20 ms, which gives 960 samples per channel at 48000 Hz and 160 at
    // 8000 Hz.
    Encoded e = {rate, channels, rate / 50, 0, {}, {}, {}};
    int error = 0;
    OpusEncoder *enc = opus_encoder_create(rate, channels, OPUS_APPLICATION_AUDIO, &error);
    EXPECT_EQ(error, OPUS_OK);
    // 96000 bits a second per channel makes about 480 bytes for a 20 ms stereo packet, far below
    // the 4000 bytes offered to the encoder.
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(channels * 96000));
    opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&e.lookahead));
    e.pcm.resize((size_t)e.frame * channels * count);
    // The first channel carries 440 Hz and the second 660 Hz, so swapped channels would not
    // compare equal. The two sines peak at 8000 + 3000 = 11000 together, which stays inside an
    // int16_t.
    for (size_t n = 0; n < e.pcm.size() / channels; n++)
        for (int c = 0; c < channels; c++)
            e.pcm[n * channels + c] =
                (int16_t)(8000 * sin(2 * M_PI * (440.0 + 220 * c) * (double)n / rate) +
                          3000 * sin(2 * M_PI * 1250.0 * (double)n / rate));
    for (int i = 0; i < count; i++) {
        std::vector<uint8_t> packet(4000);
        int n = opus_encode(enc, &e.pcm[(size_t)i * e.frame * channels], e.frame, packet.data(),
                            (opus_int32)packet.size());
        EXPECT_GT(n, 0);
        // opus_encode returns a negative code on failure. The packet then becomes empty, since
        // casting that code to size_t would ask for a huge vector.
        packet.resize(n > 0 ? (size_t)n : 0);
        opus_uint32 range = 0;
        // The final range describes the packet just encoded, so it has to be read before the next
        // opus_encode call replaces it.
        opus_encoder_ctl(enc, OPUS_GET_FINAL_RANGE(&range));
        e.packets.push_back(packet);
        e.ranges.push_back(range);
    }
    opus_encoder_destroy(enc);
    return e;
}

// What a plain libopus decoder makes of the packets.
static std::vector<int16_t> reference_decode(const Encoded &e)
{
    // One decoder takes all packets in order, because Opus carries state from one packet to the
    // next. A fresh decoder for each packet would give other samples.
    int error = 0;
    OpusDecoder *dec = opus_decoder_create(e.rate, e.channels, &error);
    std::vector<int16_t> out((size_t)e.frame * e.channels * e.packets.size());
    for (size_t i = 0; i < e.packets.size(); i++)
        EXPECT_EQ(opus_decode(dec, e.packets[i].data(), (opus_int32)e.packets[i].size(),
                              &out[i * e.frame * e.channels], e.frame, 0),
                  e.frame);
    opus_decoder_destroy(dec);
    return out;
}

// The work buffer address is always the set's own. Only the stated size can be varied, and the
// result is the override's, 0 on success.
static uint64_t initialize(const OverrideWindow &w, const GuestSet &g, int rate, int channels,
                           uint64_t work_size = WORK_BUFFER_SIZE)
{
    return w.call(INITIALIZE,
                  {g.object(), (uint64_t)rate, (uint64_t)channels, g.at(WORK), work_size, 0});
}

// Decodes one framed packet from the guest input into the guest output.
static uint64_t decode(const OverrideWindow &w, const GuestSet &g, const std::vector<uint8_t> &f,
                       uint64_t out_size = 0x1000)
{
    // The frame is copied whole into the guest input, so it must fit the 0x2000 bytes there.
    // out_size is in bytes: the default 4096 holds 20 ms of 48000 Hz stereo, which takes 960 * 2 *
    // 2 = 3840.
    memcpy((void *)(uintptr_t)g.at(INPUT), f.data(), f.size());
    return w.call(DECODE, {g.object(), g.at(CONSUMED), g.at(SAMPLES), g.at(OUTPUT), out_size,
                           g.at(INPUT), f.size()});
}

// Decodes every packet through the override and checks the counts of each.
static std::vector<int16_t> override_decode(const OverrideWindow &w, const GuestSet &g,
                                            const Encoded &e)
{
    std::vector<int16_t> out;
    size_t frame_samples = (size_t)e.frame * e.channels;
    for (size_t i = 0; i < e.packets.size(); i++) {
        // Both counts are overwritten before each packet, so a value left by the previous one
        // cannot pass for a fresh result.
        g.consumed() = UNTOUCHED;
        g.samples() = -1;
        // The output size is exactly one frame with no bytes to spare, which also checks that an
        // exact fit is accepted.
        EXPECT_EQ(decode(w, g, framed(e.packets[i], e.ranges[i]), frame_samples * 2), 0u);
        // The consumed count covers the 8-byte header as well as the packet.
        EXPECT_EQ(g.consumed(), e.packets[i].size() + 8);
        EXPECT_EQ(g.samples(), e.frame);
        // The samples are taken out at once, since the next decode writes to the same guest
        // output.
        out.insert(out.end(), g.pcm(), g.pcm() + frame_samples);
    }
    return out;
}

// Signal to noise in dB of decoded against the encoder's input, past the encoder's delay and
// the first packets.
static double snr_db(const Encoded &e, const std::vector<int16_t> &decoded)
{
    double signal = 0, noise = 0;
    // Both offsets count interleaved values. A lookahead of 300 samples in stereo, for example,
    // pairs input value i with decoded value i + 600. Five frames, or 100 ms, are left out while
    // the codec settles.
    size_t delay = (size_t)e.lookahead * e.channels, skip = (size_t)e.frame * e.channels * 5;
    for (size_t i = skip; i + delay < decoded.size(); i++) {
        double x = e.pcm[i], d = decoded[i + delay] - x;
        signal += x * x;
        noise += d * d;
    }
    return 10 * log10(signal / (noise > 0 ? noise : 1e-9));
}

// Runs body in a child on the guest arena, with the overrides' window and the first thread's
// guest records, and ends the child with the result of its assertions.
static ChildResult
codec_child(const std::function<void(const OverrideWindow &w, const GuestSet &g)> &body)
{
    // The arena is mapped inside the child, so each case starts with its own guest memory. A
    // failed ASSERT in body returns only from body, so the child still reaches
    // exit_with_test_result and reports the failure.
    return run_in_child([&] {
        GuestArena arena(GUEST_ARENA, ARENA_SIZE);
        body(codec_window(), guest_set(0));
        exit_with_test_result();
    });
}

TEST(OvMedia, WorkBufferSizeForEachFormat)
{
    const struct {
        int rate, channels;
        uint64_t size;
    } cases[] = {
        {48000, 2, WORK_BUFFER_SIZE},
        {48000, 1, WORK_BUFFER_SIZE},
        {24000, 2, WORK_BUFFER_SIZE},
        {16000, 1, WORK_BUFFER_SIZE},
        {12000, 2, WORK_BUFFER_SIZE},
        {8000, 1, WORK_BUFFER_SIZE},
        {44100, 2, 0},
        {48000, 3, 0},
        {48000, 0, 0},
        {0, 2, 0},
        {-48000, 2, 0},
    };
    ChildResult r = codec_child([&](const OverrideWindow &w, const GuestSet &) {
        // The rate goes through uint32_t so that a negative one is passed as a 32-bit int with the
        // upper half clear: -48000 becomes 0xFFFF4480 and is not sign-extended to 64 bits.
        for (const auto &c : cases)
            EXPECT_EQ(w.call(WORK_SIZE, {(uint64_t)(uint32_t)c.rate, (uint64_t)c.channels, 0}),
                      c.size)
                << c.rate << " Hz, " << c.channels << " channels";
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(OvMedia, InitializeRefusesBadArgumentsAndLeavesNoDecoder)
{
    // Each row has a single bad argument and is otherwise valid, so a refusal can be put down to
    // that argument.
    const struct {
        uint64_t object;
        int rate, channels;
        uint64_t work_size;
        const char *what;
    } cases[] = {
        {GUEST_ARENA, 44100, 2, WORK_BUFFER_SIZE, "an unknown rate"},
        {GUEST_ARENA, 48000, 3, WORK_BUFFER_SIZE, "three channels"},
        {GUEST_ARENA, 48000, 0, WORK_BUFFER_SIZE, "no channels"},
        {GUEST_ARENA, 48000, 2, WORK_BUFFER_SIZE - 1, "a work buffer one byte short"},
        {0, 48000, 2, WORK_BUFFER_SIZE, "a null object"},
    };
    // Each row gets its own child, because the query that ends it is fatal to the process.
    for (const auto &c : cases) {
        ChildResult r = run_in_child([&] {
            GuestArena arena(GUEST_ARENA, ARENA_SIZE);
            OverrideWindow w = codec_window();
            EXPECT_EQ(w.call(INITIALIZE, {c.object, (uint64_t)c.rate, (uint64_t)c.channels,
                                          GUEST_ARENA + WORK, c.work_size, 0}),
                      REFUSED);
            // Asking for the rate shows that the refused call recorded nothing: an unknown decoder
            // ends the process, while a leftover record would let this call return.
            w.call(SAMPLE_RATE, {c.object});
        });
        char fatal[128];
        // The # flag adds no 0x to a zero value, so the null object's row expects a plain 0 at the
        // end of the message.
        snprintf(fatal, sizeof fatal,
                 "FATAL: nn::codec::GetHardwareOpusDecoderSampleRate: unknown hardware Opus "
                 "decoder %#llx\n",
                 (unsigned long long)c.object);
        EXPECT_EQ(r.status, RT_FATAL_STATUS) << c.what << r.out;
        EXPECT_NE(r.err.find(fatal), std::string::npos) << c.what << r.err;
    }
}

TEST(OvMedia, InitializedDecoderReportsItsFormat)
{
    ChildResult r = codec_child([](const OverrideWindow &w, const GuestSet &g) {
        // Mono at 24000 Hz differs in both values from the 48000 Hz stereo used by most cases, so
        // a fixed answer would not pass.
        EXPECT_EQ(initialize(w, g, 24000, 1), 0u);
        EXPECT_EQ(w.call(SAMPLE_RATE, {g.object()}), 24000u);
        EXPECT_EQ(w.call(CHANNEL_COUNT, {g.object()}), 1u);
        EXPECT_EQ(w.call(RESET, {g.object()}), 0u);
        w.call(FINALIZE, {g.object()});
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(OvMedia, RoundTripMatchesLibopusWithHighSignalToNoise)
{
    const struct {
        int rate, channels;
    } formats[] = {{48000, 2}, {48000, 1}, {16000, 2}, {8000, 1}};
    ChildResult r = codec_child([&](const OverrideWindow &w, const GuestSet &g) {
        for (const auto &f : formats) {
            // Fifty packets are one second of sound, of which snr_db skips the first five.
            Encoded e = encode(f.rate, f.channels, 50);
            ASSERT_EQ(initialize(w, g, f.rate, f.channels), 0u);
            std::vector<int16_t> decoded = override_decode(w, g, e);
            // The comparison is sample for sample, not within a tolerance. The signal-to-noise
            // check after it measures against the encoder's input, so it would also catch both
            // decoders being wrong in the same way.
            EXPECT_EQ(decoded, reference_decode(e)) << f.rate << " Hz, " << f.channels;
            EXPECT_GT(snr_db(e, decoded), 30.0) << f.rate << " Hz, " << f.channels;
            // Every format uses the same guest object, so its record is removed before the next
            // round initialises it again.
            w.call(FINALIZE, {g.object()});
        }
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "") << "a matching final range is not noted";
}

TEST(OvMedia, TwentyMillisecondsOfStereoDecodeTo960Samples)
{
    ChildResult r = codec_child([](const OverrideWindow &w, const GuestSet &g) {
        Encoded e = encode(48000, 2, 1);
        ASSERT_EQ(initialize(w, g, 48000, 2), 0u);
        // 3840 bytes are 960 samples of two channels at two bytes each. The sample count reported
        // is per channel, hence 960 and not 1920.
        EXPECT_EQ(decode(w, g, framed(e.packets[0], e.ranges[0]), 3840), 0u);
        EXPECT_EQ(g.samples(), 960);
        EXPECT_EQ(g.consumed(), 8 + e.packets[0].size());
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(OvMedia, BrokenFramesAreRefusedWithoutTouchingTheDecoder)
{
    ChildResult r = codec_child([](const OverrideWindow &w, const GuestSet &g) {
        // Eight packets are the least this needs: one before each of the seven refusals and one
        // after the last. More rows in the table need more packets here.
        Encoded e = encode(48000, 2, 12);
        std::vector<int16_t> reference = reference_decode(e);
        ASSERT_EQ(initialize(w, g, 48000, 2), 0u);

        std::vector<uint8_t> good = framed(e.packets[0], e.ranges[0]);
        std::vector<uint8_t> top_bit = good, too_long = good;
        // Byte 0 is the most significant byte of the big-endian size and byte 3 the least, so the
        // first change sets bit 31 and the second claims one byte more than the frame holds.
        top_bit[0] |= 0x80;
        too_long[3] += 1;
        const struct {
            uint64_t consumed, samples, out, in, in_size;
            const std::vector<uint8_t> *frame;
            const char *what;
        } cases[] = {
            {g.at(CONSUMED), g.at(SAMPLES), g.at(OUTPUT), g.at(INPUT), good.size(), &top_bit,
             "the top bit of the size set"},
            {g.at(CONSUMED), g.at(SAMPLES), g.at(OUTPUT), g.at(INPUT), good.size(), &too_long,
             "a packet longer than the input"},
            {g.at(CONSUMED), g.at(SAMPLES), g.at(OUTPUT), g.at(INPUT), 7, &good,
             "an input shorter than the header"},
            {0, g.at(SAMPLES), g.at(OUTPUT), g.at(INPUT), good.size(), &good, "no consumed count"},
            {g.at(CONSUMED), 0, g.at(OUTPUT), g.at(INPUT), good.size(), &good, "no sample count"},
            {g.at(CONSUMED), g.at(SAMPLES), 0, g.at(INPUT), good.size(), &good, "no output"},
            {g.at(CONSUMED), g.at(SAMPLES), g.at(OUTPUT), 0, good.size(), &good, "no input"},
        };
        // Each refusal comes between two packets: had it reached the decoder, the next packet
        // would no longer decode as libopus decodes it.
        size_t frame_samples = 960 * 2;
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
            const auto &c = cases[i];
            // A good packet is decoded before each refusal, and its samples are compared with the
            // reference at the same index. This also checks the refusal of the round before.
            ASSERT_EQ(decode(w, g, framed(e.packets[i], e.ranges[i]), frame_samples * 2), 0u);
            EXPECT_EQ(memcmp(g.pcm(), &reference[i * frame_samples], frame_samples * 2), 0);
            // The bad frame replaces the good one in the input only now, after the good decode. It
            // is copied whole even where the call states a shorter input.
            memcpy((void *)(uintptr_t)g.at(INPUT), c.frame->data(), c.frame->size());
            g.consumed() = UNTOUCHED;
            g.samples() = -1;
            EXPECT_EQ(
                w.call(DECODE, {g.object(), c.consumed, c.samples, c.out, 0x1000, c.in, c.in_size}),
                REFUSED)
                << c.what;
            // The check reads the set's own count, also in the rows that pass a null pointer in
            // its place.
            EXPECT_EQ(g.consumed(), UNTOUCHED) << c.what;
            EXPECT_EQ(g.samples(), -1) << c.what;
        }
        // The refusal in the last row has no later round to show its effect, so one more packet is
        // decoded for it.
        size_t last = sizeof cases / sizeof cases[0];
        ASSERT_EQ(decode(w, g, framed(e.packets[last], e.ranges[last]), frame_samples * 2), 0u);
        EXPECT_EQ(memcmp(g.pcm(), &reference[last * frame_samples], frame_samples * 2), 0);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // These refusals leave no message, unlike an error returned by libopus.
    EXPECT_EQ(r.err, "");
}

TEST(OvMedia, OutputTooSmallIsRefusedWithLibopusError)
{
    ChildResult r = codec_child([](const OverrideWindow &w, const GuestSet &g) {
        Encoded e = encode(48000, 2, 1);
        ASSERT_EQ(initialize(w, g, 48000, 2), 0u);
        g.samples() = -1;
        // 1000 bytes hold 250 stereo samples, too few for the 960 in the packet. This size is
        // still valid to pass on, so the refusal comes from libopus.
        EXPECT_EQ(decode(w, g, framed(e.packets[0], e.ranges[0]), 1000), REFUSED);
        EXPECT_EQ(g.samples(), -1);
        // Frames beyond an int are refused before libopus sees them.
        EXPECT_EQ(decode(w, g, framed(e.packets[0], e.ranges[0]), 1ull << 33), REFUSED);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Only the first refusal leaves a line. The second asks for 2^33 bytes, which at four bytes
    // per stereo sample is 2^31, one more than an int holds, and it is turned down without a
    // message.
    EXPECT_EQ(r.err, std::string("[host] nn::codec: opus_decode: ") +
                         opus_strerror(OPUS_BUFFER_TOO_SMALL) + "\n");
}

TEST(OvMedia, FinalRangeMismatchIsNotedOnceAndTheDecodeSucceeds)
{
    // A decoder that decodes a packet correctly ends in the encoder's final range.
    Encoded e = encode(48000, 2, 4);
    // The packets are encoded outside the child because the parent needs their ranges to build the
    // expected message.
    ChildResult r = codec_child([&](const OverrideWindow &w, const GuestSet &g) {
        ASSERT_EQ(initialize(w, g, 48000, 2), 0u);
        // A range of 0 in the header counts as none given, so it must not be reported as a
        // mismatch.
        EXPECT_EQ(decode(w, g, framed(e.packets[0], 0)), 0u) << "no range given";
        EXPECT_EQ(decode(w, g, framed(e.packets[1], e.ranges[1] ^ 1)), 0u);
        EXPECT_EQ(g.samples(), 960);
        // This second mismatch must stay silent. Its range would otherwise add another line to the
        // error output, which is compared as a whole.
        EXPECT_EQ(decode(w, g, framed(e.packets[2], e.ranges[2] ^ 1)), 0u);
        EXPECT_EQ(decode(w, g, framed(e.packets[3], e.ranges[3])), 0u);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    char expected[128];
    // The decoder's own range is printed first and the header's second. The decoder is right here,
    // so the first is the encoder's range and the second is that range with its lowest bit
    // flipped.
    snprintf(expected, sizeof expected,
             "[host] nn::codec: Opus final range %#x != stream %#x (logged once)\n",
             (unsigned)e.ranges[1], (unsigned)e.ranges[1] ^ 1);
    EXPECT_EQ(r.err, expected);
}

TEST(OvMedia, ResetStartsTheStreamAfresh)
{
    ChildResult r = codec_child([](const OverrideWindow &w, const GuestSet &g) {
        Encoded e = encode(48000, 2, 10);
        ASSERT_EQ(initialize(w, g, 48000, 2), 0u);
        // This first run leaves the decoder with the state of ten packets. Without the reset, the
        // second run would start from that state and differ from a fresh libopus decoder.
        override_decode(w, g, e);
        EXPECT_EQ(w.call(RESET, {g.object()}), 0u);
        EXPECT_EQ(override_decode(w, g, e), reference_decode(e));
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(OvMedia, InitializingTwiceKeepsOneRecordThatFinalizeRemoves)
{
    // run_in_child is used directly because this child is meant to die in its last call, not to
    // end through exit_with_test_result.
    ChildResult r = run_in_child([] {
        GuestArena arena(GUEST_ARENA, ARENA_SIZE);
        OverrideWindow w = codec_window();
        GuestSet g = guest_set(0);
        ASSERT_EQ(initialize(w, g, 48000, 2), 0u);
        // The second call changes both rate and channels, so the queries that follow can tell the
        // new record from the old one.
        ASSERT_EQ(initialize(w, g, 16000, 1), 0u);
        EXPECT_EQ(w.call(SAMPLE_RATE, {g.object()}), 16000u);
        EXPECT_EQ(w.call(CHANNEL_COUNT, {g.object()}), 1u);
        Encoded e = encode(16000, 1, 3);
        EXPECT_EQ(override_decode(w, g, e), reference_decode(e)) << "the new decoder decodes";
        w.call(FINALIZE, {g.object()});
        // The fatal exit below would hide failed assertions, as the parent expects exactly that
        // status. Ending here with the test result gives the parent a different one.
        if (::testing::Test::HasFailure())
            exit_with_test_result();
        // One finalise must have removed everything. Had the two initialisations left two records,
        // this call would find the second and return.
        w.call(FINALIZE, {g.object()});
    });
    EXPECT_EQ(r.status, RT_FATAL_STATUS) << r.out << r.err;
    char fatal[128];
    snprintf(fatal, sizeof fatal,
             "FATAL: nn::codec::FinalizeHardwareOpusDecoder: unknown decoder %#llx\n",
             (unsigned long long)GUEST_ARENA);
    EXPECT_NE(r.err.find(fatal), std::string::npos) << r.err;
}

TEST(OvMedia, UnknownDecoderEndsTheProcessNamingTheOperation)
{
    // Entries of ops and names match by index, and the loop bound is their length, so the three
    // have to change together.
    const char *const ops[] = {SAMPLE_RATE, CHANNEL_COUNT, RESET, DECODE};
    const char *const names[] = {"GetHardwareOpusDecoderSampleRate",
                                 "GetHardwareOpusDecoderChannelCount", "ResetHardwareOpusDecoder",
                                 "DecodeOpusInterleavedWithHardware"};
    for (int i = 0; i < 4; i++) {
        // All four operations take the decoder first, so one argument list serves them. The rest
        // of it is laid out for DECODE, with outputs and input placed inside the same guest set.
        ChildResult r = run_in_child([&] {
            GuestArena arena(GUEST_ARENA, ARENA_SIZE);
            OverrideWindow w = codec_window();
            GuestSet g = guest_set(0);
            // The services probe's call: a block never initialised as a decoder.
            w.call(ops[i], {g.object(), g.object() + 8, g.object() + 16, g.object() + 64, 256,
                            g.object() + 2048, 16, 0});
        });
        char fatal[128];
        snprintf(fatal, sizeof fatal, "FATAL: nn::codec::%s: unknown hardware Opus decoder %#llx\n",
                 names[i], (unsigned long long)GUEST_ARENA);
        EXPECT_EQ(r.status, RT_FATAL_STATUS) << names[i];
        EXPECT_NE(r.err.find(fatal), std::string::npos) << r.err;
    }
}

TEST(OvMediaThreads, DecodersWorkFromSeveralThreadsAtOnce)
{
    ChildResult r = codec_child([](const OverrideWindow &w, const GuestSet &) {
        enum { THREADS = 4 };
        Encoded e = encode(48000, 2, 40);
        std::vector<int16_t> reference = reference_decode(e);
        // All decoders exist before any thread starts. Each has its own guest set, because the
        // input, counts and samples of a decode are written there and would clash if shared.
        for (int i = 0; i < THREADS; i++)
            ASSERT_EQ(initialize(w, guest_set(i), 48000, 2), 0u);
        // One more object comes and goes while the others decode, changing the list under them.
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; i++)
            threads.emplace_back(
                [&, i] { EXPECT_EQ(override_decode(w, guest_set(i), e), reference); });
        // The index after the last thread's gives a set that no thread uses.
        GuestSet extra = guest_set(THREADS);
        for (int round = 0; round < 50; round++) {
            // EXPECT is needed here. A failed ASSERT would return with the threads still joinable,
            // and destroying a joinable std::thread terminates the process.
            EXPECT_EQ(initialize(w, extra, 48000, 2), 0u);
            w.call(FINALIZE, {extra.object()});
        }
        for (auto &t : threads)
            t.join();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(OvMediaThreads, ReinitializingSwapsTheDecoderBetweenDecodes)
{
    ChildResult r = codec_child([](const OverrideWindow &w, const GuestSet &g) {
        Encoded e = encode(48000, 2, 40);
        for (int round = 0; round < 20; round++) {
            ASSERT_EQ(initialize(w, g, 48000, 2), 0u);
            // Only the result is checked, not the samples. The swap may fall before, between or
            // after the three packets, so which of them meet a fresh decoder differs from run to
            // run.
            std::thread decoder([&] {
                for (size_t i = 0; i < 3; i++)
                    EXPECT_EQ(decode(w, g, framed(e.packets[i], e.ranges[i])), 0u);
            });
            // Re-initialising swaps the decoder between decodes; the decodes stay whole.
            EXPECT_EQ(initialize(w, g, 48000, 2), 0u);
            // The join has to come before FINALIZE, since a decode on a removed decoder ends the
            // process.
            decoder.join();
            w.call(FINALIZE, {g.object()});
        }
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

} // namespace ov_media_test
