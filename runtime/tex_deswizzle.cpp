// Conversion of texel data between the console's texture storage (linear rows, or block-linear
// GOBs) and plain linear rows in host memory: whole levels for uploads and write-backs, boxes
// for texel reads and writes.
//
// Inside a GOB (64 bytes by 8 rows), each row is four 16-byte pieces at 0, 32, 256 and 288 from
// the row's base 16 * (y & 1) + 64 * ((y >> 1) & 3); blocks of 2^th by 2^td GOBs follow each
// other across a level, then down, then in depth.
#include <immintrin.h>
#include <string.h>

#include "runtime/callcap.h"
#include "runtime/tex.h"

enum : uint32_t {
    GOB_BYTES = 512,
    GOB_WIDTH = 64, // bytes
    GOB_ROWS = 8,
    PIECE = 16, // bytes of a GOB row that lie together
};

// Offsets of the four pieces of a GOB row from the row's base.
static const uint32_t SEG[4] = {0, 32, 256, 288};

// ceil(s / b)
static uint64_t blk(uint64_t s, uint64_t b)
{
    return (s + b - 1) / b;
}

// An extent at a mip level: max(1, s >> level).
static uint64_t mip(uint64_t s, uint32_t level)
{
    uint64_t m = level < 64 ? s >> level : 0;
    return m ? m : 1;
}

static uint32_t gob_off(uint32_t x, uint32_t y)
{
    return (x & 15) + 16 * (y & 1) + 32 * ((x >> 4) & 1) + 64 * ((y >> 1) & 3) +
           256 * ((x >> 5) & 1);
}

uint64_t nvn_bl_offset(uint32_t x, uint32_t y, uint32_t z, uint32_t row_bytes, uint32_t rows,
                       uint32_t th, uint32_t td)
{
    uint64_t gobs_x = blk(row_bytes, GOB_WIDTH), blocks_y = blk(rows, GOB_ROWS << th);
    uint64_t block = gobs_x * (blocks_y * (z >> td) + (y >> (th + 3))) + x / GOB_WIDTH;
    uint64_t gob = ((uint64_t)(z & ((1u << td) - 1)) << th) + (y & ((GOB_ROWS << th) - 1)) / 8;
    return block * ((uint64_t)GOB_BYTES << (th + td)) + gob * GOB_BYTES +
           gob_off(x % GOB_WIDTH, y % GOB_ROWS);
}

// Moves n bytes between the storage side and the linear side, in the direction asked.
static inline __attribute__((always_inline)) void move_bytes(uint8_t *st, uint8_t *lin, size_t n,
                                                             int to_linear)
{
    if (to_linear)
        memcpy(lin, st, n);
    else
        memcpy(st, lin, n);
}

// The final span of a row, shorter than 64 bytes, goes in pieces of at most 16 bytes.
static inline __attribute__((always_inline)) void copy_tail(uint8_t *g, uint8_t *l, uint32_t n,
                                                            int to_linear)
{
    for (uint32_t p = 0, x = 0; x < n; p++, x += PIECE)
        move_bytes(g + SEG[p], l + PIECE * p, n - x < PIECE ? n - x : PIECE, to_linear);
}

static inline __m256i load32(const uint8_t *p)
{
    return _mm256_loadu_si256((const __m256i *)p);
}

// Two 16-byte pieces as one 32-byte value, lo in its low half.
static inline __m256i load_pieces(const uint8_t *lo, const uint8_t *hi)
{
    return _mm256_loadu2_m128i((const __m128i *)hi, (const __m128i *)lo);
}

// A 32-byte store, streamed past the caches when asked (the address is then 32-byte aligned).
static inline __attribute__((always_inline)) void store32(uint8_t *p, __m256i v, int stream)
{
    if (stream)
        _mm256_stream_si256((__m256i *)p, v);
    else
        _mm256_storeu_si256((__m256i *)p, v);
}

// The base of row y inside its GOB: the row's first piece.
static inline uint32_t gob_row_base(uint32_t y)
{
    return 16 * (y & 1) + 64 * ((y >> 1) & 3);
}

