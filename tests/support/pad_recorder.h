// A host pad for tests that records what the pad polling sends it and answers from what the test
// set: the connected state, held buttons and sticks, face-button labels and one motion reading.
// Each motor command is kept with the kernel clock's time, so rate limits can be checked on a
// fake clock.
//
// The polling keeps the device of its first use, so a case installs the recorder in a child
// process before anything polls.
#pragma once

#include <stdint.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "core/input_poll.h"
#include "core/kern.h"

struct PadRumble {
    uint16_t low, high;
    uint32_t ms;
    uint64_t at; // kern_now_ns when it was sent

    bool operator==(const PadRumble &o) const
    {
        return low == o.low && high == o.high && ms == o.ms && at == o.at;
    }
};

struct PadRecorder {
    std::mutex lock;
    bool connected = true;
    InputPadState state = {};
    int labels[PAD_COUNT] = {};
    bool has_motion = false;
    float acc[3] = {}, gyro[3] = {};
    std::vector<PadRumble> rumbles;
    std::vector<int> motion_switches; // the argument of each motion_enable call

    static PadRecorder &get()
    {
        static PadRecorder recorder;
        return recorder;
    }

    // Installs the recorder with Xbox labels (A on the south button).
    static PadRecorder &install()
    {
        PadRecorder &r = get();
        r.label_layout(PAD_LAYOUT_XBOX);
        input_pad_use(&device);
        return r;
    }

    void label_layout(int layout)
    {
        std::lock_guard<std::mutex> hold(lock);
        memset(labels, 0, sizeof labels);
        bool nintendo = layout == PAD_LAYOUT_NINTENDO;
        labels[PAD_SOUTH] = nintendo ? PAD_LABEL_B : PAD_LABEL_A;
        labels[PAD_EAST] = nintendo ? PAD_LABEL_A : PAD_LABEL_B;
        labels[PAD_WEST] = nintendo ? PAD_LABEL_Y : PAD_LABEL_X;
        labels[PAD_NORTH] = nintendo ? PAD_LABEL_X : PAD_LABEL_Y;
    }

    // The commands so far, taken.
    std::vector<PadRumble> take()
    {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<PadRumble> out;
        out.swap(rumbles);
        return out;
    }

    static int read(InputPadState *out)
    {
        PadRecorder &r = get();
        std::lock_guard<std::mutex> hold(r.lock);
        if (r.connected)
            *out = r.state;
        return r.connected;
    }

    static int label(int pad)
    {
        PadRecorder &r = get();
        std::lock_guard<std::mutex> hold(r.lock);
        return r.connected && pad > 0 && pad < PAD_COUNT ? r.labels[pad] : PAD_LABEL_UNKNOWN;
    }

    static int rumble(uint16_t low, uint16_t high, uint32_t ms)
    {
        PadRecorder &r = get();
        std::lock_guard<std::mutex> hold(r.lock);
        r.rumbles.push_back({low, high, ms, kern_now_ns()});
        return r.connected;
    }

    static void motion_enable(int on)
    {
        PadRecorder &r = get();
        std::lock_guard<std::mutex> hold(r.lock);
        r.motion_switches.push_back(on);
    }

    static int motion(float a[3], float g[3])
    {
        PadRecorder &r = get();
        std::lock_guard<std::mutex> hold(r.lock);
        if (!r.connected || !r.has_motion)
            return 0;
        memcpy(a, r.acc, sizeof r.acc);
        memcpy(g, r.gyro, sizeof r.gyro);
        return 1;
    }

    static constexpr InputPadDevice device = {
        .read = read,
        .label = label,
        .rumble = rumble,
        .motion_enable = motion_enable,
        .motion = motion,
    };
};
