// The scene the stand-in game draws every frame, as a table: the stand-in draws from it, and the
// tests compute the picture it must present from it. Coordinates are those of the picture as it
// is seen: origin at the top left, x to the right, y down; a rectangle covers x0 to x1 and y0 to
// y1, both inclusive.
#pragma once

#include <stdint.h>

enum { SCENE_WIDTH = 1280, SCENE_HEIGHT = 720 };

// How a rectangle is filled.
typedef enum SceneFill {
    SCENE_OPAQUE,  // its colour
    SCENE_BLENDED, // its colour blended over the picture by source alpha / one minus source alpha
    SCENE_CHECKER, // the checkerboard texture, sampled nearest
    SCENE_FILLED,  // the texture the compute dispatch fills, one texel per pixel
} SceneFill;

typedef struct SceneRect {
    SceneFill fill;
    int x0, y0, x1, y1;
    uint8_t rgba[4]; // of SCENE_OPAQUE and SCENE_BLENDED
    float depth;     // the depth it is drawn at
    int depth_test;  // 1: drawn where its depth is less than the depth target's, which it writes
} SceneRect;

// The clear of the colour target; the depth target is cleared to 1.0.
static const uint8_t scene_clear[4] = {64, 128, 192, 255};

// The checkerboard: SCENE_CHECKER_TEXELS across and down, texel (0, 0) white, its neighbours
// black.
enum { SCENE_CHECKER_TEXELS = 8 };

// The texture the compute dispatch fills: SCENE_FILLED_SIZE texels across and down, texel (x, y)
// = (SCENE_FILLED_STEP x, SCENE_FILLED_STEP y, 0, 255).
enum { SCENE_FILLED_SIZE = 64, SCENE_FILLED_STEP = 4 };

// In drawing order.
static const SceneRect scene_rects[] = {
    {SCENE_OPAQUE, 0, 0, 639, 359, {255, 0, 0, 255}, 0.0f, 0},
    {SCENE_BLENDED, 640, 0, 1279, 359, {0, 255, 0, 128}, 0.0f, 0},
    {SCENE_CHECKER, 0, 360, 639, 719, {0, 0, 0, 0}, 0.0f, 0},
    {SCENE_OPAQUE, 640, 360, 1279, 719, {0, 0, 255, 255}, 0.5f, 1},
    {SCENE_OPAQUE, 800, 450, 1119, 629, {255, 255, 0, 255}, 0.25f, 1},
    {SCENE_OPAQUE, 800, 450, 1119, 629, {255, 0, 255, 255}, 0.75f, 1},
    {SCENE_FILLED, 1216, 656, 1279, 719, {0, 0, 0, 0}, 0.0f, 0},
};

enum { SCENE_RECTS = sizeof scene_rects / sizeof scene_rects[0] };
