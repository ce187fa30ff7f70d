// The scene the replay's draw tests draw into a 16 x 16 RGBA8 target, and the pictures they
// expect of it. Everything is said as the picture is seen: origin at the top left, x to the
// right, y down, in pixels. The vertices reach the GPU in NVN's clip space, whose y points up;
// the expected pictures are filled from rectangles and triangles written down beside them, by
// pixel centres, so a picture drawn upside down, mirrored or shifted differs from its expectation.
// No shape is symmetric top to bottom.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace draw_scene
{

const uint32_t SIZE = 16;
const uint32_t MAGENTA = 0xFFFF00FF, BLACK = 0xFF000000; // RGBA8 read as a little-endian word

// A point of the picture, in pixels (pixel (x, y) has its centre at x + 0.5, y + 0.5).
struct Point {
    float x, y;
};

// Vertices 0-3 are the quad over the top left (x 0-7, y 0-9), 4-7 the quad over the bottom right
// (x 8-15, y 4-15), 8-11 the quad over the whole target; each in the order NVN's quads take.
const Point Corners[12] = {{0, 10}, {8, 10}, {8, 0},  {0, 0},   {8, 16}, {16, 16},
                           {16, 4}, {8, 4},  {0, 16}, {16, 16}, {16, 0}, {0, 0}};
const uint32_t VERTEX_BYTES = sizeof Corners / sizeof Corners[0] * 12;

// Index lists: the top left quad as triangles of one-byte indices, the bottom right one as
// triangles of two-byte indices, and as a quad.
const uint8_t TopLeft8[6] = {0, 1, 2, 0, 2, 3};
const uint16_t BottomRight16[6] = {4, 5, 6, 4, 6, 7};
const uint16_t BottomRightQuad16[4] = {4, 5, 6, 7};

// Writes the corners as three floats each (x, y, z) in clip space, where the picture's top is
// y = 1.
inline void put_vertices(void *at)
{
    float v[12][3];
    for (int i = 0; i < 12; i++) {
        v[i][0] = 2 * Corners[i].x / SIZE - 1;
        v[i][1] = 1 - 2 * Corners[i].y / SIZE;
        v[i][2] = 0;
    }
    memcpy(at, v, sizeof v);
}

// The pixels x0-x1, y0-y1, both inclusive.
struct Rect {
    uint32_t x0, y0, x1, y1;
};
const Rect TopLeft = {0, 0, 7, 9}, BottomRight = {8, 4, 15, 15};

// The first triangle of the bottom right quad (vertices 4, 5 and 6): its corners at the bottom
// left, bottom right and top right of the quad. No pixel centre lies on its slanted edge.
const Point BottomRightTriangle[3] = {{8, 16}, {16, 16}, {16, 4}};

// An expected picture: black, then shapes filled in order.
struct Picture {
    std::vector<uint32_t> px = std::vector<uint32_t>(SIZE * SIZE, BLACK);

    Picture &rect(const Rect &r, uint32_t colour = MAGENTA)
    {
        for (uint32_t y = r.y0; y <= r.y1; y++)
            for (uint32_t x = r.x0; x <= r.x1; x++)
                px[y * SIZE + x] = colour;
        return *this;
    }
    // The pixels whose centre lies inside the triangle.
    Picture &triangle(const Point t[3], uint32_t colour = MAGENTA)
    {
        for (uint32_t y = 0; y < SIZE; y++)
            for (uint32_t x = 0; x < SIZE; x++)
                if (inside(t, {x + 0.5f, y + 0.5f}))
                    px[y * SIZE + x] = colour;
        return *this;
    }

  private:
    static float side(Point a, Point b, Point p)
    {
        return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
    }
    static bool inside(const Point t[3], Point p)
    {
        const float s0 = side(t[0], t[1], p), s1 = side(t[1], t[2], p), s2 = side(t[2], t[0], p);
        return (s0 > 0 && s1 > 0 && s2 > 0) || (s0 < 0 && s1 < 0 && s2 < 0);
    }
};

// A picture as rows of characters: 'M' magenta, '.' black, '?' anything else.
inline std::string shown(const std::vector<uint32_t> &px)
{
    std::string out;
    for (size_t i = 0; i < px.size(); i++) {
        out += px[i] == MAGENTA ? 'M' : px[i] == BLACK ? '.' : '?';
        if (i % SIZE == SIZE - 1)
            out += '\n';
    }
    return out;
}

// The read-back pixels equal the expected picture, every one of them.
inline testing::AssertionResult same_picture(const std::vector<uint32_t> &got, const Picture &want)
{
    if (got.size() != want.px.size())
        return testing::AssertionFailure()
               << got.size() << " pixels read back, " << want.px.size() << " expected";
    size_t wrong = 0;
    for (size_t i = 0; i < got.size(); i++)
        wrong += got[i] != want.px[i];
    if (!wrong)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << wrong << " pixels differ; got\n"
                                       << shown(got) << "expected\n"
                                       << shown(want.px);
}

} // namespace draw_scene
