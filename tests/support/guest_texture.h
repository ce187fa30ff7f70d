// Textures over guest memory for the texture registry's tests: a CPU-visible pool on the guest
// heap, texture records over it as the NVN front end fills them, the whole-level box of a level
// and layer, patterns, and the storage bytes a level should hold.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "runtime/nvn.h"
#include "runtime/nvn_obj.h"
#include "runtime/tex.h"
#include "tests/support/tex_desc.h"
#include "tests/support/vk_memory.h"

// A CPU-visible pool of size bytes over the start of the guest heap; the record outlives the case.
inline pool_t *guest_pool(uint64_t size, uint32_t flags = NVN_POOL_CPU_UNCACHED)
{
    uint64_t h = guest_heap(size);
    pool_t *p = new pool_t(pool_at(h, size, flags));
    EXPECT_EQ(vk_pool_init(p), 1);
    return p;
}

// The record of a texture of description d at offset off of the pool.
inline tex_t guest_tex(const pool_t *pool, uint64_t off, const nvn_texdesc &d)
{
    static uint64_t serial;
    tex_t t = {};
    t.magic = NVN_TAG_TEXTURE;
    t.d = d;
    nvn_tex_layout(&t.d, &t.L);
    t.mem = pool->mem + off;
    t.pool = (uint64_t)(uintptr_t)pool;
    t.off = (int64_t)off;
    t.serial = ++serial;
    return t;
}

inline uint64_t storage_bytes(const tex_t &t)
{
    nvn_texlayout L;
    nvn_tex_layout(&t.d, &L);
    return L.size;
}

// The whole of level `level`, layer `layer`: the view that selects it and its box.
struct LevelBox {
    view_t v;
    NVNcopyRegion r;
    size_t row, bytes; // tight rows of whole blocks; bytes of the box
};

inline uint32_t level_of(uint32_t s, uint32_t level)
{
    uint32_t v = (s ? s : 1) >> level;
    return v ? v : 1;
}

inline LevelBox level_box(const tex_t &t, uint32_t level, uint32_t layer = 0)
{
    LevelBox b = {};
    b.v.set_levels = b.v.set_layers = 1;
    b.v.base_level = (uint8_t)level;
    b.v.nlevels = 1;
    b.v.min_layer = (uint16_t)layer;
    b.v.nlayers = 1;
    int bw, bh;
    int bpb = nvn_fmt_bpb(t.d.format, &bw, &bh);
    int one_d = t.d.target == NVN_TEXTURE_TARGET_1D || t.d.target == NVN_TEXTURE_TARGET_1D_ARRAY;
    b.r.width = (int32_t)level_of(t.d.width, level);
    b.r.height = one_d ? 1 : (int32_t)level_of(t.d.height, level);
    b.r.depth = t.d.target == NVN_TEXTURE_TARGET_3D ? (int32_t)level_of(t.d.depth, level) : 1;
    b.row = (size_t)(b.r.width + bw - 1) / bw * bpb;
    b.bytes = b.row * ((b.r.height + bh - 1) / bh) * b.r.depth;
    return b;
}

// Bytes that differ from position to position and from seed to seed.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> p(n);
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345;
        p[i] = (uint8_t)(x >> 16);
    }
    return p;
}

// The texels a level and layer of the storage holds, in tight rows.
inline std::vector<uint8_t> storage_level(const tex_t &t, uint32_t level, uint32_t layer = 0)
{
    LevelBox b = level_box(t, level, layer);
    std::vector<uint8_t> out(b.bytes);
    EXPECT_EQ(nvn_deswizzle(&t.d, level, layer, (const void *)(uintptr_t)t.mem, out.data(), b.row),
              0);
    return out;
}

// Puts tight rows into a level and layer of the storage, as the game's CPU would.
inline void storage_put(const tex_t &t, uint32_t level, uint32_t layer,
                        const std::vector<uint8_t> &rows)
{
    LevelBox b = level_box(t, level, layer);
    EXPECT_EQ(nvn_swizzle(&t.d, level, layer, rows.data(), b.row, (void *)(uintptr_t)t.mem), 0);
}
