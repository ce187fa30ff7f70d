// The console GPU's storage layout of NVN textures: bytes per block of every format, linear rows,
// and block-linear storage of GOBs (64 bytes by 8 rows, 512 bytes) grouped into blocks of 2^tileH
// GOBs in height and 2^tileD in depth. Every texture entry, the swizzler, the texture registry
// and the upload paths take their numbers from here, so they all agree with the game.
#include <atomic>
#include <string.h>

#include "core/cfg.h"
#include "runtime/tex.h"

enum : uint32_t {
    GOB_BYTES = 512,
    GOB_WIDTH = 64, // bytes
    GOB_ROWS = 8,
    // The largest block exponent the GPU knows: 32 GOBs high or deep.
    TILE_MAX = 5,
};

// The console's limits on a texture, checked before any size is computed: every product of the
// layout then stays far inside 64 bits and a row inside 32 bits.
enum : uint64_t {
    TEXTURE_SIZE_MAX = 16384,      // texels across or down (1D, 2D, rectangle, cube maps)
    TEXTURE_3D_SIZE_MAX = 2048,    // texels across, down or deep of a 3D texture
    TEXTURE_LAYERS_MAX = 2048,     // layers of an array
    TEXTURE_LEVELS_MAX = 15,       // mip levels, down to 1 x 1 from the largest size
    BUFFER_TEXELS_MAX = 134217728, // texels of a buffer texture
};

typedef struct fmt_t {
    uint8_t bpb; // bytes per block
    uint8_t bw;  // block width in texels
    uint8_t bh;  // block height in texels
} fmt_t;

// ASTC block footprints (width, height) by format - NVN_FORMAT_RGBA_ASTC_4x4.
static constexpr uint8_t ASTC_FOOTPRINTS[14][2] = {
    {4, 4}, {5, 4},  {5, 5},  {6, 5},  {6, 6},   {8, 5},   {8, 6},
    {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12},
};

typedef struct fmt_range {
    int first, last;
    uint8_t bytes;
} fmt_range;

// Bytes per texel of the formats with 1 by 1 blocks.
static constexpr fmt_range FMT_RANGES[] = {
    {1, 4, 1},      {5, 9, 2},     {10, 12, 4},   {13, 16, 2},   {17, 21, 4},    {22, 24, 8},
    {25, 28, 3},    {29, 33, 6},   {34, 36, 12},  {37, 40, 4},   {41, 45, 8},    {46, 48, 16},
    {49, 49, 1},    {50, 50, 2},   {51, 53, 4},   {54, 54, 8},   {55, 56, 4},    {57, 60, 2},
    {61, 64, 4},    {81, 82, 1},   {83, 84, 2},   {85, 86, 4},   {87, 88, 2},    {89, 90, 4},
    {91, 92, 8},    {93, 94, 3},   {95, 96, 6},   {97, 98, 12},  {99, 100, 4},   {101, 102, 8},
    {103, 104, 16}, {105, 108, 4}, {109, 112, 4}, {113, 117, 8}, {118, 120, 16}, {149, 152, 2},
    {153, 156, 4},
};

static constexpr fmt_t fmt_find(int format)
{
    if (format >= NVN_FORMAT_RGBA_ASTC_4x4 && format <= NVN_FORMAT_RGBA_ASTC_12x12_SRGB) {
        int i = format - (format >= NVN_FORMAT_RGBA_ASTC_4x4_SRGB ? NVN_FORMAT_RGBA_ASTC_4x4_SRGB
                                                                  : NVN_FORMAT_RGBA_ASTC_4x4);
        return fmt_t{16, ASTC_FOOTPRINTS[i][0], ASTC_FOOTPRINTS[i][1]};
    }
    if (format >= NVN_FORMAT_RGB_DXT1 && format <= NVN_FORMAT_BPTC_UFLOAT) {
        switch (format) {
        case NVN_FORMAT_RGB_DXT1:
        case NVN_FORMAT_RGBA_DXT1:
        case NVN_FORMAT_RGB_DXT1_SRGB:
        case NVN_FORMAT_RGBA_DXT1_SRGB:
        case NVN_FORMAT_RGTC1_UNORM:
        case NVN_FORMAT_RGTC1_SNORM:
            return fmt_t{8, 4, 4};
        default:
            return fmt_t{16, 4, 4};
        }
    }
    for (const fmt_range &r : FMT_RANGES) {
        if (format >= r.first && format <= r.last)
            return fmt_t{r.bytes, 1, 1};
    }
    return fmt_t{0, 1, 1};
}

