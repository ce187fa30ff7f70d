// The console's audio output (nn::audio AudioOut): the game opens an output, appends buffers of
// 16-bit PCM, waits on a system event and takes back the buffers that have been played. Each
// open output is one SDL audio stream on the default playback device at 48000 Hz; an appended
// buffer goes into the stream at once and counts as played ("released") when the stream has
// consumed every byte up to its end. Without an audio device the output runs timed: nothing is
// heard, buffers are released at the pace of a 48000 Hz device, and a clock thread signals the
// game's event as a device's pulls would.
#include <SDL3/SDL.h>
#include <limits.h>
#include <string.h>

#include "core/kern.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

enum {
    OUTS_MAX = 8,
    QUEUE_MAX = 64,
    OUT_RATE = 48000,
    SAMPLE_FORMAT_PCM16 = 2,
    DEVICE_NAME_SIZE = 256,
    DEVICE_CHANNELS = 2,
};

// The console's audio-out states.
enum : uint32_t { STATE_STARTED = 0, STATE_STOPPED = 1 };

// How often a timed output's clock signals the event again while the oldest buffer waits to be
// taken back, as a device's pulls would.
enum : uint64_t { TIMED_PULL_NS = 10000000, NS_PER_S = 1000000000 };

typedef struct Queued {
    uint64_t buf; // guest address of the game's AudioOutBuffer
    uint64_t end; // appended right after the buffer was accepted
} Queued;

typedef struct Out {
    uint64_t guest; // guest address of the AudioOut; 0 = free. Read without the lock by the
                    // queries that only test the address, so it is written atomically.
    uint64_t event; // guest address of the buffer event, or 0
    uint32_t channels;
    uint32_t state;
    float volume;
    SDL_AudioStream *stream; // NULL: timed
    uint64_t appended;       // bytes accepted since open or flush
    uint64_t consumed_at_stop;
    uint64_t start_ns; // last start or flush
    Queued q[QUEUE_MAX];
    int nq;
} Out;

// Guest records.
enum { PARAM_RATE = 0, PARAM_CHANNELS = 4, BUFFER_DATA = 8, BUFFER_SIZE = 24 };

static Out outs[OUTS_MAX];
// Exclusive for changes, shared for queries; SDL's audio thread only ever tries it shared.
static PlatMutex lock;
static int sdl_ready = -1;
static int put_failed_warned;

// The clock of timed outputs: one thread while any timed output is open, woken by every change
// that can move a release time.
static PlatCond clock_wake;
static int clock_running;

static uint64_t audout_frame(const Out *o)
{
    return (uint64_t)o->channels * 2;
}

[[noreturn]] static void audout_not_open(uint64_t guest, const char *op)
{
    rt_fatal("nn::audio::%s(%#llx): not an open AudioOut", op, (unsigned long long)guest);
}

static Out *audout_find_locked(uint64_t guest, const char *op)
{
    for (Out *o = outs; o < outs + OUTS_MAX; o++)
        if (guest && o->guest == guest)
            return o;
    audout_not_open(guest, op);
}

// Frames a 48000 Hz device plays in elapsed_ns; exact for any run length.
static uint64_t audout_timed_frames(uint64_t elapsed_ns)
{
    return (uint64_t)((unsigned __int128)elapsed_ns * OUT_RATE / NS_PER_S);
}

static uint64_t audout_timed_consumed_locked(const Out *o)
{
    uint64_t now = kern_now_ns();
    uint64_t frames = audout_timed_frames(now > o->start_ns ? now - o->start_ns : 0);
    uint64_t left = (o->appended - o->consumed_at_stop) / audout_frame(o);
    return frames >= left ? o->appended : o->consumed_at_stop + frames * audout_frame(o);
}

static uint64_t audout_consumed_locked(const Out *o)
{
    if (o->state == STATE_STOPPED)
        return o->consumed_at_stop;
    if (!o->stream)
        return audout_timed_consumed_locked(o);
    int queued = SDL_GetAudioStreamQueued(o->stream);
    if (queued < 0 || (uint64_t)queued > o->appended)
        return o->consumed_at_stop;
    return o->appended - (uint64_t)queued;
}