// One whole 64-byte span of a row and its GOB row: linear bytes 0-31 are the pieces at 0 and 32
// of the GOB row, bytes 32-63 those at 256 and 288.
static inline __attribute__((always_inline)) void copy_span(uint8_t *g, uint8_t *l, int to_linear,
                                                            int stream)
{
    if (to_linear) {
        store32(l, load_pieces(g, g + 32), stream);
        store32(l + 32, load_pieces(g + 256, g + 288), stream);
    } else {
        _mm256_storeu2_m128i((__m128i *)(g + 32), (__m128i *)g, load32(l));
        _mm256_storeu2_m128i((__m128i *)(g + 288), (__m128i *)(g + 256), load32(l + 32));
    }
}

// Pairs 32 bytes of an even row with 32 of the next: in a GOB the odd row's piece follows the
// even row's, so the low halves of a and b make one 32-byte stretch there, the high halves the
// next.
static inline __attribute__((always_inline)) void cross(__m256i a, __m256i b, __m256i *lo,
                                                        __m256i *hi)
{
    *lo = _mm256_permute2x128_si256(a, b, 0x20);
    *hi = _mm256_permute2x128_si256(a, b, 0x31);
}

// Eight rows of 64 bytes into one whole GOB, whose 512 bytes are then stored in order: the rows
// in pairs, their first halves filling bytes 0-255, their second halves bytes 256-511.
static inline __attribute__((always_inline)) void swizzle_gob(uint8_t *g, const uint8_t *l,
                                                              size_t pitch, int stream)
{
    for (uint32_t p = 0; p < GOB_ROWS / 2; p++, l += 2 * pitch) {
        __m256i a, b, c, d;
        cross(load32(l), load32(l + pitch), &a, &b);
        cross(load32(l + 32), load32(l + pitch + 32), &c, &d);
        store32(g + 64 * p, a, stream);
        store32(g + 64 * p + 32, b, stream);
        store32(g + 256 + 64 * p, c, stream);
        store32(g + 256 + 64 * p + 32, d, stream);
    }
}

// GOB columns de-swizzled together: their blocks lie side by side in the storage, so the storage
// is read in eight streams while each linear row is written in runs of 512 bytes. (Swizzling
// takes a whole row of GOBs at once instead: the eight linear rows are then read straight
// through while each GOB's 512 bytes are stored whole. Both were measured fastest.)
enum : uint32_t { DESWIZZLE_TILE_GOBS = 8 };

// n whole GOBs side by side (one block apart) and the eight rows of 64 n bytes they hold.
// De-swizzling goes row by row, so each row's run is stored whole before the next; swizzling
// goes GOB by GOB, so each GOB's 512 bytes are.
static inline __attribute__((always_inline)) void
copy_gobs(uint8_t *g, uint8_t *l, size_t pitch, uint32_t n, size_t block, int to_linear, int stream)
{
    if (!to_linear) {
        for (uint32_t c = 0; c < n; c++)
            swizzle_gob(g + block * c, l + GOB_WIDTH * c, pitch, stream);
        return;
    }
    for (uint32_t y = 0; y < GOB_ROWS; y++) {
        uint8_t *gr = g + gob_row_base(y), *lr = l + pitch * y;
        for (uint32_t c = 0; c < n; c++)
            copy_span(gr + block * c, lr + GOB_WIDTH * c, 1, stream);
    }
}

// The first rows of n GOBs side by side, fewer than eight: the bottom edge of a level.
static inline __attribute__((always_inline)) void copy_gob_rows(uint8_t *g, uint8_t *l,
                                                                size_t pitch, uint32_t rows,
                                                                uint32_t n, size_t block,
                                                                int to_linear)
{
    for (uint32_t y = 0; y < rows; y++)
        for (uint32_t c = 0; c < n; c++)
            copy_span(g + gob_row_base(y) + block * c, l + pitch * y + GOB_WIDTH * c, to_linear, 0);
}

// The part of a level's geometry the walk needs.
typedef struct bl_walk {
    size_t pitch;        // bytes from linear row to linear row
    size_t block;        // bytes of a block
    uint32_t row_bytes;  // bytes of a row
    uint32_t whole_cols; // GOB columns that are whole (64 bytes of every row)
    uint32_t tile;       // whole GOB columns moved together
} bl_walk;

