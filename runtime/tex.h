// Texture formats and storage: bytes per block of the NVN formats, the console's storage layout of
// a texture, block-linear swizzling, and the Vulkan format of each NVN format.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

#include "runtime/nvn_texdesc.h"

// ---------------------------------------------------------------------------------------------
// NVN formats
// ---------------------------------------------------------------------------------------------

// The NVN format numbers the format code names; the others lie in the ranges between them.
enum {
    NVN_FORMAT_NONE = 0,
    NVN_FORMAT_R8 = 1,
    NVN_FORMAT_RGB8 = 25,
    NVN_FORMAT_RGBA8 = 37,
    NVN_FORMAT_STENCIL8 = 49,
    NVN_FORMAT_DEPTH16 = 50,
    NVN_FORMAT_DEPTH24 = 51,
    NVN_FORMAT_DEPTH32F = 52,
    NVN_FORMAT_DEPTH24_STENCIL8 = 53,
    NVN_FORMAT_DEPTH32F_STENCIL8 = 54,
    NVN_FORMAT_RGBA8_SRGB = 56,
    NVN_FORMAT_RGBA4 = 57,
    NVN_FORMAT_RGB5A1 = 59,
    NVN_FORMAT_RGB565 = 60,
    NVN_FORMAT_RGB_DXT1 = 65,
    NVN_FORMAT_RGBA_DXT1 = 66,
    NVN_FORMAT_RGBA_DXT5 = 68,
    NVN_FORMAT_RGB_DXT1_SRGB = 69,
    NVN_FORMAT_RGBA_DXT1_SRGB = 70,
    NVN_FORMAT_RGBA_DXT5_SRGB = 72,
    NVN_FORMAT_RGTC1_UNORM = 73,
    NVN_FORMAT_RGTC1_SNORM = 74,
    NVN_FORMAT_BPTC_UFLOAT = 80,
    NVN_FORMAT_R8_UI2F = 81, // the integer-as-float formats run to 104, then 107 and 108
    NVN_FORMAT_R16_I2F = 84,
    NVN_FORMAT_RGBA32_I2F = 104,
    NVN_FORMAT_RGB10A2_UI2F = 107,
    NVN_FORMAT_RGB10A2_I2F = 108,
    NVN_FORMAT_RGBX8 = 109,
    NVN_FORMAT_RGBA_ASTC_4x4 = 121,
    NVN_FORMAT_RGBA_ASTC_12x12 = 134,
    NVN_FORMAT_RGBA_ASTC_4x4_SRGB = 135,
    NVN_FORMAT_RGBA_ASTC_12x12_SRGB = 148,
    NVN_FORMAT_BGR5A1 = 151,
    NVN_FORMAT_BGRA8 = 154,
    NVN_FORMAT_BGRA8_SRGB = 156,
    NVN_FORMAT_COUNT = 157,
};

// Components of a view swizzle, in NVN's encoding.
enum {
    NVN_TEXTURE_SWIZZLE_ZERO = 0,
    NVN_TEXTURE_SWIZZLE_ONE = 1,
    NVN_TEXTURE_SWIZZLE_R = 2,
    NVN_TEXTURE_SWIZZLE_G = 3,
    NVN_TEXTURE_SWIZZLE_B = 4,
    NVN_TEXTURE_SWIZZLE_A = 5,
};

// ---------------------------------------------------------------------------------------------
// Storage layout (runtime/nvn_tex)
// ---------------------------------------------------------------------------------------------

