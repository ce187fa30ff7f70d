// The description of an NVN texture and its storage layout: what every texture record of the NVN
// front end carries, and what the storage layout code (runtime/nvn_tex) computes from it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

enum {
    NVN_TEXTURE_TARGET_1D = 0,
    NVN_TEXTURE_TARGET_2D = 1,
    NVN_TEXTURE_TARGET_3D = 2,
    NVN_TEXTURE_TARGET_1D_ARRAY = 3,
    NVN_TEXTURE_TARGET_2D_ARRAY = 4,
    NVN_TEXTURE_TARGET_2D_MULTISAMPLE = 5,
    NVN_TEXTURE_TARGET_2D_MULTISAMPLE_ARRAY = 6,
    NVN_TEXTURE_TARGET_RECTANGLE = 7,
    NVN_TEXTURE_TARGET_CUBEMAP = 8,
    NVN_TEXTURE_TARGET_CUBEMAP_ARRAY = 9,
    NVN_TEXTURE_TARGET_BUFFER = 10,
};

// The texture flags the storage layout reads.
enum {
    NVN_TEXTURE_FLAGS_LINEAR = 16,
    NVN_TEXTURE_FLAGS_LINEAR_RENDER_TARGET = 64,
    NVN_TEXTURE_FLAGS_MINIMAL_LAYOUT = 512,
};

// The texture flags the texture registry reads besides.
enum {
    NVN_TEXTURE_FLAGS_DISPLAY = 1,
    NVN_TEXTURE_FLAGS_IMAGE = 4,
    NVN_TEXTURE_FLAGS_COMPRESSIBLE = 8,
    NVN_TEXTURE_FLAGS_ADAPTIVE_ZCULL = 128,
    NVN_TEXTURE_FLAGS_DEPTH16_PREFER_FAST_CLEAR = 256,
    NVN_TEXTURE_FLAGS_ZCULL_SUPPORT_STENCIL = 1024,
};

// Depth-stencil modes (nvn_texdesc.dsmode, view_t.dsmode): which aspect a depth-stencil
// texture is sampled through.
enum {
    NVN_TEXTURE_DEPTH_STENCIL_MODE_DEPTH = 0,
    NVN_TEXTURE_DEPTH_STENCIL_MODE_STENCIL = 1,
};

// What every texture record carries. Its bytes are copied raw into capture records and registry
// keys, so the layout is fixed and the unused bits stay zero.
typedef struct nvn_texdesc {
    int32_t target;
    int32_t format;
    int32_t flags;
    int32_t samples; // 0 or 1 for single-sampled
    uint32_t width;
    uint32_t height; // the layer count for 1D arrays
    uint32_t depth;  // slices of a 3D texture, layers of the other arrays; 0 counts as 1
    uint32_t levels; // 0 counts as 1
    uint32_t stride; // row pitch of a linear texture; 0 = computed
    // 0 = no packaged layout, else 1 plus the first byte of the game's packaged texture layout
    // (its low nibble the block height exponent, its high nibble the block depth exponent).
    int32_t pkg_block_h : 8;
    uint32_t swizzle_r : 3; // NVN texture swizzles; all four 0 means identity
    uint32_t swizzle_g : 3;
    uint32_t swizzle_b : 3;
    uint32_t swizzle_a : 3;
    uint32_t dsmode : 2; // depth-stencil mode
    uint32_t swizzle_pad : 10;
} nvn_texdesc;

static_assert(sizeof(nvn_texdesc) == 40, "nvn_texdesc is copied raw into fixed records");
static_assert(offsetof(nvn_texdesc, stride) == 32, "nvn_texdesc field offsets are fixed");

// A single-sampled description with a computed stride, no flags and no packaged layout, as the
// texture builder's defaults give once these fields are set. Zeroed whole, padding too, so that
// equal descriptions are equal as bytes.
inline nvn_texdesc nvn_texdesc_plain(int format, uint32_t width, uint32_t height,
                                     uint32_t levels = 1, int target = NVN_TEXTURE_TARGET_2D,
                                     uint32_t depth = 1)
{
    nvn_texdesc d;
    memset(&d, 0, sizeof d);
    d.target = target;
    d.format = format;
    d.samples = 1;
    d.width = width;
    d.height = height;
    d.depth = depth;
    d.levels = levels;
    return d;
}

// Where a texture's texels lie in its storage.
typedef struct nvn_texlayout {
    uint64_t size;       // bytes of all layers
    uint64_t layer_size; // bytes of one layer with all its levels
    uint32_t align;      // required storage alignment
    uint32_t layers;
    uint32_t bpb;   // bytes per block; 0 for an unknown format, a refused packaged layout or a
                    // texture beyond the console's limits
    uint32_t tileH; // log2 of the GOBs per block in height
    uint32_t tileD; // log2 of the GOBs per block in depth
} nvn_texlayout;

static_assert(sizeof(nvn_texlayout) == 40, "nvn_texlayout lies at a fixed place in tex_t");