// Every format's block, looked up once at compile time: the replay asks for it on every render
// target it resolves.
enum { FMT_TABLE_SIZE = NVN_FORMAT_RGBA_ASTC_12x12_SRGB + 16 };
struct FmtTable {
    fmt_t f[FMT_TABLE_SIZE];
};

static constexpr FmtTable fmt_table(void)
{
    FmtTable t = {};
    for (int i = 0; i < FMT_TABLE_SIZE; i++)
        t.f[i] = fmt_find(i);
    return t;
}

static constexpr FmtTable FMT_TABLE = fmt_table();
static_assert(FMT_RANGES[sizeof FMT_RANGES / sizeof FMT_RANGES[0] - 1].last < FMT_TABLE_SIZE,
              "the format table holds every format");

static fmt_t fmt_of(int format)
{
    if (format < 0 || format >= FMT_TABLE_SIZE)
        return fmt_t{0, 1, 1};
    return FMT_TABLE.f[format];
}

int nvn_fmt_bpb(int format, int *bw, int *bh)
{
    fmt_t f = fmt_of(format);
    if (bw)
        *bw = f.bw;
    if (bh)
        *bh = f.bh;
    return f.bpb;
}

// What a target means for the layout: dimensions per level, whether it has layers, and its
// extents (h and z count 0 as 1; z is the layer count of a layered target).
typedef struct tex_shape {
    uint32_t dpl;
    int layered;
    uint64_t w, h, z;
} tex_shape;

static tex_shape shape(const nvn_texdesc *d)
{
    uint64_t w = d->width, h = d->height ? d->height : 1, z = d->depth ? d->depth : 1;
    switch (d->target) {
    case NVN_TEXTURE_TARGET_1D:
        return tex_shape{1, 0, w, 1, 1};
    case NVN_TEXTURE_TARGET_3D:
        return tex_shape{3, 0, w, h, z};
    case NVN_TEXTURE_TARGET_1D_ARRAY:
        return tex_shape{1, 1, w, 1, h};
    case NVN_TEXTURE_TARGET_2D_ARRAY:
    case NVN_TEXTURE_TARGET_2D_MULTISAMPLE_ARRAY:
    case NVN_TEXTURE_TARGET_CUBEMAP_ARRAY:
        return tex_shape{2, 1, w, h, z};
    case NVN_TEXTURE_TARGET_CUBEMAP:
        return tex_shape{2, 1, w, h, 6};
    default:
        return tex_shape{2, 0, w, h, 1};
    }
}

// The sample grid that widens a multisampled texture.
static void samples_xy(int32_t samples, uint32_t *sx, uint32_t *sy)
{
    switch (samples) {
    case 2:
        *sx = 2, *sy = 1;
        break;
    case 4:
        *sx = 2, *sy = 2;
        break;
    case 8:
        *sx = 4, *sy = 2;
        break;
    default:
        *sx = 1, *sy = 1;
        break;
    }
}

int nvn_tex_is_linear(const nvn_texdesc *d)
{
    return (d->flags & (NVN_TEXTURE_FLAGS_LINEAR | NVN_TEXTURE_FLAGS_LINEAR_RENDER_TARGET)) != 0;
}

static uint32_t linear_align(const nvn_texdesc *d)
{
    return (d->flags & NVN_TEXTURE_FLAGS_LINEAR_RENDER_TARGET) ? 128 : 32;
}

// ceil(s / b)
static uint64_t blk(uint64_t s, uint64_t b)
{
    return (s + b - 1) / b;
}

// An extent at a mip level; levels past the width of the number all have extent 1.
static uint64_t mip(uint64_t s, uint32_t level)
{
    uint64_t m = level < 64 ? s >> level : 0;
    return m ? m : 1;
}

