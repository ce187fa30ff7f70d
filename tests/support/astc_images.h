// Generated RGBA8 images for the ASTC decoder tests and benchmarks. Areas of 16 x 16 texels ask an
// encoder for different block kinds: smooth colour gradients, gradients under a separate alpha
// gradient (two weight planes), hard edges between two or three colours and four colours in
// small squares (partitions), grey and grey with alpha (the luminance modes), and noise; blocks
// straddling two areas mix them.
#pragma once

#include <stdint.h>

#include <vector>

// The test data generator of the ASTC tests: xorshift64.
struct AstcRandom {
    uint64_t x;
    explicit AstcRandom(uint64_t seed) : x(seed ? seed : 0x2545F4914F6CDD1Dull) {}
    uint64_t next()
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
    uint8_t byte() { return (uint8_t)(next() >> 24); }
};

inline std::vector<uint8_t> astc_test_image(unsigned width, unsigned height, uint64_t seed)
{
    enum { AREA = 16, KINDS = 8 };
    std::vector<uint8_t> rgba((size_t)width * height * 4);
    unsigned ax = (width + AREA - 1) / AREA, ay = (height + AREA - 1) / AREA;
    AstcRandom rng(seed);
    for (unsigned j = 0; j < ay; j++)
        for (unsigned i = 0; i < ax; i++) {
            unsigned kind = (unsigned)(rng.next() % KINDS);
            uint8_t c[4][4];
            for (auto &colour : c)
                for (uint8_t &channel : colour)
                    channel = rng.byte();
            int slope = (int)(rng.next() % 5) - 2;
            for (unsigned y = 0; y < AREA && j * AREA + y < height; y++)
                for (unsigned x = 0; x < AREA && i * AREA + x < width; x++) {
                    uint8_t *p = &rgba[(((size_t)j * AREA + y) * width + i * AREA + x) * 4];
                    unsigned ramp = (x + y) * 255 / (2 * AREA - 2), across = y * 255 / (AREA - 1);
                    bool edge = (int)y > slope * ((int)x - AREA / 2) + AREA / 2;
                    unsigned sector = x < AREA / 3 ? 0 : (y < AREA / 2 ? 1 : 2);
                    unsigned square = (x / 3 + y / 3 * 2) % 4;
                    for (int k = 0; k < 4; k++) {
                        unsigned mix = (c[0][k] * (255 - ramp) + c[1][k] * ramp) / 255;
                        switch (kind) {
                        case 0: // colour gradient, opaque
                            p[k] = (uint8_t)(k == 3 ? 255 : mix);
                            break;
                        case 1: // colour gradient under an alpha gradient across it
                            p[k] = (uint8_t)(k == 3 ? across : mix);
                            break;
                        case 2: // two colours either side of an edge
                            p[k] = c[edge][k];
                            break;
                        case 3: // three colours
                            p[k] = c[sector][k];
                            break;
                        case 4: // four colours
                            p[k] = c[square][k];
                            break;
                        case 5: // grey
                            p[k] = (uint8_t)(k == 3 ? 255
                                                    : (c[0][0] * (255 - ramp) + 40 * ramp) / 255);
                            break;
                        case 6: // grey with alpha
                            p[k] = (uint8_t)(k == 3 ? across : ramp);
                            break;
                        default: // noise
                            p[k] = rng.byte();
                        }
                    }
                }
        }
    return rgba;
}
