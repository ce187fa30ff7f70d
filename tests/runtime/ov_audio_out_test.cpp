// The audio output overrides, called through the host-function window on guest records: opening
// and the parameter record, the open log, queueing and releasing buffers, flush, stop and start,
// volume, the device queries, the fatal misuses, and the buffer event. Outputs play on SDL's
// dummy driver (which consumes at the pace of a real device), on its disk driver (which keeps
// what was played), or timed without a device, where the common clock's test switch makes the
// pace exact.
//
// Every output starts a thread, SDL's audio thread or the clock of timed outputs, so the cases
// also run under ThreadSanitizer. The outputs and SDL are process state, so every case runs in a
// child. Timing is checked only
// by bounds that a loaded machine cannot break: a buffer never comes back before its samples can
// have been played, and comes back within generous limits.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "core/rt_core.h"
#include "runtime/platform/platform.h"
#include "tests/support/child.h"
#include "tests/support/guest_arena.h"
#include "tests/support/override_window.h"
#include "tests/support/temp_dir.h"

// Exercises the audio output overrides through their mangled symbols, with guest records placed in
// an arena at fixed offsets. A case normally goes through audio_child, which picks the SDL driver,
// builds a Guest and runs the body in a child; the parent then checks the exit status and what the
// child wrote to stderr. Guest writes the parameter and buffer records, passes their guest
// addresses to the calls, and moves floats through the vector registers. Timed outputs can follow
// a clock set by kern_test_clock, which allows exact frame counts, while cases with real time use
// bounds and waits on system events.
static const char OPEN_DEFAULT[] =
    "_ZN2nn5audio19OpenDefaultAudioOutEPNS0_8AudioOutERKNS0_17AudioOutParameterE";
static const char OPEN_DEFAULT_EVENT[] = "_ZN2nn5audio19OpenDefaultAudioOutEPNS0_8AudioOutEPNS_"
                                         "2os11SystemEventERKNS0_17AudioOutParameterE";
static const char OPEN_NAMED[] =
    "_ZN2nn5audio12OpenAudioOutEPNS0_8AudioOutEPKcRKNS0_17AudioOutParameterE";
static const char OPEN_NAMED_EVENT[] = "_ZN2nn5audio12OpenAudioOutEPNS0_8AudioOutEPNS_"
                                       "2os11SystemEventEPKcRKNS0_17AudioOutParameterE";
static const char CLOSE[] = "_ZN2nn5audio13CloseAudioOutEPNS0_8AudioOutE";
static const char START[] = "_ZN2nn5audio13StartAudioOutEPNS0_8AudioOutE";
static const char STOP[] = "_ZN2nn5audio12StopAudioOutEPNS0_8AudioOutE";
static const char APPEND[] =
    "_ZN2nn5audio20AppendAudioOutBufferEPNS0_8AudioOutEPNS0_14AudioOutBufferE";
static const char RELEASED[] = "_ZN2nn5audio25GetReleasedAudioOutBufferEPNS0_8AudioOutE";
static const char CONTAINS[] =
    "_ZN2nn5audio22ContainsAudioOutBufferEPKNS0_8AudioOutEPKNS0_14AudioOutBufferE";
static const char FLUSH[] = "_ZN2nn5audio20FlushAudioOutBuffersEPNS0_8AudioOutE";
static const char STATE[] = "_ZN2nn5audio16GetAudioOutStateEPKNS0_8AudioOutE";
static const char CHANNELS[] = "_ZN2nn5audio23GetAudioOutChannelCountEPKNS0_8AudioOutE";
static const char RATE[] = "_ZN2nn5audio21GetAudioOutSampleRateEPKNS0_8AudioOutE";
static const char FORMAT[] = "_ZN2nn5audio23GetAudioOutSampleFormatEPKNS0_8AudioOutE";
static const char BUFFER_COUNT[] = "_ZN2nn5audio22GetAudioOutBufferCountEPKNS0_8AudioOutE";
static const char PLAYED[] = "_ZN2nn5audio28GetAudioOutPlayedSampleCountEPKNS0_8AudioOutE";
static const char GET_VOLUME[] = "_ZN2nn5audio17GetAudioOutVolumeEPKNS0_8AudioOutE";
static const char SET_VOLUME[] = "_ZN2nn5audio17SetAudioOutVolumeEPNS0_8AudioOutEf";
static const char DEVICE_NAME[] = "_ZN2nn5audio24GetActiveAudioDeviceNameEPNS0_15AudioDeviceNameE";
static const char OUTPUT_DEVICE_NAME[] =
    "_ZN2nn5audio30GetActiveAudioOutputDeviceNameEPNS0_15AudioDeviceNameE";
static const char DEVICE_CHANNELS[] = "_ZN2nn5audio41GetActiveAudioDeviceChannelCountForOutputEv";
static const char DEVICE_NOTIFICATION[] =
    "_ZN2nn5audio39AcquireAudioDeviceNotificationForOutputEPNS_2os11SystemEventE";

