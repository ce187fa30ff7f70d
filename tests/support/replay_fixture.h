// The project's own fixture capture: a clip of three presents recorded from a test stream on
// the back end the process chose (the null one or Vulkan), into root/clip-2 (and its shots into
// root/shots). The replay tests and the capture fuzz tool (bench/replay_fuzz) play it.
#pragma once

#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/gfx.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/replay.h"
#include "tests/support/capture_backend.h"
#include "tests/support/op_stream.h"
#include "tests/support/tex_desc.h"
#include "tests/support/vk_memory.h"
#include "tests/support/vk_texture.h"

enum : uint64_t { FIXTURE_HEAP = 1 << 20, TEX_OFF = 64 << 10, TEX2_OFF = 128 << 10, SIDE = 16 };

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Clears the texture to an opaque colour on the GPU.
inline OpStream &clear_all(OpStream &s, const tex_t *pin, float r, float g, float b)
{
    p_clear_tex c = {};
    c.tex = pin;
    c.r = {0, 0, 0, SIDE, SIDE, 1};
    c.mask = 0xF;
    c.c.f[0] = r, c.c.f[1] = g, c.c.f[2] = b, c.c.f[3] = 1;
    return s.add(OP_BEGIN).add(OP_CLEAR_TEX, c).add(OP_END);
}

// A clip of three presents from present 2 on. Before it, a texture in guest memory that the GPU
// clears to blue, so that the capture starts with an image guest memory does not hold, and a
// second texture the CPU fills with 0x5C. In the clip: the blue texture; then rows the CPU
// rewrites under a green clear, through a block reached by a jump; then the second texture,
// which the CPU has filled with 0x33 since.
inline void record_clip(const std::string &root)
{
    const GfxBackend *b =
        backend_capturing_to(root, {{"ZYQ_RECORD_FROM", "2"},
                                    {"ZYQ_RECORD_FRAMES", "3"},
                                    {"ZYQ_RECORD_SHOTS", (root + "/shots").c_str()}});
    uint64_t h = guest_heap(FIXTURE_HEAP);
    memset(guest(h), 0, FIXTURE_HEAP);
    static pool_t pool = pool_at(h, FIXTURE_HEAP, NVN_POOL_CPU_UNCACHED);
    ASSERT_EQ(b->pool_init(&pool), 1);
    static tex_t t = tex_at(h + TEX_OFF, tex_desc(NVN_FORMAT_RGBA8, SIDE, SIDE), &pool);
    static tex_t u = tex_at(h + TEX2_OFF, tex_desc(NVN_FORMAT_RGBA8, SIDE, SIDE), &pool);
    t.off = TEX_OFF;
    u.off = TEX2_OFF;
    for (uint32_t i = 0; i < SIDE * SIDE * 4; i++)
        guest(h + TEX_OFF)[i] = (uint8_t)(i * 7);
    memset(guest(h + TEX2_OFF), 0x5C, SIDE * SIDE * 4); // alike in every layout
    b->texture_register(3, &t, nullptr);
    b->texture_register(4, &u, nullptr);
    const tex_t *pin = tex_pin(&t);
    static OpStream blue, green, root_s;
    clear_all(blue, pin, 0, 0, 1);
    clear_all(green, pin, 0, 1, 0);
    uint64_t handle = blue.handle();
    b->submit(&handle, 1);
    b->finish();
    b->present(&t, nullptr, 1);

    b->present(&t, nullptr, 2); // what the capture's preamble holds

    memset(guest(h + TEX_OFF), 0x80, SIDE * 4 * 2); // two rows
    b->guest_written(h + TEX_OFF, SIDE * 4 * 2);
    root_s.add(OP_BEGIN).add(OP_JUMP, p_jump{green.handle()});
    handle = root_s.handle();
    b->submit(&handle, 1);
    b->finish();
    b->present(&t, nullptr, 3);

    memset(guest(h + TEX2_OFF), 0x33, SIDE * SIDE * 4);
    b->guest_written(h + TEX2_OFF, SIDE * SIDE * 4);
    b->present(&u, nullptr, 4);
}