// The last, partial GOB column of rows lines (row_bytes not a multiple of 64), in pieces.
static inline __attribute__((always_inline)) void
copy_tail_column(const bl_walk *w, uint8_t *g, uint8_t *l, uint32_t rows, int to_linear)
{
    uint32_t tail = w->row_bytes % GOB_WIDTH;
    g += w->block * w->whole_cols;
    l += GOB_WIDTH * w->whole_cols;
    for (uint32_t y = 0; y < rows; y++)
        copy_tail(g + GOB_BYTES * (y / GOB_ROWS) + gob_row_base(y), l + w->pitch * y, tail,
                  to_linear);
}

// One block row of one slice: the GOBs from g (the block row's first GOB in this slice) and the
// rows lines of linear rows from l that they hold, tile by tile, each tile down the block.
static inline __attribute__((always_inline)) void
copy_block_row(const bl_walk *w, uint8_t *g, uint8_t *l, uint32_t rows, int to_linear, int stream)
{
    for (uint32_t k = 0; k < w->whole_cols; k += w->tile) {
        uint32_t n = w->whole_cols - k < w->tile ? w->whole_cols - k : w->tile;
        uint8_t *gt = g + w->block * k, *lt = l + GOB_WIDTH * k;
        for (uint32_t y = 0; y < rows; y += GOB_ROWS, gt += GOB_BYTES, lt += w->pitch * GOB_ROWS) {
            if (rows - y >= GOB_ROWS)
                copy_gobs(gt, lt, w->pitch, n, w->block, to_linear, stream);
            else
                copy_gob_rows(gt, lt, w->pitch, rows - y, n, w->block, to_linear);
        }
    }
    if (w->row_bytes % GOB_WIDTH)
        copy_tail_column(w, g, l, rows, to_linear);
}

// Walks the level block row by block row, slice by slice; the address of a GOB row is computed
// once per block row, and everything inside it follows from the fixed GOB order.
static inline __attribute__((always_inline)) void
copy_level(uint8_t *bl, uint8_t *lin, size_t pitch, uint32_t row_bytes, uint32_t rows,
           uint32_t slices, uint32_t th, uint32_t td, int to_linear, int stream)
{
    uint32_t whole_cols = row_bytes / GOB_WIDTH;
    uint32_t tile = to_linear ? DESWIZZLE_TILE_GOBS : whole_cols;
    bl_walk w = {pitch, (size_t)GOB_BYTES << (th + td), row_bytes, whole_cols, tile ? tile : 1};
    uint32_t block_rows = GOB_ROWS << th;
    for (uint32_t s = 0; s < slices; s++) {
        for (uint64_t j = 0; j < rows; j += block_rows) {
            uint8_t *g = bl + nvn_bl_offset(0, j, s, row_bytes, rows, th, td);
            uint8_t *l = lin + pitch * ((size_t)rows * s + j);
            copy_block_row(&w, g, l, rows - j < block_rows ? rows - j : block_rows, to_linear,
                           stream);
        }
    }
}

// Levels at least this large are written with streaming stores, as memcpy does for copies
// that would only push everything else out of the caches.
enum : uint64_t { STREAM_MIN_BYTES = 0x1000000 };

// Streaming stores need 32-byte aligned addresses: every GOB is when the level is, every run of
// a linear row when the rows and their pitch are.
static int can_stream(const void *bl, const void *lin, size_t pitch, uint64_t bytes, int to_linear)
{
    if (bytes < STREAM_MIN_BYTES)
        return 0;
    if (to_linear)
        return ((uintptr_t)lin | pitch) % 32 == 0;
    return (uintptr_t)bl % 32 == 0;
}