// The numbers that GetAudioOutState hands to the guest: a running output is 0, so a zeroed result
// would read as started.
enum : uint32_t { STARTED = 0, STOPPED = 1 };

static const uint64_t ARENA_SIZE = 0x200000;
// Guest places: AudioOut objects, system events, the parameter record, buffer records, and the
// samples of the buffers.
static const uint64_t OUTS = 0x0, EVENTS = 0x1000, PARAM = 0x2000, NAME = 0x2100, BUFFERS = 0x3000,
                      DATA = 0x10000;
static const uint64_t DATA_SIZE = ARENA_SIZE - DATA;

static const uint64_t S = 1000000000;

// Outputs are told apart by their guest address, so index i stands for one AudioOut throughout a
// case. At 0x100 apart, 16 fit before EVENTS; the cases go up to index 9.
static uint64_t out_at(int i)
{
    return GUEST_ARENA + OUTS + 0x100 * (uint64_t)i;
}

static uint64_t event_at(int i)
{
    return GUEST_ARENA + EVENTS + 0x40 * (uint64_t)i;
}

// Records are 0x40 bytes apart. The full-queue case uses index 64, which lies at 0x4000 and stays
// well below the samples at 0x10000.
static uint64_t buffer_at(int i)
{
    return GUEST_ARENA + BUFFERS + 0x40 * (uint64_t)i;
}

// The offset counts from the start of the sample area, and callers keep their ranges apart
// themselves: consecutive buffers pass the running byte total, such as 19200 for the second tenth
// of a second in stereo.
static uint64_t data_at(uint64_t offset)
{
    return GUEST_ARENA + DATA + offset;
}

// The guest's records and the overrides' window.
struct Guest {
    // The arena comes before the window, so the guest memory exists first and, since members are
    // destroyed in reverse, goes last.
    GuestArena arena{GUEST_ARENA, ARENA_SIZE};
    OverrideWindow w{OPEN_DEFAULT,
                     OPEN_DEFAULT_EVENT,
                     OPEN_NAMED,
                     OPEN_NAMED_EVENT,
                     CLOSE,
                     START,
                     STOP,
                     APPEND,
                     RELEASED,
                     CONTAINS,
                     FLUSH,
                     STATE,
                     CHANNELS,
                     RATE,
                     FORMAT,
                     BUFFER_COUNT,
                     PLAYED,
                     GET_VOLUME,
                     SET_VOLUME,
                     DEVICE_NAME,
                     OUTPUT_DEVICE_NAME,
                     DEVICE_CHANNELS,
                     DEVICE_NOTIFICATION};

    uint64_t call(const char *symbol, std::initializer_list<uint64_t> args = {})
    {
        return w.call(symbol, args);
    }

    // The rate is a 32-bit value at byte 0 and the channel count a 16-bit value at byte 4; the
    // rest of the 16 bytes is zero. There is one such record per guest, so a second call
    // overwrites the first and the returned address should be used before that.
    uint64_t param(uint32_t rate, uint16_t channels)
    {
        uint8_t *p = arena.host(GUEST_ARENA + PARAM);
        memset(p, 0, 16);
        memcpy(p, &rate, sizeof rate);
        memcpy(p + 4, &channels, sizeof channels);
        return GUEST_ARENA + PARAM;
    }

    // Opens output i with a stereo 48000 Hz parameter record and, when with_event, event i.
    void open(int i, bool with_event = false, uint16_t channels = 2)
    {
        uint64_t p = param(48000, channels);
        // The two forms differ in where the parameter record goes: third argument with an event,
        // second without.
        uint64_t r = with_event ? call(OPEN_DEFAULT_EVENT, {out_at(i), event_at(i), p})
                                : call(OPEN_DEFAULT, {out_at(i), p});
        EXPECT_EQ(r, 0u);
    }

    // Buffer record i over size bytes of samples at data.
    uint64_t buffer(int i, uint64_t data, uint64_t size)
    {
        // The sample address sits at byte 8 and the byte count at byte 24, with the other fields
        // zero. The queue identifies a buffer by the address of this record, and released returns
        // that address, so a record should not be rewritten while it is queued.
        uint8_t *b = arena.host(buffer_at(i));
        memset(b, 0, 0x40);
        memcpy(b + 8, &data, sizeof data);
        memcpy(b + 24, &size, sizeof size);
        return buffer_at(i);
    }

    // Appending gives 1 when the buffer was queued and 0 when the queue is full.
    uint64_t append(int out, uint64_t buf) { return call(APPEND, {out_at(out), buf}); }
    // Gives the address of the oldest finished buffer and takes it off the output, or 0 when none
    // is finished.
    uint64_t released(int out) { return call(RELEASED, {out_at(out)}); }
    uint64_t played(int out) { return call(PLAYED, {out_at(out)}); }