// Bytes per block of an NVN format, 0 for an unknown one; the block's width and height in texels
// go to bw and bh where they are not null (1 by 1 for an unknown format).
int nvn_fmt_bpb(int format, int *bw, int *bh);
// Whether the texture is stored in linear rows rather than block-linear GOBs.
int nvn_tex_is_linear(const nvn_texdesc *d);
// The computed row pitch of a linear texture, used when its stride is 0.
uint64_t nvn_tex_linear_stride(const nvn_texdesc *d);
// Whether the extents, layers and levels the texture's target uses lie within the console's
// limits (16384 texels across and down, 2048 for 3D textures, 2048 layers, 15 levels, 2^27
// texels of a buffer texture).
int nvn_tex_within_limits(const nvn_texdesc *d);
// The whole layout. A texture beyond the limits has none: size 0, bpb 0, layers 0, so that no
// caller sizes or walks storage from it.
void nvn_tex_layout(const nvn_texdesc *d, nvn_texlayout *out);
// Byte offset of a mip level inside one layer (the level after the last gives the levels' sum);
// 0 for an unknown format, a buffer texture or a linear texture.
uint64_t nvn_tex_level_offset(const nvn_texdesc *d, uint32_t level);
// The block height and depth exponents in effect at a mip level.
void nvn_tex_level_tiles(const nvn_texdesc *d, uint32_t level, uint32_t *tileH, uint32_t *tileD);

// ---------------------------------------------------------------------------------------------
// Block-linear swizzling (runtime/tex_deswizzle)
// ---------------------------------------------------------------------------------------------
// x and row widths count bytes of blocks, y and row counts block rows, z slices of a 3D level.
// storage is always the first byte of a texture's storage; the functions add the offsets of the
// level and layer themselves. Every refusal is the result -1.

// Byte offset of (x, y, z) in a level of block-linear storage with 2^th by 2^td GOBs per block.
uint64_t nvn_bl_offset(uint32_t x, uint32_t y, uint32_t z, uint32_t row_bytes, uint32_t rows,
                       uint32_t th, uint32_t td);
// Copies a whole level between block-linear storage bl (the level's first byte) and linear rows
// pitch bytes apart, slice after slice; to_linear chooses the direction.
void tex_bl_copy(void *bl, void *lin, size_t pitch, uint32_t row_bytes, uint32_t rows,
                 uint32_t slices, uint32_t th, uint32_t td, int to_linear);
// The block-linear geometry of one level and layer: 0, or -1 when it has none (multisampled,
// buffer and linear textures, unknown formats, level or layer out of range).
int nvn_deswizzle_geom(const nvn_texdesc *d, uint32_t level, uint32_t layer, uint32_t *row_bytes,
                       uint32_t *rows, uint32_t *slices, uint64_t *base, uint32_t *th, uint32_t *td,
                       uint32_t *bpb);
// One level and layer of storage to linear rows dst_pitch bytes apart; recorded, with a hash of
// the rows written, while call capture is on.
int nvn_deswizzle(const nvn_texdesc *d, uint32_t level, uint32_t layer, const void *storage,
                  void *dst, size_t dst_pitch);
// Linear rows src_pitch bytes apart into one level and layer of storage.
int nvn_swizzle(const nvn_texdesc *d, uint32_t level, uint32_t layer, const void *src,
                size_t src_pitch, void *storage);
// Copies h rows of wb bytes from (x, y) in slice z between storage and buf (rows pitch bytes
// apart): to_linear 1 reads the storage, 0 writes it. Nothing outside the box is touched.
int nvn_texels_box(const nvn_texdesc *d, uint32_t level, uint32_t layer, uint32_t x, uint32_t y,
                   uint32_t z, uint32_t wb, uint32_t h, void *storage, void *buf, size_t pitch,
                   int to_linear);

// ---------------------------------------------------------------------------------------------
// Vulkan formats (runtime/vk_formats)
// ---------------------------------------------------------------------------------------------