void tex_bl_copy(void *bl, void *lin, size_t pitch, uint32_t row_bytes, uint32_t rows,
                 uint32_t slices, uint32_t th, uint32_t td, int to_linear)
{
    uint8_t *b = (uint8_t *)bl, *l = (uint8_t *)lin;
    uint64_t bytes = (uint64_t)row_bytes * rows * slices;
    // One copy of the loop per direction and kind of store, so the inner loops carry no branch.
    if (can_stream(bl, lin, pitch, bytes, to_linear)) {
        if (to_linear)
            copy_level(b, l, pitch, row_bytes, rows, slices, th, td, 1, 1);
        else
            copy_level(b, l, pitch, row_bytes, rows, slices, th, td, 0, 1);
        // Streamed stores are weakly ordered: make them visible before the caller hands the
        // bytes on.
        _mm_sfence();
    } else if (to_linear) {
        copy_level(b, l, pitch, row_bytes, rows, slices, th, td, 1, 0);
    } else {
        copy_level(b, l, pitch, row_bytes, rows, slices, th, td, 0, 0);
    }
}

static int is_multisample_or_buffer(const nvn_texdesc *d)
{
    return d->target == NVN_TEXTURE_TARGET_2D_MULTISAMPLE ||
           d->target == NVN_TEXTURE_TARGET_2D_MULTISAMPLE_ARRAY ||
           d->target == NVN_TEXTURE_TARGET_BUFFER;
}

int nvn_deswizzle_geom(const nvn_texdesc *d, uint32_t level, uint32_t layer, uint32_t *row_bytes,
                       uint32_t *rows, uint32_t *slices, uint64_t *base, uint32_t *th, uint32_t *td,
                       uint32_t *bpb)
{
    if (is_multisample_or_buffer(d) || nvn_tex_is_linear(d) || d->samples > 1)
        return -1;
    nvn_texlayout L;
    nvn_tex_layout(d, &L);
    *bpb = L.bpb;
    if (!L.bpb)
        return -1;
    if (level >= (d->levels ? d->levels : 1) || layer >= L.layers)
        return -1;
    int bw, bh;
    nvn_fmt_bpb(d->format, &bw, &bh);
    int one_d = d->target == NVN_TEXTURE_TARGET_1D || d->target == NVN_TEXTURE_TARGET_1D_ARRAY;
    *row_bytes = (uint32_t)(blk(mip(d->width, level), bw) * L.bpb);
    *rows = one_d ? 1 : (uint32_t)blk(mip(d->height, level), bh);
    *slices =
        d->target == NVN_TEXTURE_TARGET_3D ? (uint32_t)mip(d->depth ? d->depth : 1, level) : 1;
    *base = layer * L.layer_size + nvn_tex_level_offset(d, level);
    nvn_tex_level_tiles(d, level, th, td);
    return 0;
}

// Rows of a linear texture; only its level 0 and layer 0 of a single-sampled 1D, 2D or
// rectangle texture of a known format can be converted.
typedef struct linear_geom {
    uint64_t row_len; // bytes of texels in a row
    uint64_t rows;
    uint64_t pitch; // bytes from row to row in the storage
} linear_geom;

static int linear_geom_of(const nvn_texdesc *d, uint32_t level, uint32_t layer, linear_geom *g)
{
    int bw, bh;
    int bpb = nvn_fmt_bpb(d->format, &bw, &bh);
    int flat = d->target == NVN_TEXTURE_TARGET_1D || d->target == NVN_TEXTURE_TARGET_2D ||
               d->target == NVN_TEXTURE_TARGET_RECTANGLE;
    if (level || layer || d->samples > 1 || !flat || !bpb || !nvn_tex_within_limits(d))
        return -1;
    g->row_len = blk(d->width, bw) * bpb;
    g->rows = d->target == NVN_TEXTURE_TARGET_1D ? 1 : blk(d->height, bh);
    g->pitch = d->stride ? d->stride : nvn_tex_linear_stride(d);
    return g->pitch < g->row_len ? -1 : 0;
}