    float volume(int out)
    {
        // A float result comes back in v0, not x0, so this needs its own Cpu to look at
        // afterwards. On AArch64, writing a 32-bit vector register clears the rest of it, and the
        // override has to do likewise.
        Cpu cpu = {};
        w.call(&cpu, GET_VOLUME, {out_at(out)});
        EXPECT_EQ(cpu.v[0] >> 32, 0u) << "the rest of v0 is zero";
        uint32_t bits = (uint32_t)cpu.v[0];
        float v;
        memcpy(&v, &bits, sizeof v);
        return v;
    }

    void set_volume(int out, float v)
    {
        Cpu cpu = {};
        uint32_t bits;
        memcpy(&bits, &v, sizeof bits);
        // The argument is the low 32 bits of v0. The bits above are deliberately not zero, as the
        // calling convention leaves them undefined, so an override that reads more than the low
        // word gets a wrong volume.
        cpu.v[0] = (unsigned __int128)0xABCDull << 64 | bits;
        w.call(&cpu, SET_VOLUME, {out_at(out)});
    }
};

// Where the outputs play: timed (SDL finds no driver of the name) or on SDL's dummy device.
enum Device { TIMED, DUMMY };

// Runs body in a child on the guest records with the outputs playing as device says, and ends
// the child with the result of its assertions.
static ChildResult audio_child(Device device, const std::function<void(Guest &g)> &body)
{
    return run_in_child([&] {
        // The driver is chosen before the body can open an output, because SDL reads the variable
        // when its audio starts. The final 1 replaces a value inherited from the environment,
        // which could otherwise send the test to a real device.
        setenv("SDL_AUDIO_DRIVER", device == DUMMY ? "dummy" : "zyq-no-such-driver", 1);
        Guest g;
        body(g);
        // Failed expectations inside the child are invisible to the parent except through the exit
        // status, so leaving this out would let them pass.
        exit_with_test_result();
    });
}

static std::string opened_line(int i, int channels, const char *how)
{
    char line[160];
    snprintf(line, sizeof line, "[host] audout: opened %#llx, %d channels at 48000 Hz, %s\n",
             (unsigned long long)out_at(i), channels, how);
    return line;
}

// Zero in the record means the default: 48000 Hz and two channels, without a message. Another rate
// is accepted but not followed, and is logged once, so 32000 still reports 48000. The log is
// compared whole, which also proves that no line appears for the default rates.
TEST(OvAudioOutThreads, OpenTakesTheParameterRecord)
{
    const struct {
        uint32_t rate;
        uint16_t channels;
        uint32_t opened;
        bool rate_line;
    } cases[] = {
        {0, 0, 2, false},     {48000, 0, 2, false}, {48000, 1, 1, false},
        {48000, 6, 6, false}, {32000, 2, 2, true},  {44100, 6, 6, true},
    };
    for (const auto &c : cases) {
        ChildResult r = audio_child(DUMMY, [&](Guest &g) {
            EXPECT_EQ(g.call(OPEN_DEFAULT, {out_at(0), g.param(c.rate, c.channels)}), 0u);
            EXPECT_EQ(g.call(CHANNELS, {out_at(0)}), c.opened);
            EXPECT_EQ(g.call(RATE, {out_at(0)}), 48000u);
            EXPECT_EQ(g.call(FORMAT, {out_at(0)}), 2u);
            // A fresh output is stopped and empty, with nothing played and full volume.
            EXPECT_EQ(g.call(STATE, {out_at(0)}), STOPPED);
            EXPECT_EQ(g.call(BUFFER_COUNT, {out_at(0)}), 0u);
            EXPECT_EQ(g.played(0), 0u);
            EXPECT_EQ(g.volume(0), 1.0f);
        });
        EXPECT_EQ(r.status, 0) << c.rate << " " << c.channels << r.out << r.err;
        std::string expected;
        if (c.rate_line)
            expected = "[host] audout: the game asked for " + std::to_string(c.rate) +
                       " Hz; the output runs at 48000 Hz\n";
        expected += opened_line(0, (int)c.opened, "on the default device");
        EXPECT_EQ(r.err, expected);
    }
}