uint64_t nvn_tex_linear_stride(const nvn_texdesc *d)
{
    fmt_t f = fmt_of(d->format);
    uint64_t align = linear_align(d);
    return blk(blk(d->width, f.bw) * f.bpb, align) * align;
}

// The automatic block exponent for n rows (unit 8, one GOB) or n slices (unit 1): the block
// grows while one and a half times the extent still fills it.
static uint32_t pick_tile(uint64_t n, uint64_t unit)
{
    uint64_t n15 = n + n / 2;
    for (uint32_t s = 4; s > 0; s--) {
        if (n15 >= unit << s)
            return s;
    }
    return 0;
}

// A block shrinks while half of it still covers the n rows or slices of a level.
static uint32_t adj_tile(uint32_t s, uint64_t unit, uint64_t n)
{
    while (s > 0 && (unit << (s - 1)) >= n)
        s--;
    return s;
}

// Everything the sizes of the levels depend on.
typedef struct layout_ctx {
    fmt_t f;
    tex_shape s;
    uint32_t sx, sy;
    uint32_t levels;
} layout_ctx;

int nvn_tex_within_limits(const nvn_texdesc *d)
{
    tex_shape s = shape(d);
    if (d->target == NVN_TEXTURE_TARGET_BUFFER)
        return s.w <= BUFFER_TEXELS_MAX;
    uint64_t size_max = s.dpl == 3 ? TEXTURE_3D_SIZE_MAX : TEXTURE_SIZE_MAX;
    uint64_t z_max = s.layered ? TEXTURE_LAYERS_MAX : size_max;
    uint64_t levels = d->levels ? d->levels : 1;
    return s.w <= size_max && s.h <= size_max && s.z <= z_max && levels <= TEXTURE_LEVELS_MAX;
}

static layout_ctx layout_ctx_of(const nvn_texdesc *d)
{
    layout_ctx c;
    c.f = fmt_of(d->format);
    c.s = shape(d);
    samples_xy(d->samples, &c.sx, &c.sy);
    c.levels = d->levels ? d->levels : 1;
    return c;
}

// Blocks across, block rows and slices of mip level i.
typedef struct level_dims {
    uint64_t wt, ht, dt;
} level_dims;

static level_dims dims_at(const layout_ctx *c, uint32_t i)
{
    level_dims l;
    l.wt = blk(mip(c->s.w * c->sx, i), c->f.bw);
    l.ht = c->s.dpl >= 2 ? blk(mip(c->s.h * c->sy, i), c->f.bh) : 1;
    l.dt = c->s.dpl == 3 ? mip(c->s.z, i) : 1;
    return l;
}

static uint64_t level_size(const layout_ctx *c, uint32_t tileH, uint32_t tileD, uint32_t i)
{
    level_dims l = dims_at(c, i);
    uint32_t th = adj_tile(tileH, GOB_ROWS, l.ht), td = adj_tile(tileD, 1, l.dt);
    return blk(l.wt * c->f.bpb, GOB_WIDTH) * blk(blk(l.ht, GOB_ROWS), 1ull << th) *
           blk(l.dt, 1ull << td) * ((uint64_t)GOB_BYTES << (th + td));
}

static uint64_t level_offset(const layout_ctx *c, uint32_t tileH, uint32_t tileD, uint32_t level)
{
    uint64_t off = 0;
    for (uint32_t i = 0; i < level; i++)
        off += level_size(c, tileH, tileD, i);
    return off;
}

// One layer with all its levels; a layer of an array starts on a whole block of level 0.
static uint64_t layer_bytes(const layout_ctx *c, uint32_t tileH, uint32_t tileD)
{
    uint64_t size = level_offset(c, tileH, tileD, c->levels);
    if (!c->s.layered)
        return size;
    uint64_t block = (uint64_t)GOB_BYTES << (adj_tile(tileH, GOB_ROWS, blk(c->s.h, c->f.bh)) +
                                             adj_tile(tileD, 1, c->s.z));
    return blk(size, block) * block;
}

static int minimal_layout_on(void)
{
    static std::atomic<int> on{-1};
    int v = on.load(std::memory_order_relaxed);
    if (v < 0) {
        const char *text = cfg_get("ZYQ_MINIMAL_LAYOUT");
        v = !(text && strcmp(text, "0") == 0);
        on.exchange(v);
    }
    return v;
}

