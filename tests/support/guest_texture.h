// Textures over guest memory for the texel and write-back tests: a CPU-visible pool on the guest
// heap with texture records at offsets in it, the whole-level box of a level and layer, and the
// texels a level of the storage holds.
#pragma once

#include <stdint.h>
#include <string.h>

#include <deque>
#include <vector>

#include "runtime/nvn.h"
#include "runtime/nvn_obj.h"
#include "runtime/tex.h"
#include "runtime/vk_texture_internal.h"
#include "tests/support/tex_desc.h"
#include "tests/support/vk_memory.h"
#include "tests/support/vk_texture.h"

// A CPU-visible pool of size bytes over the start of the guest heap; the record outlives the case,
// kept in a list so that the leak check knows it is still held.
inline pool_t *guest_pool(uint64_t size, uint32_t flags = NVN_POOL_CPU_UNCACHED)
{
    static std::deque<pool_t> records;
    uint64_t h = guest_heap(size);
    pool_t *p = &records.emplace_back(pool_at(h, size, flags));
    EXPECT_EQ(vk_pool_init(p), 1);
    return p;
}

// The record of a texture of description d at offset off of the pool.
inline tex_t guest_tex(const pool_t *pool, uint64_t off, const nvn_texdesc &d)
{
    tex_t t = tex_at(pool->mem + off, d, pool);
    t.off = (int64_t)off;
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

// A render of the whole of level 0, as the restore of GPU-owned texels: the texels rendered.
inline std::vector<uint8_t> render(const tex_t &t, uint32_t seed)
{
    LevelBox b = level_box(t, 0);
    std::vector<uint8_t> texels = pattern(b.bytes, seed);
    EXPECT_EQ(vk_texture_restore(&t, &b.v, &b.r, texels.data(), 1), 1);
    return texels;
}

// Marks the image of t as written by the GPU in the submission of value fence, as the replay
// marks a render.
inline void gpu_written_at(const tex_t &t, uint64_t fence)
{
    vk_texture_lock();
    Tex *e = entry_of(&t);
    EXPECT_NE(e, nullptr);
    if (e) {
        make_fresh(e);
        e->pub.gpu_owned = 1;
        if (fence > e->wr_fence)
            e->wr_fence = fence;
        mark_gpu_written_as(e, fence, ++gpu_writes);
    }
    vk_texture_unlock();
}