// The parameter record is the second, third, third and fourth argument of the four forms. It asks
// for one channel because the default is two: a form that took a zeroed or wrong register would be
// unlikely to report 1.
TEST(OvAudioOutThreads, EveryOpenFormReadsItsOwnRegisters)
{
    ChildResult r = audio_child(DUMMY, [](Guest &g) {
        uint64_t p = g.param(48000, 1);
        uint64_t name = GUEST_ARENA + NAME;
        strcpy((char *)g.arena.host(name), "AudioTvOutput");
        EXPECT_EQ(g.call(OPEN_DEFAULT, {out_at(0), p}), 0u);
        EXPECT_EQ(g.call(OPEN_DEFAULT_EVENT, {out_at(1), event_at(1), p}), 0u);
        EXPECT_EQ(g.call(OPEN_NAMED, {out_at(2), name, p}), 0u);
        EXPECT_EQ(g.call(OPEN_NAMED_EVENT, {out_at(3), event_at(3), name, p}), 0u);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(g.call(CHANNELS, {out_at(i)}), 1u) << i;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The whole of stderr is the fatal line, so the channel count is refused before the output logs
// that it opened.
TEST(OvAudioOutThreads, UnsupportedChannelCountsEndTheProcess)
{
    for (uint16_t channels : {3, 4, 8}) {
        ChildResult r = audio_child(
            TIMED, [&](Guest &g) { g.call(OPEN_DEFAULT, {out_at(0), g.param(48000, channels)}); });
        EXPECT_EQ(r.status, RT_FATAL_STATUS);
        EXPECT_EQ(r.err, "FATAL: audout: " + std::to_string(channels) + " channels\n");
    }
}

// Eight outputs may be open at once. Opening output 3 again reuses its place, and closing 5 makes
// room for 8, so the count is still eight when 9 is tried.
TEST(OvAudioOutThreads, ANinthOutputEndsTheProcessButReopeningKeepsItsSlot)
{
    ChildResult r = audio_child(TIMED, [](Guest &g) {
        for (int i = 0; i < 8; i++)
            g.open(i);
        g.open(3);
        g.call(CLOSE, {out_at(5)});
        g.open(8);
        // The marker shows that the fatal line belongs to the last open and that the nine before
        // it, including the reopening, went through.
        fprintf(stderr, "eight open\n");
        g.open(9);
    });
    EXPECT_EQ(r.status, RT_FATAL_STATUS);
    EXPECT_NE(r.err.find("eight open\nFATAL: audout: more than 8 AudioOuts open\n"),
              std::string::npos)
        << r.err;
}

// Output 0 is closed again while output 1 stays open, so a lookup that falls back to some open
// output would succeed here and be caught. Both the closed address and 0 have to end the process,
// with a message that names the operation.
TEST(OvAudioOutThreads, OperationsOnAnAddressThatIsNotOpenEndTheProcess)
{
    const struct {
        const char *symbol, *name;
    } ops[] = {
        {CLOSE, "CloseAudioOut"},
        {START, "StartAudioOut"},
        {STOP, "StopAudioOut"},
        {APPEND, "AppendAudioOutBuffer"},
        {RELEASED, "GetReleasedAudioOutBuffer"},
        {CONTAINS, "ContainsAudioOutBuffer"},
        {FLUSH, "FlushAudioOutBuffers"},
        {STATE, "GetAudioOutState"},
        {CHANNELS, "GetAudioOutChannelCount"},
        {RATE, "GetAudioOutSampleRate"},
        {FORMAT, "GetAudioOutSampleFormat"},
        {BUFFER_COUNT, "GetAudioOutBufferCount"},
        {PLAYED, "GetAudioOutPlayedSampleCount"},
        {GET_VOLUME, "GetAudioOutVolume"},
        {SET_VOLUME, "SetAudioOutVolume"},
    };
    for (const auto &op : ops) {
        for (uint64_t address : {out_at(0), (uint64_t)0}) {
            ChildResult r = audio_child(TIMED, [&](Guest &g) {
                g.open(0);
                g.open(1);
                g.call(CLOSE, {out_at(0)});
                // The buffer is passed to all the operations for simplicity; those that take an
                // output alone have no use for the second argument.
                g.call(op.symbol, {address, g.buffer(0, data_at(0), 64)});
            });
            char fatal[128];
            // The address is formatted with the same %#llx as the log, which prints null as a
            // plain 0 without the prefix.
            snprintf(fatal, sizeof fatal, "FATAL: nn::audio::%s(%#llx): not an open AudioOut\n",
                     op.name, (unsigned long long)address);
            EXPECT_EQ(r.status, RT_FATAL_STATUS) << op.name;
            EXPECT_NE(r.err.find(fatal), std::string::npos) << r.err;
        }
    }
}

// The output is open in the append case, so the null buffer is the only thing wrong; the open case
// has a valid parameter record and just the AudioOut missing.
TEST(OvAudioOutThreads, NullBuffersAndOutputsEndTheProcess)
{
    const struct {
        const char *symbol;
        uint64_t out;
        const char *fatal;
    } cases[] = {
        {APPEND, out_at(0), "FATAL: nn::audio::AppendAudioOutBuffer: null buffer\n"},
        {OPEN_DEFAULT, 0, "FATAL: nn::audio::OpenDefaultAudioOut: null AudioOut\n"},
    };
    for (const auto &c : cases) {
        ChildResult r = audio_child(TIMED, [&](Guest &g) {
            g.open(0);
            g.call(c.symbol, {c.out, c.symbol == APPEND ? 0 : g.param(48000, 2)});
        });
        EXPECT_EQ(r.status, RT_FATAL_STATUS) << c.fatal;
        EXPECT_NE(r.err.find(c.fatal), std::string::npos) << r.err;
    }
}

// Flushing finishes the whole queue without playing it: 1024 + 0 + 100 frames are added to the
// played count, and the buffers wait to be taken back in append order. The 3-byte buffer holds no
// frame but is still queued and returned, since the game expects its record back.
TEST(OvAudioOutThreads, AppendDropsAPartialFrameAndFlushReleasesInOrder)
{
    for (Device device : {TIMED, DUMMY}) {
        ChildResult r = audio_child(device, [&](Guest &g) {
            g.open(0);
            // 4098 bytes are 1024 stereo frames and half a frame; 3 bytes are less than one.
            uint64_t a = g.buffer(0, data_at(0), 4098), b = g.buffer(1, data_at(4096), 3),
                     c = g.buffer(2, data_at(8192), 400);
            EXPECT_EQ(g.append(0, a), 1u);
            EXPECT_EQ(g.append(0, b), 1u);
            EXPECT_EQ(g.append(0, c), 1u);
            EXPECT_EQ(g.call(BUFFER_COUNT, {out_at(0)}), 3u);
            EXPECT_EQ(g.call(CONTAINS, {out_at(0), b}), 1u);
            EXPECT_EQ(g.call(CONTAINS, {out_at(0), buffer_at(9)}), 0u);
            EXPECT_EQ(g.released(0), 0u) << "a stopped output plays nothing";
            EXPECT_EQ(g.call(FLUSH, {out_at(0)}), 1u);
            EXPECT_EQ(g.call(STATE, {out_at(0)}), STOPPED) << "flush keeps the state";
            EXPECT_EQ(g.played(0), 1024u + 100u);
            EXPECT_EQ(g.released(0), a);
            EXPECT_EQ(g.released(0), b);
            EXPECT_EQ(g.released(0), c);
            EXPECT_EQ(g.released(0), 0u);
            // Once taken back, a buffer is no longer contained or counted, so the game may append
            // it again.
            EXPECT_EQ(g.call(CONTAINS, {out_at(0), b}), 0u);
            EXPECT_EQ(g.call(BUFFER_COUNT, {out_at(0)}), 0u);
        });
        EXPECT_EQ(r.status, 0) << (device == DUMMY ? "device " : "timed ") << r.out << r.err;
    }
}

// The queue holds 64 buffers. The refused one must leave no trace: the count stays at 64 and the
// output does not contain it. The records share one piece of sample memory, as only their own
// addresses matter here.
TEST(OvAudioOutThreads, TheSixtyFifthBufferIsRefused)
{
    ChildResult r = audio_child(TIMED, [](Guest &g) {
        g.open(0);
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(g.append(0, g.buffer(i, data_at(0), 64)), 1u) << i;
        EXPECT_EQ(g.append(0, g.buffer(64, data_at(0), 64)), 0u);
        EXPECT_EQ(g.call(BUFFER_COUNT, {out_at(0)}), 64u);
        EXPECT_EQ(g.call(CONTAINS, {out_at(0), buffer_at(64)}), 0u);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(OvAudioOutThreads, WithoutADeviceTheOutputRunsTimed)
{
    ChildResult r = audio_child(TIMED, [](Guest &g) {
        g.open(0);
        g.open(1, true, 6);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Searching backwards from position 0 makes this a test of how the log starts: SDL's error
    // comes before any line about an opened output.
    EXPECT_EQ(r.err.rfind("[host] audout: SDL audio: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(opened_line(0, 2, "without a device (timed)")), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(opened_line(1, 6, "without a device (timed)")), std::string::npos)
        << r.err;
}

// The played count is the time since the start times 48000, rounded down and limited to what was
// appended. 192000 bytes are 48000 stereo frames, one second. One nanosecond short of it gives
// 47999, and the buffer is held back until its last frame is done.
TEST(OvAudioOutThreads, TimedOutputPlaysAtTheDevicePace)
{
    ChildResult r = audio_child(TIMED, [](Guest &g) {
        const uint64_t t0 = 1000 * S;
        kern_test_clock(t0);
        g.open(0);
        // One second of stereo frames, then another.
        uint64_t a = g.buffer(0, 0, 192000), b = g.buffer(1, 0, 192000);
        g.append(0, a);
        g.append(0, b);
        // Five seconds pass while the output is stopped, and none of them may count: playing is
        // measured from the start call, not from the open or the append.
        kern_test_clock(t0 + 5 * S);
        EXPECT_EQ(g.played(0), 0u) << "nothing plays before the start";
        EXPECT_EQ(g.call(START, {out_at(0)}), 0u);
        EXPECT_EQ(g.call(STATE, {out_at(0)}), STARTED);
        const uint64_t start = t0 + 5 * S;
        kern_test_clock(start + S / 2);
        EXPECT_EQ(g.played(0), 24000u);
        kern_test_clock(start + S - 1);
        EXPECT_EQ(g.played(0), 47999u);
        EXPECT_EQ(g.released(0), 0u) << "not before a whole second";
        kern_test_clock(start + S);
        EXPECT_EQ(g.released(0), a);
        EXPECT_EQ(g.released(0), 0u);
        kern_test_clock(start + 100 * S);
        // After 100 seconds the count stays at the 96000 frames that were queued.
        EXPECT_EQ(g.played(0), 96000u) << "never more than appended";
        EXPECT_EQ(g.released(0), b);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Stopping banks the frames played so far and starting continues from there. A quarter second
// gives 12000 frames, the pause until 10 s adds none, and half a second more gives 36000.
TEST(OvAudioOutThreads, StopFreezesThePlayedCountAndStartContinues)
{
    ChildResult r = audio_child(TIMED, [](Guest &g) {
        const uint64_t t0 = 1000 * S;
        kern_test_clock(t0);
        g.open(0, false, 1);
        // In mono a frame is 2 bytes, so this is 96000 frames or two seconds, more than the case
        // plays.
        g.append(0, g.buffer(0, 0, 96000 * 2));
        g.call(START, {out_at(0)});
        // Starting a running output must be harmless, as must stopping a stopped one below.
        g.call(START, {out_at(0)});
        kern_test_clock(t0 + S / 4);
        g.call(STOP, {out_at(0)});
        EXPECT_EQ(g.call(STATE, {out_at(0)}), STOPPED);
        EXPECT_EQ(g.played(0), 12000u);
        kern_test_clock(t0 + 10 * S);
        g.call(STOP, {out_at(0)});
        EXPECT_EQ(g.played(0), 12000u) << "stopped";
        g.call(START, {out_at(0)});
        kern_test_clock(t0 + 10 * S + S / 2);
        EXPECT_EQ(g.played(0), 36000u);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A buffer here is 2^32 stereo frames, so both frame totals and products of time and rate outgrow
// small types. Five days are 20736000000 frames, which is 4.8 buffers: four come back and the
// fifth is still playing.
TEST(OvAudioOutThreads, TimedClockHoldsForDaysOfPlaying)
{
    ChildResult r = audio_child(TIMED, [](Guest &g) {
        const uint64_t t0 = 1000 * S;
        kern_test_clock(t0);
        g.open(0);
        // 64 buffers of 2^34 bytes: more than 16 days of stereo frames. A timed output never
        // reads the samples.
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(g.append(0, g.buffer(i, 0, 1ull << 34)), 1u);
        g.call(START, {out_at(0)});
        // Five days: 432000 s, whose nanoseconds times 48000 are more than 64 bits hold.
        kern_test_clock(t0 + 432000 * S);
        EXPECT_EQ(g.played(0), 432000ull * 48000);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(g.released(0), buffer_at(i)) << i;
        EXPECT_EQ(g.released(0), 0u);
        // One and a half seconds more must add exactly 72000 frames, which shows that the count
        // keeps its precision and has not merely landed near the right total.
        kern_test_clock(t0 + 432000 * S + 3 * S / 2);
        EXPECT_EQ(g.played(0), 432000ull * 48000 + 72000);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Plays three buffers of a tenth of a second each on output 0 with its event, taking each
// back after a wait on the event as a game does; returns when each came back, in nanoseconds
// after the start.
static std::vector<uint64_t> play_three_tenths(Guest &g)
{
    // A tenth of a second is 4800 frames of 4 bytes in stereo.
    const uint64_t tenth = 4800 * 4;
    std::vector<uint64_t> bufs, back;
    for (int i = 0; i < 3; i++) {
        bufs.push_back(g.buffer(i, data_at(tenth * i), tenth));
        EXPECT_EQ(g.append(0, bufs.back()), 1u);
    }
    // The output may have a played count already, as after the flushed buffer in the device case,
    // so the limit is relative to it.
    uint64_t before = g.played(0), all = before + 3 * 4800;
    // The time is taken before the start call, so the measured delays can be too long but not too
    // short, and the callers' lower bounds hold on a slow machine.
    uint64_t start = plat_now_ns();
    g.call(START, {out_at(0)});
    uint64_t deadline = start + 20 * S;
    while (back.size() < 3 && plat_now_ns() < deadline) {
        if (!kern_wait_system_event(event_at(0), 5 * S))
            continue;
        // One signal can stand for several finished buffers, so the queue is emptied after every
        // wait; taking one buffer per signal could leave the others waiting. A signal with nothing
        // to take is also allowed.
        for (uint64_t buf; (buf = g.released(0));) {
            EXPECT_EQ(buf, bufs[back.size()]) << "in append order";
            back.push_back(plat_now_ns() - start);
            EXPECT_LE(g.played(0), all);
        }
    }
    EXPECT_EQ(back.size(), 3u) << "every buffer came back after an event";
    EXPECT_EQ(g.played(0), all);
    return back;
}

// Buffer i may come back no earlier than its own end, (i + 1) tenths of a second after the start.
// There is no tight upper bound; play_three_tenths merely gives up after 20 seconds.
TEST(OvAudioOutThreads, TimedOutputSignalsItsEventAsADeviceWould)
{
    ChildResult r = audio_child(TIMED, [](Guest &g) {
        g.open(0, true);
        std::vector<uint64_t> back = play_three_tenths(g);
        for (size_t i = 0; i < back.size(); i++)
            EXPECT_GE(back[i], (i + 1) * S / 10) << "buffer " << i << " came back too early";
        g.call(CLOSE, {out_at(0)});
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A buffer counts as played when the device has taken its samples, so a paused device must release
// nothing and leave the event unsignalled.
TEST(OvAudioOutThreads, DeviceOutputReleasesWhatTheStreamConsumed)
{
    ChildResult r = audio_child(DUMMY, [](Guest &g) {
        g.open(0, true);
        // A paused device pulls nothing.
        g.append(0, g.buffer(9, data_at(0), 4800 * 4));
        // The wait is longer than the tenth of a second that the buffer lasts, so an output that
        // played while stopped would have finished it.
        usleep(150000);
        EXPECT_EQ(g.released(0), 0u);
        EXPECT_EQ(kern_wait_system_event(event_at(0), 0), 0);
        g.call(FLUSH, {out_at(0)});
        EXPECT_EQ(g.released(0), buffer_at(9));

        std::vector<uint64_t> back = play_three_tenths(g);
        // The device plays in real time and asks for at most a few hundredths ahead.
        ASSERT_EQ(back.size(), 3u);
        // The limit is a sixth of a second instead of three tenths because the device takes
        // samples somewhat ahead of playing them.
        EXPECT_GE(back[2], S / 6) << "three tenths of a second cannot have played yet";
        g.call(CLOSE, {out_at(0)});
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Closing has to end the signalling before it returns, or a late signal from the output's thread
// could reach an event that the game has already reused. Ten rounds give that race more chances to
// show.
TEST(OvAudioOutThreads, AClosedOutputsEventIsNeverSignalled)
{
    for (Device device : {TIMED, DUMMY}) {
        ChildResult r = audio_child(device, [&](Guest &g) {
            for (int round = 0; round < 10; round++) {
                g.open(0, true);
                // 256 bytes are 64 stereo frames, little more than a millisecond. The buffer is
                // deliberately never taken back, so the output still has a reason to signal when
                // it is closed.
                g.append(0, g.buffer(0, data_at(0), 256));
                g.call(START, {out_at(0)});
                // The buffer is played long before this; the event is signalled again and
                // again while it waits to be taken back.
                EXPECT_EQ(kern_wait_system_event(event_at(0), 10 * S), 1) << round;
                usleep(20000);
                g.call(CLOSE, {out_at(0)});
                // The event may hold a signal from before the close, so it is cleared first;
                // anything seen after the next wait must then have come from the closed output.
                kern_clear_system_event(event_at(0));
                usleep(40000);
                EXPECT_EQ(kern_wait_system_event(event_at(0), 0), 0) << round;
            }
        });
        EXPECT_EQ(r.status, 0) << (device == DUMMY ? "device " : "timed ") << r.out << r.err;
    }
}

// Opening the same address again replaces the output completely: channels, state, volume, played
// count, queue and event. The first life is given a changed volume and two buffers, of which at
// least one is finished, so that leftovers of any of these would be noticed.
TEST(OvAudioOutThreads, ReopeningAnOpenOutputStartsItAfresh)
{
    for (Device device : {TIMED, DUMMY}) {
        ChildResult r = audio_child(device, [&](Guest &g) {
            g.open(0, true);
            g.set_volume(0, 0.25f);
            g.append(0, g.buffer(0, data_at(0), 256));
            g.append(0, g.buffer(1, data_at(256), 256));
            g.call(START, {out_at(0)});
            EXPECT_EQ(kern_wait_system_event(event_at(0), 10 * S), 1);

            uint64_t p = g.param(48000, 1);
            EXPECT_EQ(g.call(OPEN_DEFAULT_EVENT, {out_at(0), event_at(1), p}), 0u);
            // Clearing after the reopening, not before, matters: the old output could signal this
            // event right up to the moment it was replaced.
            kern_clear_system_event(event_at(0));
            EXPECT_EQ(g.call(STATE, {out_at(0)}), STOPPED);
            EXPECT_EQ(g.call(CHANNELS, {out_at(0)}), 1u);
            EXPECT_EQ(g.call(BUFFER_COUNT, {out_at(0)}), 0u);
            EXPECT_EQ(g.played(0), 0u);
            EXPECT_EQ(g.volume(0), 1.0f);
            EXPECT_EQ(g.released(0), 0u) << "the queued buffers are gone";

            // The reopened output plays on with its new event; the old one stays quiet.
            g.append(0, g.buffer(2, data_at(512), 256));
            g.call(START, {out_at(0)});
            EXPECT_EQ(kern_wait_system_event(event_at(1), 10 * S), 1);
            EXPECT_EQ(g.released(0), buffer_at(2));
            EXPECT_EQ(kern_wait_system_event(event_at(0), 0), 0);
        });
        EXPECT_EQ(r.status, 0) << (device == DUMMY ? "device " : "timed ") << r.out << r.err;
    }
}

// SDL's disk driver writes the played samples to a file, which the parent reads after the child
// has ended. This does not use audio_child, since that would select another driver.
TEST(OvAudioOutThreads, VolumeIsKeptAndLaterBuffersPlayAtFullGain)
{
    TempDir dir;
    std::string played = dir / "played.raw";
    const int frames = 4800;
    ChildResult r = run_in_child([&] {
        setenv("SDL_AUDIO_DRIVER", "disk", 1);
        setenv("SDL_AUDIO_DISK_OUTPUT_FILE", played.c_str(), 1);
        Guest g;
        g.open(0);
        g.set_volume(0, 0.5f);
        EXPECT_EQ(g.volume(0), 0.5f);
        // A tenth of a second at 16000, then one at 12000, in both channels.
        int16_t *a = (int16_t *)g.arena.host(data_at(0));
        int16_t *b = (int16_t *)g.arena.host(data_at(frames * 4));
        for (int i = 0; i < frames * 2; i++) {
            // 12000 at the old half gain would be 6000, which matches neither expected level, so a
            // second buffer played at the wrong volume ends up in the other count.
            a[i] = 16000;
            b[i] = 12000;
        }
        g.call(START, {out_at(0)});
        const uint64_t bufs[2] = {g.buffer(0, data_at(0), frames * 4),
                                  g.buffer(1, data_at(frames * 4), frames * 4)};
        // The second buffer and its volume wait until the first has come back, so a change of gain
        // cannot fall in the middle of a buffer.
        for (int i = 0; i < 2; i++) {
            if (i == 1) {
                g.set_volume(0, 1.0f);
                EXPECT_EQ(g.volume(0), 1.0f);
            }
            g.append(0, bufs[i]);
            uint64_t deadline = plat_now_ns() + 20 * S;
            while (g.released(0) != bufs[i] && plat_now_ns() < deadline)
                usleep(2000);
        }
        g.call(CLOSE, {out_at(0)});
        exit_with_test_result();
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string raw = read_text(played);
    const int16_t *s = (const int16_t *)raw.data();
    size_t n = raw.size() / 2, half = 0, full = 0, other = 0;
    for (size_t i = 0; i < n; i++) {
        // Halving may round either way, so 8000 is allowed to be off by one; full gain must be
        // exact. Zeros are the silence around the buffers and are not counted, because its length
        // depends on timing.
        if (abs(s[i] - 8000) <= 1)
            half++;
        else if (s[i] == 12000)
            full++;
        else if (s[i] != 0)
            other++;
    }
    EXPECT_EQ(half, (size_t)frames * 2) << "the first buffer at half gain";
    EXPECT_EQ(full, (size_t)frames * 2) << "the second at full gain";
    EXPECT_EQ(other, 0u);
}

// Both name queries fill a 256-byte field: the 13 characters of the name, then zeros to the end.
// The buffer is filled with x beforehand so that an unwritten byte shows, and byte 256 guards
// against writing too far. A null destination is accepted and also gives 0.
TEST(OvAudioOutThreads, DeviceQueries)
{
    ChildResult r = audio_child(TIMED, [](Guest &g) {
        for (const char *symbol : {DEVICE_NAME, OUTPUT_DEVICE_NAME}) {
            char *name = (char *)g.arena.host(GUEST_ARENA + NAME);
            memset(name, 'x', 256);
            name[256] = 'y';
            EXPECT_EQ(g.call(symbol, {GUEST_ARENA + NAME}), 0u);
            EXPECT_STREQ(name, "AudioTvOutput");
            for (int i = (int)strlen("AudioTvOutput"); i < 256; i++)
                ASSERT_EQ(name[i], 0) << i;
            EXPECT_EQ(name[256], 'y') << "256 bytes only";
            EXPECT_EQ(g.call(symbol, {0}), 0u);
        }
        EXPECT_EQ(g.call(DEVICE_CHANNELS), 2u);
        EXPECT_EQ(g.call(DEVICE_NOTIFICATION, {event_at(7)}), 0u);
        // The notification event is set up but the output device does not change during the test,
        // so a wait of 50 ms has to time out.
        EXPECT_EQ(kern_wait_system_event(event_at(7), S / 20), 0) << "never signalled";
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("not bound"), std::string::npos) << r.err;
}
