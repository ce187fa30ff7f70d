// The console's hardware Opus decoder, on libopus: one host decoder per guest decoder object,
// found by the object's guest address. The game's work buffer is accepted and left unused. The
// console frames every packet with an 8-byte header (packet size and the encoder's final range,
// both big-endian), which decode checks and strips.
#include <opus.h>
#include <stdlib.h>

#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

// Every refused request: module 209, description 254.
static const uint64_t CODEC_REFUSED = 0x1FCD1;

// The size is both what the game is told to allocate and the least that initialization accepts.
// The header size is the two 32-bit words that decode reads in front of each packet.
static const uint64_t WORK_BUFFER_SIZE = 0x9000, FRAME_HEADER_SIZE = 8;

// One record per guest decoder object. The list lock covers guest and next, while dec, rate and
// channels are read and replaced under use, because a second initialization can swap them.
typedef struct Decoder {
    uint64_t guest; // guest address of the game's decoder object
    OpusDecoder *dec;
    int rate;
    int channels;
    PlatMutex use; // held while the decoder works; finalize takes it before freeing
    struct Decoder *next;
} Decoder;

// Newest first. Lookups hold the lock shared, changes of the list exclusively.
static Decoder *decoders;
// Where both are needed, this lock is taken before a record's use lock. The reverse order could
// deadlock with codec_acquire.
static PlatMutex lock;
static int final_range_warned;

// Checked before libopus sees the values, because codec_new_decoder ends the process on a failure,
// whereas a bad format from the game should only be refused.
static int codec_format_valid(int rate, int channels)
{
    int rate_ok = rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
    return rate_ok && (channels == 1 || channels == 2);
}

// The caller holds the list lock, shared or exclusive, for as long as it relies on the result
// still being in the list.
static Decoder *codec_find_locked(uint64_t guest)
{
    for (Decoder *d = decoders; d; d = d->next)
        if (d->guest == guest)
            return d;
    return NULL;
}

// The decoder of a guest object, with its use lock held; an unknown object ends the process.
static Decoder *codec_acquire(uint64_t guest, const char *op)
{
    // The use lock is taken before the list lock is dropped. With a gap between the two, finalize
    // could unlink and free the record before this thread had locked it.
    plat_mutex_lock_shared(&lock);
    Decoder *d = codec_find_locked(guest);
    if (!d)
        rt_fatal("nn::codec::%s: unknown hardware Opus decoder %#llx", op,
                 (unsigned long long)guest);
    plat_mutex_lock(&d->use);
    plat_mutex_unlock_shared(&lock);
    return d;
}

// Once use is released, finalize may free the record, so callers copy what they need out of it
// first.
static void codec_release(Decoder *d)
{
    plat_mutex_unlock(&d->use);
}

// The same register carries the rate in and the size out, so both arguments are read first. An
// unsupported format yields size 0 instead of an error code.
static void ov_work_size(Cpu *cpu)
{
    int rate = (int)cpu->x[0], channels = (int)cpu->x[1];
    cpu->x[0] = codec_format_valid(rate, channels) ? WORK_BUFFER_SIZE : 0;
}

static OpusDecoder *codec_new_decoder(int rate, int channels)
{
    int error = OPUS_OK;
    OpusDecoder *dec = opus_decoder_create(rate, channels, &error);
    if (!dec || error != OPUS_OK)
        rt_fatal("nn::codec: opus_decoder_create(%d, %d): %s", rate, channels,
                 opus_strerror(error));
    return dec;
}