// The common body of de-swizzling (to_linear 1) and swizzling (0).
static int move(const nvn_texdesc *d, uint32_t level, uint32_t layer, uint8_t *storage,
                uint8_t *lin, size_t pitch, int to_linear)
{
    if (nvn_tex_is_linear(d)) {
        linear_geom g;
        if (linear_geom_of(d, level, layer, &g) != 0 || pitch < g.row_len)
            return -1;
        for (uint64_t j = 0; j < g.rows; j++)
            move_bytes(storage + g.pitch * j, lin + pitch * j, g.row_len, to_linear);
        return 0;
    }
    uint32_t row_bytes, rows, slices, th, td, bpb;
    uint64_t base;
    if (nvn_deswizzle_geom(d, level, layer, &row_bytes, &rows, &slices, &base, &th, &td, &bpb) !=
            0 ||
        pitch < row_bytes)
        return -1;
    tex_bl_copy(storage + base, lin, pitch, row_bytes, rows, slices, th, td, to_linear);
    return 0;
}

// --- call capture of de-swizzles ----------------------------------------------------------------
// With call capture on, every de-swizzle is recorded with its description, the storage it read
// and a hash of what it wrote, so that a capture can be replayed and checked elsewhere.

// The record of one de-swizzle in a capture file.
typedef struct CcDeswizzle {
    uint32_t level, layer;
    uint32_t ret;       // 0, or 0xFFFFFFFF for a refused call
    uint32_t row_bytes; // bytes of texels in a row of the output
    uint64_t dst_pitch, dst_size, dst_hash;
} CcDeswizzle;

static_assert(sizeof(CcDeswizzle) == 40, "CcDeswizzle is a fixed record of the capture file");

// Textures with more storage than this are converted but not recorded.
enum : uint64_t { CAPTURE_STORAGE_MAX = 0x4000000 };

static const uint64_t HASH_SEED = 0x9e3779b97f4a7c15ull, FNV_PRIME = 0x100000001b3ull;

static uint64_t cc_hash(const uint8_t *p, uint64_t n)
{
    uint64_t h = n ^ HASH_SEED, i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, sizeof w);
        h ^= w;
        h *= FNV_PRIME;
        h ^= h >> 29;
    }
    for (; i < n; i++)
        h = (h ^ p[i]) * FNV_PRIME;
    return h ^ (h >> 32);
}

// Hashes the texels of each row and none of the padding between rows.
static uint64_t cc_hash_rows(const uint8_t *p, uint64_t n, uint64_t row_bytes, uint64_t pitch)
{
    uint64_t h = n ^ HASH_SEED;
    for (uint64_t a = 0; a + row_bytes <= n; a += pitch)
        h = (h ^ cc_hash(p + a, row_bytes)) * FNV_PRIME;
    return h ^ (h >> 32);
}

// The rows of texels a de-swizzle writes: row_bytes 0 and rows 0 when it has no geometry.
static void output_rows(const nvn_texdesc *d, uint32_t level, uint32_t layer, uint64_t *row_bytes,
                        uint64_t *rows, uint64_t *slices)
{
    *row_bytes = *rows = 0;
    *slices = 1;
    if (!nvn_tex_within_limits(d))
        return;
    if (nvn_tex_is_linear(d)) {
        // The row length is the texels' own, so that the padding of a wider pitch is not hashed.
        int bw, bh;
        int bpb = nvn_fmt_bpb(d->format, &bw, &bh);
        *row_bytes = blk(d->width, bw) * bpb;
        *rows = d->target == NVN_TEXTURE_TARGET_1D ? 1 : blk(d->height, bh);
        return;
    }
    uint32_t rb, r, s, th, td, bpb;
    uint64_t base;
    if (nvn_deswizzle_geom(d, level, layer, &rb, &r, &s, &base, &th, &td, &bpb) == 0) {
        *row_bytes = rb;
        *rows = r;
        *slices = s;
    }
}