// 1 when the output has an event and its oldest buffer has been played: what a pull signals.
static int audout_head_played_locked(const Out *o)
{
    return o->event && o->nq > 0 && audout_consumed_locked(o) >= o->q[0].end;
}

// The stream's get-callback, on SDL's audio thread whenever the device wants data. It never
// supplies any (appended data is already in the stream) and never waits for the lock; it signals
// under the lock so that close, which frees the slot under it, can never be overtaken.
static void SDLCALL audout_pull(void *ctx, SDL_AudioStream *stream, int, int)
{
    Out *o = (Out *)ctx;
    if (!plat_mutex_trylock_shared(&lock))
        return;
    if (o->guest && o->stream == stream && audout_head_played_locked(o))
        kern_signal_system_event(o->event);
    plat_mutex_unlock_shared(&lock);
}

// --- timed outputs -----------------------------------------------------------------------------

static int audout_timed_open_locked(void)
{
    for (const Out *o = outs; o < outs + OUTS_MAX; o++)
        if (o->guest && !o->stream)
            return 1;
    return 0;
}

// When a timed output will have consumed the byte count end.
static uint64_t audout_timed_due_locked(const Out *o, uint64_t end)
{
    if (end <= o->consumed_at_stop)
        return o->start_ns;
    uint64_t frame = audout_frame(o);
    uint64_t frames = (end - o->consumed_at_stop + frame - 1) / frame;
    unsigned __int128 ns = ((unsigned __int128)frames * NS_PER_S + OUT_RATE - 1) / OUT_RATE;
    return ns > UINT64_MAX - o->start_ns ? UINT64_MAX : o->start_ns + (uint64_t)ns;
}

// Signals the outputs whose oldest buffer is played and returns when the next one is due
// (UINT64_MAX: nothing to wait for).
static uint64_t audout_clock_tick_locked(uint64_t now)
{
    uint64_t next = UINT64_MAX;
    for (Out *o = outs; o < outs + OUTS_MAX; o++) {
        if (!o->guest || o->stream || o->state != STATE_STARTED || !o->event || !o->nq)
            continue;
        uint64_t due = audout_timed_due_locked(o, o->q[0].end);
        if (due <= now) {
            kern_signal_system_event(o->event);
            due = now + TIMED_PULL_NS;
        }
        if (due < next)
            next = due;
    }
    return next;
}

static void audout_clock(void *)
{
    plat_mutex_lock(&lock);
    while (audout_timed_open_locked()) {
        uint64_t now = kern_now_ns();
        uint64_t next = audout_clock_tick_locked(now);
        if (next == UINT64_MAX)
            plat_cond_wait(&clock_wake, &lock);
        else
            plat_cond_wait_ns(&clock_wake, &lock, next - now);
    }
    clock_running = 0;
    plat_mutex_unlock(&lock);
}

// Makes the clock look at the outputs again after a change to o, starting it for a timed output
// when it is not running.
static void audout_clock_wake_locked(const Out *o)
{
    if (clock_running) {
        plat_cond_signal(&clock_wake);
        return;
    }
    if (!o->guest || o->stream)
        return;
    clock_running = plat_thread_spawn(audout_clock, NULL, "audout clock", 0);
    if (!clock_running)
        rt_log("audout: the clock of timed outputs did not start; their buffer events stay "
               "unsignalled until the next change");
}

// --- open and close ----------------------------------------------------------------------------

static uint32_t audout_channels(const uint8_t *param)
{
    if (!param)
        return 2;
    uint32_t rate;
    uint16_t channels;
    memcpy(&rate, param + PARAM_RATE, sizeof rate);
    memcpy(&channels, param + PARAM_CHANNELS, sizeof channels);
    if (rate != 0 && rate != OUT_RATE)
        rt_log("audout: the game asked for %d Hz; the output runs at %d Hz", (int)rate, OUT_RATE);
    if (channels == 0)
        return 2;
    if (channels != 1 && channels != 2 && channels != 6)
        rt_fatal("audout: %u channels", (unsigned)channels);
    return channels;
}

