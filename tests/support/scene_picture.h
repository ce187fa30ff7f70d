// The picture the stand-in game's scene presents, computed from the scene table alone
// (core/standin_scene.h), and the comparison of a presented picture with it.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/standin_scene.h"
#include "tests/support/png_pixels.h"

// The picture the scene presents, one little-endian RGBA word per pixel, computed from the
// table, and which pixels are blended (exact only within 1 in each channel).
struct Picture {
    std::vector<uint32_t> px = std::vector<uint32_t>(SCENE_WIDTH * SCENE_HEIGHT);
    std::vector<uint8_t> blended = std::vector<uint8_t>(SCENE_WIDTH * SCENE_HEIGHT);
};

inline uint32_t rgba(int r, int g, int b, int a)
{
    return (uint32_t)r | (uint32_t)g << 8 | (uint32_t)b << 16 | (uint32_t)a << 24;
}

inline uint8_t channel(uint32_t px, int c)
{
    return (uint8_t)(px >> 8 * c);
}

inline uint32_t blend(const uint8_t *src, uint32_t dst)
{
    float a = src[3] / 255.0f;
    int out[4];
    for (int c = 0; c < 4; c++)
        out[c] = (int)(src[c] * a + channel(dst, c) * (1 - a) + 0.5f);
    return rgba(out[0], out[1], out[2], out[3]);
}

// What rectangle r puts at picture pixel (x, y), over what the pixel holds.
inline uint32_t fill(const SceneRect &r, int x, int y, uint32_t under)
{
    int u = x - r.x0, v = y - r.y0;
    switch (r.fill) {
    case SCENE_OPAQUE:
        return rgba(r.rgba[0], r.rgba[1], r.rgba[2], r.rgba[3]);
    case SCENE_BLENDED:
        return blend(r.rgba, under);
    case SCENE_CHECKER: {
        int tu = u * SCENE_CHECKER_TEXELS / (r.x1 - r.x0 + 1);
        int tv = v * SCENE_CHECKER_TEXELS / (r.y1 - r.y0 + 1);
        return (tu + tv) % 2 ? rgba(0, 0, 0, 255) : rgba(255, 255, 255, 255);
    }
    case SCENE_FILLED:
        return rgba(SCENE_FILLED_STEP * u, SCENE_FILLED_STEP * v, 0, 255);
    }
    return under;
}

inline Picture scene_picture()
{
    Picture p;
    std::vector<float> depth(p.px.size(), 1.0f);
    p.px.assign(p.px.size(), rgba(scene_clear[0], scene_clear[1], scene_clear[2], scene_clear[3]));
    for (const SceneRect &r : scene_rects)
        for (int y = r.y0; y <= r.y1; y++)
            for (int x = r.x0; x <= r.x1; x++) {
                size_t i = (size_t)y * SCENE_WIDTH + x;
                if (r.depth_test && !(r.depth < depth[i]))
                    continue;
                if (r.depth_test)
                    depth[i] = r.depth;
                p.px[i] = fill(r, x, y, p.px[i]);
                p.blended[i] = r.fill == SCENE_BLENDED;
            }
    return p;
}

// Whether pixel i holds what the picture has there in red, green and blue (blended pixels
// within 1).
inline bool scene_pixel_is(const Picture &want, size_t i, uint32_t got)
{
    int slack = want.blended[i] ? 1 : 0;
    for (int c = 0; c < 3; c++)
        if (abs(channel(got, c) - channel(want.px[i], c)) > slack)
            return false;
    return true;
}

// "" when the PNG file holds the picture in red, green and blue (blended pixels within 1), else
// what differs: the count and the first pixel.
inline std::string differences(const std::string &path, const Picture &want)
{
    uint32_t w = 0, h = 0;
    std::vector<uint32_t> got = png_pixels(path, &w, &h);
    if (w != SCENE_WIDTH || h != SCENE_HEIGHT)
        return path + ": " + std::to_string(w) + "x" + std::to_string(h) + " instead of the scene";
    size_t wrong = 0, first = 0;
    for (size_t i = 0; i < got.size(); i++)
        if (!scene_pixel_is(want, i, got[i]))
            first = wrong++ ? first : i;
    if (!wrong)
        return "";
    char line[200];
    snprintf(line, sizeof line, "%zu pixels differ, the first at (%zu, %zu): %08x, not %08x", wrong,
             first % SCENE_WIDTH, first / SCENE_WIDTH, got[first], want.px[first]);
    return path + ": " + line;
}
