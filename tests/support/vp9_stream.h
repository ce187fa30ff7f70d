// VP9 frames made by libvpx's encoder, for the movie decoder's tests: a picture that moves from
// frame to frame, so that every frame carries data.
#pragma once

#include <stdint.h>

#include <vector>

struct Vp9Stream {
    int w, h;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int64_t> pts; // µs, at 30 frames per second from 0
};

// count frames of w x h (even sizes); the test fails when libvpx does.
Vp9Stream vp9_stream(int w, int h, int count);