static int deswizzle_captured(const nvn_texdesc *d, uint32_t level, uint32_t layer,
                              const uint8_t *storage, uint8_t *dst, size_t dst_pitch)
{
    nvn_texlayout L;
    nvn_tex_layout(d, &L);
    uint64_t row_bytes, rows, slices;
    output_rows(d, level, layer, &row_bytes, &rows, &slices);
    uint64_t t0 = callcap_now();
    int ret = move(d, level, layer, (uint8_t *)storage, dst, dst_pitch, 1);
    uint64_t ns = callcap_now() - t0;
    uint64_t storage_size = (uint64_t)L.layers * L.layer_size;
    if (L.size > storage_size)
        storage_size = L.size;
    if (storage_size > CAPTURE_STORAGE_MAX)
        return ret;
    CcDeswizzle rec = {level,
                       layer,
                       ret ? 0xFFFFFFFFu : 0,
                       (uint32_t)row_bytes,
                       dst_pitch,
                       dst_pitch * rows * slices,
                       0};
    if (ret == 0)
        rec.dst_hash = row_bytes > 0 && row_bytes < dst_pitch
                           ? cc_hash_rows(dst, rec.dst_size, row_bytes, dst_pitch)
                           : cc_hash(dst, rec.dst_size);
    CcBlob blobs[3] = {{&rec, sizeof rec}, {d, sizeof *d}, {storage, storage_size}};
    callcap_add(CC_DESWIZZLE, ns, blobs, 3);
    return ret;
}

int nvn_deswizzle(const nvn_texdesc *d, uint32_t level, uint32_t layer, const void *storage,
                  void *dst, size_t dst_pitch)
{
    if (__atomic_load_n(&callcap_level, __ATOMIC_RELAXED))
        return deswizzle_captured(d, level, layer, (const uint8_t *)storage, (uint8_t *)dst,
                                  dst_pitch);
    // The storage is only read in this direction.
    return move(d, level, layer, (uint8_t *)storage, (uint8_t *)dst, dst_pitch, 1);
}

int nvn_swizzle(const nvn_texdesc *d, uint32_t level, uint32_t layer, const void *src,
                size_t src_pitch, void *storage)
{
    // The linear rows are only read in this direction.
    return move(d, level, layer, (uint8_t *)storage, (uint8_t *)src, src_pitch, 0);
}

static int linear_box(const nvn_texdesc *d, uint32_t level, uint32_t layer, uint32_t x, uint32_t y,
                      uint32_t z, uint32_t wb, uint32_t h, uint8_t *storage, uint8_t *buf,
                      size_t pitch, int to_linear)
{
    linear_geom g;
    if (z || linear_geom_of(d, level, layer, &g) != 0 || (uint64_t)x + wb > g.row_len ||
        (uint64_t)y + h > g.rows)
        return -1;
    for (uint32_t i = 0; i < h; i++)
        move_bytes(storage + x + g.pitch * (y + i), buf + pitch * i, wb, to_linear);
    return 0;
}

// Each row goes in runs that stay inside one 16-byte piece, the bytes that lie together.
static int block_linear_box(const nvn_texdesc *d, uint32_t level, uint32_t layer, uint32_t x,
                            uint32_t y, uint32_t z, uint32_t wb, uint32_t h, uint8_t *storage,
                            uint8_t *buf, size_t pitch, int to_linear)
{
    uint32_t row_bytes, rows, slices, th, td, bpb;
    uint64_t base;
    if (nvn_deswizzle_geom(d, level, layer, &row_bytes, &rows, &slices, &base, &th, &td, &bpb) !=
            0 ||
        (uint64_t)x + wb > row_bytes || (uint64_t)y + h > rows || z >= slices)
        return -1;
    for (uint32_t i = 0; i < h; i++) {
        for (uint32_t done = 0; done < wb;) {
            uint32_t xs = x + done;
            uint32_t n = PIECE - (xs & (PIECE - 1));
            if (n > wb - done)
                n = wb - done;
            uint64_t at = base + nvn_bl_offset(xs, y + i, z, row_bytes, rows, th, td);
            move_bytes(storage + at, buf + pitch * i + done, n, to_linear);
            done += n;
        }
    }
    return 0;
}

int nvn_texels_box(const nvn_texdesc *d, uint32_t level, uint32_t layer, uint32_t x, uint32_t y,
                   uint32_t z, uint32_t wb, uint32_t h, void *storage, void *buf, size_t pitch,
                   int to_linear)
{
    uint8_t *st = (uint8_t *)storage, *b = (uint8_t *)buf;
    if (nvn_tex_is_linear(d))
        return linear_box(d, level, layer, x, y, z, wb, h, st, b, pitch, to_linear);
    return block_linear_box(d, level, layer, x, y, z, wb, h, st, b, pitch, to_linear);
}