static Out *audout_slot_locked(uint64_t guest)
{
    Out *free_slot = NULL;
    for (Out *o = outs; o < outs + OUTS_MAX; o++) {
        if (o->guest == guest)
            return o;
        if (!o->guest && !free_slot)
            free_slot = o;
    }
    if (!free_slot)
        rt_fatal("audout: more than %d AudioOuts open", OUTS_MAX);
    return free_slot;
}

static int audout_sdl_ready_locked(void)
{
    if (sdl_ready < 0) {
        sdl_ready = SDL_InitSubSystem(SDL_INIT_AUDIO) ? 1 : 0;
        if (!sdl_ready)
            rt_log("audout: SDL audio: %s", SDL_GetError());
    }
    return sdl_ready;
}

// Zeroes the slot and gives it to guest (0 frees it).
static void audout_slot_reset_locked(Out *o, uint64_t guest)
{
    memset((char *)o + sizeof o->guest, 0, sizeof *o - sizeof o->guest);
    __atomic_store_n(&o->guest, guest, __ATOMIC_RELAXED);
}

static SDL_AudioStream *audout_stream_open(Out *o)
{
    SDL_AudioSpec spec = {SDL_AUDIO_S16LE, (int)o->channels, OUT_RATE};
    SDL_AudioStream *stream =
        SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, NULL, NULL);
    if (!stream) {
        rt_log("audout: the default playback device did not open: %s", SDL_GetError());
        return NULL;
    }
    SDL_SetAudioStreamGetCallback(stream, audout_pull, o);
    return stream;
}

static void audout_open(Cpu *cpu, const char *op, uint64_t guest, uint64_t event,
                        const uint8_t *param)
{
    if (!guest)
        rt_fatal("nn::audio::%s: null AudioOut", op);
    uint32_t channels = audout_channels(param);
    if (event)
        kern_bind_system_event(cpu, event, KERN_EVENT_AUTO_CLEAR);

    plat_mutex_lock(&lock);
    Out *o = audout_slot_locked(guest);
    // An output opened again gets a stream of its own; the old one is destroyed once unlocked,
    // and its pulls no longer match the slot.
    SDL_AudioStream *old = o->stream;
    audout_slot_reset_locked(o, guest);
    o->event = event;
    o->channels = channels;
    o->state = STATE_STOPPED;
    o->volume = 1.0f;
    if (audout_sdl_ready_locked())
        o->stream = audout_stream_open(o);
    audout_clock_wake_locked(o);
    int timed = !o->stream;
    plat_mutex_unlock(&lock);

    if (old)
        SDL_DestroyAudioStream(old);
    rt_log("audout: opened %#llx, %u channels at %d Hz, %s", (unsigned long long)guest,
           (unsigned)channels, OUT_RATE,
           timed ? "without a device (timed)" : "on the default device");
    cpu->x[0] = 0;
}

static const uint8_t *audout_guest(uint64_t addr)
{
    return (const uint8_t *)(uintptr_t)addr;
}

static void ov_open_default(Cpu *cpu)
{
    audout_open(cpu, "OpenDefaultAudioOut", cpu->x[0], 0, audout_guest(cpu->x[1]));
}

static void ov_open_default_event(Cpu *cpu)
{
    audout_open(cpu, "OpenDefaultAudioOut", cpu->x[0], cpu->x[1], audout_guest(cpu->x[2]));
}

static void ov_open_named(Cpu *cpu)
{
    audout_open(cpu, "OpenAudioOut", cpu->x[0], 0, audout_guest(cpu->x[2]));
}

static void ov_open_named_event(Cpu *cpu)
{
    audout_open(cpu, "OpenAudioOut", cpu->x[0], cpu->x[1], audout_guest(cpu->x[3]));
}

static void ov_close(Cpu *cpu)
{
    plat_mutex_lock(&lock);
    Out *o = audout_find_locked(cpu->x[0], "CloseAudioOut");
    SDL_AudioStream *stream = o->stream;
    audout_slot_reset_locked(o, 0);
    audout_clock_wake_locked(o);
    plat_mutex_unlock(&lock);
    // A pull that runs before the stream is gone finds the slot free.
    if (stream)
        SDL_DestroyAudioStream(stream);
}

// --- playing -----------------------------------------------------------------------------------