// The Vulkan format that holds an NVN format, and what the texture code does to make the two
// agree.
typedef struct TexVkFormat {
    VkFormat vk;    // to create images and views with; 0 when refused
    VkFormat ideal; // what the NVN format really is, where vk stands in for it; else vk
    // Optimal-tiling features vk must have: sampled image and transfer source and destination,
    // and for depth and stencil formats depth-stencil attachment.
    VkFormatFeatureFlags need;
    uint8_t expand_rgb; // texels of three components are expanded to four on upload
    uint8_t alpha_one;  // alpha is sampled as 1 through the view swizzle
    uint8_t chan[4];    // view swizzle of R, G, B, A (NVN_TEXTURE_SWIZZLE_); all 0: none
    uint8_t astc_bw;    // ASTC block size when ASTC is decoded to RGBA8, else 0
    uint8_t astc_bh;
    uint8_t astc_srgb;  // the decoded ASTC format is sRGB
    uint8_t depth;      // the format has a depth aspect
    uint8_t stencil;    // the format has a stencil aspect
    const char *note;   // why vk differs from a plain mapping, or NULL
    const char *reason; // why the format was refused, or NULL
} TexVkFormat;

// Fills out for an NVN format: 1 when a Vulkan format was chosen, 0 when it is refused (reason
// set). The choice for RGBA4, RGB565 and ASTC depends on the device up at the time (none is
// taken to have the exact formats and no native ASTC).
int tex_vk_format(int nvn_format, TexVkFormat *out);
// 1 when the device is up and has every feature of f->need for f->vk in optimal tiling.
int tex_vk_format_supported(const TexVkFormat *f);

// ---------------------------------------------------------------------------------------------
// ASTC decoding on the CPU (runtime/tex_astc, runtime/tex_astc_mt)
// ---------------------------------------------------------------------------------------------
// Two-dimensional LDR blocks of 16 bytes with footprints bw x bh of 4 to 12 texels each way,
// decoded to RGBA8 texels (R first), rows tightly packed. What a decoder refuses shows the error
// colour, magenta (255, 0, 255, 255).

// One block into bw x bh texels: true when it decoded; false for an illegal block (filled with
// the error colour) and for a footprint outside 4..12 (nothing written).
bool astc_decode_block(const uint8_t *block, uint32_t bw, uint32_t bh, bool srgb, uint8_t *out);
// An image of ceil(width / bw) x ceil(height / bh) blocks, stored row by row, into width x height
// texels; the blocks at the right and bottom edges are clipped. It reads exactly that many blocks.
// A footprint outside 4..12 decodes nothing.
void astc_decode_ldr(const uint8_t *blocks, uint32_t width, uint32_t height, uint32_t bw,
                     uint32_t bh, bool srgb, uint8_t *rgba_out);
// Block rows [first, end) of what astc_decode_ldr writes, for a footprint it accepts.
void astc_decode_rows(const uint8_t *blocks, uint32_t width, uint32_t height, uint32_t bw,
                      uint32_t bh, bool srgb, uint8_t *rgba_out, uint32_t first, uint32_t end);
// The same result, with large images spread over the "astc" worker threads. Any thread.
void astc_decode_ldr_mt(const uint8_t *blocks, uint32_t width, uint32_t height, uint32_t bw,
                        uint32_t bh, bool srgb, uint8_t *rgba_out);

// The quantisation levels of integer sequences: ASTC_QUANT_2 .. ASTC_QUANT_256 in the order
// 2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128, 160, 192, 256 values.
// Weights use the levels up to ASTC_QUANT_32, colour values those from ASTC_QUANT_6.
enum {
    ASTC_QUANT_2 = 0,
    ASTC_QUANT_6 = 4,
    ASTC_QUANT_32 = 11,
    ASTC_QUANT_192 = 19,
    ASTC_QUANT_256 = 20,
};
// The unquantisation tables, indexed by a value as the integer sequence holds it (its trit or
// quint above its bits); the number of entries goes to count. Weights unquantise to 0..64,
// colour values to 0..255.
const uint8_t *astc_weight_table(int level, uint32_t *count);
const uint8_t *astc_color_table(int level, uint32_t *count);
// The worker threads the pool starts on a machine of that many processors.
int astc_pool_threads(int cpu_count);