static int has_packaged_layout(const nvn_texdesc *d)
{
    return (d->pkg_block_h & 0xFF) != 0;
}

// The block exponents of a block-linear texture: the packaged layout's, or the automatic
// choice. -1 when the packaged exponents lie outside what the GPU can address: shifted as they
// stand they would give sizes of up to 2^39 bytes per block.
static int choose_tiles(const nvn_texdesc *d, const layout_ctx *c, uint32_t *tileH, uint32_t *tileD)
{
    *tileH = *tileD = 0;
    if (has_packaged_layout(d)) {
        uint32_t v = (uint32_t)(d->pkg_block_h - 1) & 0xFF;
        if (c->s.dpl >= 2)
            *tileH = v & 15;
        if (c->s.dpl == 3)
            *tileD = (v >> 4) & 15;
        return *tileH <= TILE_MAX && *tileD <= TILE_MAX ? 0 : -1;
    }
    if (c->s.dpl == 2)
        *tileH = pick_tile(blk(c->s.h * c->sy, c->f.bh), GOB_ROWS);
    else if (c->s.dpl == 3)
        *tileD = pick_tile(c->s.z, 1);
    return 0;
}

// What a texture without a usable layout answers: no storage, the alignment of a GOB.
static void no_layout(nvn_texlayout *out)
{
    out->size = out->layer_size = 0;
    out->bpb = out->tileH = out->tileD = 0;
    out->align = GOB_BYTES;
}

void nvn_tex_layout(const nvn_texdesc *d, nvn_texlayout *out)
{
    memset(out, 0, sizeof *out);
    if (!nvn_tex_within_limits(d)) {
        no_layout(out);
        return;
    }
    layout_ctx c = layout_ctx_of(d);
    out->bpb = c.f.bpb;
    out->layers = c.s.layered ? (uint32_t)c.s.z : 1;
    if (!c.f.bpb) {
        no_layout(out);
        return;
    }
    if (d->target == NVN_TEXTURE_TARGET_BUFFER) {
        out->size = out->layer_size = c.s.w * c.f.bpb;
        out->align = c.f.bpb == 12 ? 4 : c.f.bpb;
        return;
    }
    if (nvn_tex_is_linear(d)) {
        uint64_t pitch = d->stride ? d->stride : nvn_tex_linear_stride(d);
        out->align = linear_align(d);
        out->size = out->layer_size = c.s.h * pitch;
        return;
    }
    uint32_t tileH, tileD;
    if (choose_tiles(d, &c, &tileH, &tileD) != 0) {
        no_layout(out);
        return;
    }
    uint64_t layer = layer_bytes(&c, tileH, tileD);
    // A texture the game asks to lay out minimally drops its blocks where that saves storage.
    if (!has_packaged_layout(d) && (d->flags & NVN_TEXTURE_FLAGS_MINIMAL_LAYOUT) &&
        minimal_layout_on()) {
        uint64_t minimal = layer_bytes(&c, 0, 0);
        if (minimal != layer) {
            layer = minimal;
            tileH = tileD = 0;
        }
    }
    out->tileH = tileH;
    out->tileD = tileD;
    out->layer_size = layer;
    out->size = out->layers * layer;
    out->align = GOB_BYTES;
}

uint64_t nvn_tex_level_offset(const nvn_texdesc *d, uint32_t level)
{
    nvn_texlayout L;
    nvn_tex_layout(d, &L);
    if (!L.bpb || d->target == NVN_TEXTURE_TARGET_BUFFER || nvn_tex_is_linear(d))
        return 0;
    layout_ctx c = layout_ctx_of(d);
    return level_offset(&c, L.tileH, L.tileD, level);
}

void nvn_tex_level_tiles(const nvn_texdesc *d, uint32_t level, uint32_t *tileH, uint32_t *tileD)
{
    nvn_texlayout L;
    nvn_tex_layout(d, &L);
    layout_ctx c = layout_ctx_of(d);
    level_dims l = dims_at(&c, level);
    *tileH = adj_tile(L.tileH, GOB_ROWS, l.ht);
    *tileD = adj_tile(L.tileD, 1, l.dt);
}