static void ov_start(Cpu *cpu)
{
    plat_mutex_lock(&lock);
    Out *o = audout_find_locked(cpu->x[0], "StartAudioOut");
    if (o->state == STATE_STOPPED) {
        o->state = STATE_STARTED;
        o->start_ns = kern_now_ns();
        if (o->stream)
            SDL_ResumeAudioStreamDevice(o->stream);
        audout_clock_wake_locked(o);
    }
    plat_mutex_unlock(&lock);
    cpu->x[0] = 0;
}

static void ov_stop(Cpu *cpu)
{
    plat_mutex_lock(&lock);
    Out *o = audout_find_locked(cpu->x[0], "StopAudioOut");
    if (o->state == STATE_STARTED) {
        o->consumed_at_stop = audout_consumed_locked(o);
        o->state = STATE_STOPPED;
        if (o->stream)
            SDL_PauseAudioStreamDevice(o->stream);
    }
    plat_mutex_unlock(&lock);
}

// Puts n bytes of guest data into the stream, in pieces that SDL's int length can hold.
static void audout_put_locked(Out *o, const uint8_t *data, uint64_t n)
{
    uint64_t piece_max = (uint64_t)INT_MAX - (uint64_t)INT_MAX % audout_frame(o);
    for (uint64_t done = 0; done < n;) {
        uint64_t piece = n - done < piece_max ? n - done : piece_max;
        if (!SDL_PutAudioStreamData(o->stream, data + done, (int)piece)) {
            if (!__atomic_exchange_n(&put_failed_warned, 1, __ATOMIC_RELAXED))
                rt_log("audout: SDL_PutAudioStreamData: %s; the buffer is released unplayed "
                       "(logged once)",
                       SDL_GetError());
            return;
        }
        done += piece;
    }
}

static void ov_append(Cpu *cpu)
{
    const uint8_t *buf = audout_guest(cpu->x[1]);
    if (!buf)
        rt_fatal("nn::audio::AppendAudioOutBuffer: null buffer");
    uint64_t data, size;
    memcpy(&data, buf + BUFFER_DATA, sizeof data);
    memcpy(&size, buf + BUFFER_SIZE, sizeof size);

    plat_mutex_lock(&lock);
    Out *o = audout_find_locked(cpu->x[0], "AppendAudioOutBuffer");
    if (o->nq == QUEUE_MAX) {
        plat_mutex_unlock(&lock);
        cpu->x[0] = 0;
        return;
    }
    // A trailing partial frame is dropped.
    uint64_t whole = size - size % audout_frame(o);
    if (o->stream && whole) {
        SDL_SetAudioStreamGain(o->stream, o->volume);
        audout_put_locked(o, audout_guest(data), whole);
    }
    o->appended += whole;
    o->q[o->nq++] = Queued{cpu->x[1], o->appended};
    audout_clock_wake_locked(o);
    plat_mutex_unlock(&lock);
    cpu->x[0] = 1;
}

static void ov_released(Cpu *cpu)
{
    plat_mutex_lock(&lock);
    Out *o = audout_find_locked(cpu->x[0], "GetReleasedAudioOutBuffer");
    uint64_t buf = 0;
    if (o->nq > 0 && audout_consumed_locked(o) >= o->q[0].end) {
        buf = o->q[0].buf;
        o->nq--;
        memmove(o->q, o->q + 1, (size_t)o->nq * sizeof o->q[0]);
        audout_clock_wake_locked(o);
    }
    plat_mutex_unlock(&lock);
    cpu->x[0] = buf;
}

static void ov_flush(Cpu *cpu)
{
    plat_mutex_lock(&lock);
    Out *o = audout_find_locked(cpu->x[0], "FlushAudioOutBuffers");
    if (o->stream)
        SDL_ClearAudioStream(o->stream);
    o->consumed_at_stop = o->appended;
    o->start_ns = kern_now_ns();
    for (int i = 0; i < o->nq; i++)
        o->q[i].end = 0;
    audout_clock_wake_locked(o);
    plat_mutex_unlock(&lock);
    cpu->x[0] = 1;
}

// --- queries -----------------------------------------------------------------------------------