// Takes the object, rate, channels, work buffer and its size in x0 to x4. The refusals come before
// anything is allocated, so a refused call leaves an existing decoder as it was.
static void ov_initialize(Cpu *cpu)
{
    uint64_t guest = cpu->x[0], work_size = cpu->x[4];
    int rate = (int)cpu->x[1], channels = (int)cpu->x[2];
    if (!guest || !codec_format_valid(rate, channels) || work_size < WORK_BUFFER_SIZE) {
        cpu->x[0] = CODEC_REFUSED;
        return;
    }
    // Created before the list lock is taken, so that other decoders' lookups don't wait for
    // libopus to allocate.
    OpusDecoder *dec = codec_new_decoder(rate, channels);

    plat_mutex_lock(&lock);
    Decoder *d = codec_find_locked(guest);
    if (d) {
        // Initialised again without a finalize: the record stays, its decoder is replaced once
        // a decode that is running has finished.
        plat_mutex_lock(&d->use);
        // The old decoder can be destroyed after both locks are dropped, since other calls reach
        // it only through d->dec under use, and that now points to the new one.
        OpusDecoder *old = d->dec;
        d->dec = dec;
        d->rate = rate;
        d->channels = channels;
        plat_mutex_unlock(&d->use);
        plat_mutex_unlock(&lock);
        opus_decoder_destroy(old);
        cpu->x[0] = 0;
        return;
    }
    d = (Decoder *)calloc(1, sizeof(Decoder));
    if (!d)
        rt_fatal("nn::codec: decoder allocation");
    d->guest = guest;
    d->dec = dec;
    d->rate = rate;
    d->channels = channels;
    plat_mutex_init(&d->use);
    // Linked in only once every field and the use lock are set up, as a lookup may find the record
    // as soon as the list lock is released.
    d->next = decoders;
    decoders = d;
    plat_mutex_unlock(&lock);
    cpu->x[0] = 0;
}

// Walks the address of each link rather than the records, so that removing the head and removing a
// later record are the same assignment.
static void ov_finalize(Cpu *cpu)
{
    uint64_t guest = cpu->x[0];
    plat_mutex_lock(&lock);
    Decoder **link = &decoders;
    while (*link && (*link)->guest != guest)
        link = &(*link)->next;
    Decoder *d = *link;
    if (!d)
        rt_fatal("nn::codec::FinalizeHardwareOpusDecoder: unknown decoder %#llx",
                 (unsigned long long)guest);
    // Waits for a decode that is running.
    plat_mutex_lock(&d->use);
    *link = d->next;
    plat_mutex_unlock(&lock);
    // No other thread can be waiting here: codec_acquire waits for use while holding the list lock
    // shared, and this function has held that lock exclusively. The record can therefore be freed
    // next.
    plat_mutex_unlock(&d->use);
    opus_decoder_destroy(d->dec);
    free(d);
}

static void ov_sample_rate(Cpu *cpu)
{
    Decoder *d = codec_acquire(cpu->x[0], "GetHardwareOpusDecoderSampleRate");
    cpu->x[0] = (uint64_t)d->rate;
    codec_release(d);
}

static void ov_channel_count(Cpu *cpu)
{
    Decoder *d = codec_acquire(cpu->x[0], "GetHardwareOpusDecoderChannelCount");
    cpu->x[0] = (uint64_t)d->channels;
    codec_release(d);
}

// Clears the decoding history but keeps the rate and channel count, so the object needs no new
// initialization.
static void ov_reset(Cpu *cpu)
{
    Decoder *d = codec_acquire(cpu->x[0], "ResetHardwareOpusDecoder");
    int error = opus_decoder_ctl(d->dec, OPUS_RESET_STATE);
    codec_release(d);
    cpu->x[0] = error == OPUS_OK ? 0 : CODEC_REFUSED;
}

// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 as a plain
// int would run into the sign bit. Bytes 00 00 01 2C give 300.
static uint32_t codec_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void ov_decode(Cpu *cpu)
{
    uint64_t guest = cpu->x[0];
    uint64_t *consumed = (uint64_t *)(uintptr_t)cpu->x[1];
    int32_t *samples = (int32_t *)(uintptr_t)cpu->x[2];
    int16_t *pcm = (int16_t *)(uintptr_t)cpu->x[3];
    uint64_t out_size = cpu->x[4], in_size = cpu->x[6];
    const uint8_t *in = (const uint8_t *)(uintptr_t)cpu->x[5];
    // The refusal is stored up front, so every early return reports it. The game's consumed and
    // sample counts are written only on success.
    cpu->x[0] = CODEC_REFUSED;
    if (!consumed || !samples || !pcm || !in || in_size < FRAME_HEADER_SIZE)
        return;
    // A size with its top bit set would turn negative in the cast to opus_int32 below.
    if (in[0] & 0x80)
        return;
    uint32_t packet_size = codec_be32(in), stream_range = codec_be32(in + 4);
    // The subtraction can't wrap, since at least 8 bytes of input were required above. With 108
    // bytes of input, a packet of up to 100 bytes is accepted.
    if (packet_size > in_size - FRAME_HEADER_SIZE)
        return;

    Decoder *d = codec_acquire(guest, "DecodeOpusInterleavedWithHardware");
    // Room in the output as samples per channel, at two bytes a sample: 3840 bytes in stereo are
    // 3840 / 4 = 960. The bound below keeps the value within the int that libopus takes.
    uint64_t frames = out_size / ((uint64_t)d->channels * 2);
    if (frames >= 1ull << 31) {
        codec_release(d);
        return;
    }
    int decoded =
        opus_decode(d->dec, in + FRAME_HEADER_SIZE, (opus_int32)packet_size, pcm, (int)frames, 0);
    if (decoded < 0) {
        codec_release(d);
        rt_log("nn::codec: opus_decode: %s", opus_strerror(decoded));
        return;
    }
    // Read before use is released, because the next decode on this object would overwrite it.
    opus_uint32 range = 0;
    opus_decoder_ctl(d->dec, OPUS_GET_FINAL_RANGE(&range));
    codec_release(d);

    // A mismatch is only reported and the samples still count as decoded. The exchange comes last
    // in the condition, so the single warning is spent only on a real mismatch.
    if (packet_size && stream_range && range != stream_range &&
        !__atomic_exchange_n(&final_range_warned, 1, __ATOMIC_RELAXED))
        rt_log("nn::codec: Opus final range %#x != stream %#x (logged once)", (unsigned)range,
               (unsigned)stream_range);
    *consumed = packet_size + FRAME_HEADER_SIZE;
    *samples = decoded;
    cpu->x[0] = 0;
}

RT_OVERRIDE(ov_rec_work_size, "_ZN2nn5codec36GetHardwareOpusDecoderWorkBufferSizeEiii",
            ov_work_size, 0);
RT_OVERRIDE(ov_rec_initialize,
            "_ZN2nn5codec29InitializeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeEiiPvmi",
            ov_initialize, 0);
RT_OVERRIDE(ov_rec_finalize,
            "_ZN2nn5codec27FinalizeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeE",
            ov_finalize, 0);
RT_OVERRIDE(ov_rec_sample_rate,
            "_ZN2nn5codec32GetHardwareOpusDecoderSampleRateEPKNS0_23HardwareOpusDecoderTypeE",
            ov_sample_rate, 0);
RT_OVERRIDE(ov_rec_channel_count,
            "_ZN2nn5codec34GetHardwareOpusDecoderChannelCountEPKNS0_23HardwareOpusDecoderTypeE",
            ov_channel_count, 0);
RT_OVERRIDE(ov_rec_reset, "_ZN2nn5codec24ResetHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeE",
            ov_reset, 0);
// The handler's registers follow this signature: object, consumed, samples, pcm, output size,
// input, input size in x0 to x6.
RT_OVERRIDE(ov_rec_decode,
            "_ZN2nn5codec33DecodeOpusInterleavedWithHardwareEPNS0_23HardwareOpusDecoderTypeEPmPiPsm"
            "PKvm",
            ov_decode, 0);