// Runs query on the output at x0 under the lock held shared and answers its result.
static void audout_query(Cpu *cpu, const char *op, uint64_t (*query)(const Out *o, Cpu *cpu))
{
    plat_mutex_lock_shared(&lock);
    const Out *o = audout_find_locked(cpu->x[0], op);
    uint64_t answer = query(o, cpu);
    plat_mutex_unlock_shared(&lock);
    cpu->x[0] = answer;
}

static uint64_t audout_state_of(const Out *o, Cpu *)
{
    return o->state;
}

static uint64_t audout_channels_of(const Out *o, Cpu *)
{
    return o->channels;
}

static uint64_t audout_buffer_count_of(const Out *o, Cpu *)
{
    return (uint64_t)o->nq;
}

static uint64_t audout_played_of(const Out *o, Cpu *)
{
    return audout_consumed_locked(o) / audout_frame(o);
}

static uint64_t audout_contains_of(const Out *o, Cpu *cpu)
{
    for (int i = 0; i < o->nq; i++)
        if (o->q[i].buf == cpu->x[1])
            return 1;
    return 0;
}

static void ov_state(Cpu *cpu)
{
    audout_query(cpu, "GetAudioOutState", audout_state_of);
}

static void ov_channels(Cpu *cpu)
{
    audout_query(cpu, "GetAudioOutChannelCount", audout_channels_of);
}

static void ov_buffer_count(Cpu *cpu)
{
    audout_query(cpu, "GetAudioOutBufferCount", audout_buffer_count_of);
}

static void ov_played(Cpu *cpu)
{
    audout_query(cpu, "GetAudioOutPlayedSampleCount", audout_played_of);
}

static void ov_contains(Cpu *cpu)
{
    audout_query(cpu, "ContainsAudioOutBuffer", audout_contains_of);
}

// The queries whose answer does not depend on the output only test that it is open.
static void audout_check_open(uint64_t guest, const char *op)
{
    for (const Out *o = outs; o < outs + OUTS_MAX; o++)
        if (guest && __atomic_load_n(&o->guest, __ATOMIC_RELAXED) == guest)
            return;
    audout_not_open(guest, op);
}

static void ov_rate(Cpu *cpu)
{
    audout_check_open(cpu->x[0], "GetAudioOutSampleRate");
    cpu->x[0] = OUT_RATE;
}

static void ov_format(Cpu *cpu)
{
    audout_check_open(cpu->x[0], "GetAudioOutSampleFormat");
    cpu->x[0] = SAMPLE_FORMAT_PCM16;
}

static void ov_get_volume(Cpu *cpu)
{
    plat_mutex_lock_shared(&lock);
    float volume = audout_find_locked(cpu->x[0], "GetAudioOutVolume")->volume;
    plat_mutex_unlock_shared(&lock);
    uint32_t bits;
    memcpy(&bits, &volume, sizeof bits);
    cpu->v[0] = bits;
}

static void ov_set_volume(Cpu *cpu)
{
    uint32_t bits = (uint32_t)cpu->v[0];
    float volume;
    memcpy(&volume, &bits, sizeof volume);
    plat_mutex_lock(&lock);
    audout_find_locked(cpu->x[0], "SetAudioOutVolume")->volume = volume;
    plat_mutex_unlock(&lock);
}

// --- the audio device --------------------------------------------------------------------------

static void ov_device_name(Cpu *cpu)
{
    char *name = (char *)(uintptr_t)cpu->x[0];
    if (name) {
        memset(name, 0, DEVICE_NAME_SIZE);
        strcpy(name, "AudioTvOutput");
    }
    cpu->x[0] = 0;
}

static void ov_device_channels(Cpu *cpu)
{
    cpu->x[0] = DEVICE_CHANNELS;
}

// The host's output device never changes under the game, so the event is never signalled.
static void ov_device_notification(Cpu *cpu)
{
    kern_bind_system_event(cpu, cpu->x[0], KERN_EVENT_AUTO_CLEAR);
    cpu->x[0] = 0;
}

RT_OVERRIDE(ov_rec_open_default,
            "_ZN2nn5audio19OpenDefaultAudioOutEPNS0_8AudioOutERKNS0_17AudioOutParameterE",
            ov_open_default, 0);
RT_OVERRIDE(ov_rec_open_default_event,
            "_ZN2nn5audio19OpenDefaultAudioOutEPNS0_8AudioOutEPNS_2os11SystemEventERKNS0_"
            "17AudioOutParameterE",
            ov_open_default_event, 0);
RT_OVERRIDE(ov_rec_open_named,
            "_ZN2nn5audio12OpenAudioOutEPNS0_8AudioOutEPKcRKNS0_17AudioOutParameterE",
            ov_open_named, 0);
RT_OVERRIDE(ov_rec_open_named_event,
            "_ZN2nn5audio12OpenAudioOutEPNS0_8AudioOutEPNS_2os11SystemEventEPKcRKNS0_"
            "17AudioOutParameterE",
            ov_open_named_event, 0);
RT_OVERRIDE(ov_rec_close, "_ZN2nn5audio13CloseAudioOutEPNS0_8AudioOutE", ov_close, 0);
RT_OVERRIDE(ov_rec_start, "_ZN2nn5audio13StartAudioOutEPNS0_8AudioOutE", ov_start, 0);
RT_OVERRIDE(ov_rec_stop, "_ZN2nn5audio12StopAudioOutEPNS0_8AudioOutE", ov_stop, 0);
RT_OVERRIDE(ov_rec_append,
            "_ZN2nn5audio20AppendAudioOutBufferEPNS0_8AudioOutEPNS0_14AudioOutBufferE", ov_append,
            0);
RT_OVERRIDE(ov_rec_released, "_ZN2nn5audio25GetReleasedAudioOutBufferEPNS0_8AudioOutE", ov_released,
            0);
RT_OVERRIDE(ov_rec_contains,
            "_ZN2nn5audio22ContainsAudioOutBufferEPKNS0_8AudioOutEPKNS0_14AudioOutBufferE",
            ov_contains, 0);
RT_OVERRIDE(ov_rec_flush, "_ZN2nn5audio20FlushAudioOutBuffersEPNS0_8AudioOutE", ov_flush, 0);
RT_OVERRIDE(ov_rec_state, "_ZN2nn5audio16GetAudioOutStateEPKNS0_8AudioOutE", ov_state, 0);
RT_OVERRIDE(ov_rec_channels, "_ZN2nn5audio23GetAudioOutChannelCountEPKNS0_8AudioOutE", ov_channels,
            0);
RT_OVERRIDE(ov_rec_rate, "_ZN2nn5audio21GetAudioOutSampleRateEPKNS0_8AudioOutE", ov_rate, 0);
RT_OVERRIDE(ov_rec_format, "_ZN2nn5audio23GetAudioOutSampleFormatEPKNS0_8AudioOutE", ov_format, 0);
RT_OVERRIDE(ov_rec_buffer_count, "_ZN2nn5audio22GetAudioOutBufferCountEPKNS0_8AudioOutE",
            ov_buffer_count, 0);
RT_OVERRIDE(ov_rec_played, "_ZN2nn5audio28GetAudioOutPlayedSampleCountEPKNS0_8AudioOutE", ov_played,
            0);
RT_OVERRIDE(ov_rec_get_volume, "_ZN2nn5audio17GetAudioOutVolumeEPKNS0_8AudioOutE", ov_get_volume,
            0);
RT_OVERRIDE(ov_rec_set_volume, "_ZN2nn5audio17SetAudioOutVolumeEPNS0_8AudioOutEf", ov_set_volume,
            0);
RT_OVERRIDE(ov_rec_device_name, "_ZN2nn5audio24GetActiveAudioDeviceNameEPNS0_15AudioDeviceNameE",
            ov_device_name, 0);
RT_OVERRIDE(ov_rec_output_device_name,
            "_ZN2nn5audio30GetActiveAudioOutputDeviceNameEPNS0_15AudioDeviceNameE", ov_device_name,
            0);
RT_OVERRIDE(ov_rec_device_channels, "_ZN2nn5audio41GetActiveAudioDeviceChannelCountForOutputEv",
            ov_device_channels, 0);
RT_OVERRIDE(ov_rec_device_notification,
            "_ZN2nn5audio39AcquireAudioDeviceNotificationForOutputEPNS_2os11SystemEventE",
            ov_device_notification, 0);
