// Block-linear swizzling checked byte by byte against a reference written from the GOB order
// alone: slice block, row block, GOB column, slice within the block, GOB row within the block.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/tex.h"
#include "tests/support/tex_desc.h"

// Checks the block-linear copies and the texture entry points built on them against a small, slow
// model of the storage order. ref_offset gives the place of one byte, and ref_swizzle and ref_size
// extend it to a whole level; the comparison helpers fill buffers with seeded random bytes, run
// the real code in both directions and compare the whole buffers, padding included. The tests
// climb from single offsets through tex_bl_copy to whole levels of textures, linear textures and
// boxes. The texture tests take the geometry from nvn_deswizzle_geom through level_of, and
// TexDeswizzleGeom pins that geometry to fixed numbers.
typedef std::vector<uint8_t> Bytes;

// The extent of a level as the swizzler sees it: row_bytes and rows count bytes and rows of format
// blocks, not texels. th and td are base-2 logarithms, so a block is 1 << th GOBs high (8 << th
// rows) and 1 << td slices deep.
typedef struct Geometry {
    uint32_t row_bytes, rows, slices, th, td;
} Geometry;

// Where byte x of row y in slice z lies in block-linear storage: GOBs of 512 bytes follow each
// other in the order above; inside a GOB the 64 x 8 bytes are interleaved.
static uint64_t ref_offset(const Geometry &g, uint32_t x, uint32_t y, uint32_t z)
{
    // Partial GOB columns and partial blocks take up full space, so both counts round up: 150 rows
    // with th 4 need two blocks of 128 rows. row_blocks enters the offset because each further
    // slice block starts after all the row blocks of the one before it.
    uint64_t gobs_x = (g.row_bytes + 63) / 64;
    uint64_t rows_per_block = 8ull << g.th;
    uint64_t row_blocks = (g.rows + rows_per_block - 1) / rows_per_block;
    uint64_t slice_block = z >> g.td, row_block = y / rows_per_block, column = x / 64;
    // The position inside the block: which of its slices, and which 8-row GOB within that slice.
    // With td 2, slice 5 lies in slice block 1 as its slice 1.
    uint64_t slice_in = z & ((1u << g.td) - 1), gob_row_in = (y % rows_per_block) / 8;
    // The block's index is shifted by td + th to count GOBs, then the GOB inside the block is
    // added. With th 2 and td 1 a block holds 8 GOBs, and slice 1, GOB row 3 is the last of them:
    // (1 << 2) + 3 = 7.
    uint64_t gob = (((slice_block * row_blocks + row_block) * gobs_x + column) << (g.td + g.th)) +
                   (slice_in << g.th) + gob_row_in;
    // The low four bits of x stay together, so a run of 16 bytes is contiguous in a GOB; the terms
    // above them interleave x and y. For x = 48, y = 0 this gives 256 + 32 = 288, and for x = 0, y
    // = 3 it gives 64 + 16 = 80.
    uint64_t in_gob =
        ((x % 64) / 32) * 256 + ((y % 8) / 2) * 64 + ((x % 32) / 16) * 32 + (y % 2) * 16 + (x % 16);
    return gob * 512 + in_gob;
}

// The bytes a level occupies with its padding: every dimension is rounded up to whole blocks. 800
// bytes by 150 rows by 1 slice with th 4 is 13 columns by 2 row blocks of 8192 bytes, 212992 bytes
// in all.
static uint64_t ref_size(const Geometry &g)
{
    uint64_t gobs_x = (g.row_bytes + 63) / 64;
    uint64_t row_blocks = (g.rows + (8ull << g.th) - 1) / (8ull << g.th);
    uint64_t slice_blocks = (g.slices + (1ull << g.td) - 1) >> g.td;
    return gobs_x * row_blocks * slice_blocks * (512ull << (g.th + g.td));
}

// Linear rows pitch bytes apart, slice after slice, to block-linear storage, per byte.
static void ref_swizzle(const Geometry &g, const uint8_t *lin, size_t pitch, uint8_t *bl)
{
    // Bytes of the storage that no x, y, z maps to are not written, so whatever the caller filled
    // bl with remains there. The tests use this to find out whether the real code writes into the
    // padding.
    for (uint32_t z = 0; z < g.slices; z++)
        for (uint32_t y = 0; y < g.rows; y++)
            for (uint32_t x = 0; x < g.row_bytes; x++)
                bl[ref_offset(g, x, y, z)] = lin[pitch * ((size_t)g.rows * z + y) + x];
}

// Takes the low byte of one draw per byte. Each test seeds its own generator with a constant, so a
// failing case comes back on the next run; adding a draw anywhere shifts all the data that follows
// it in that test.
static Bytes random_bytes(std::mt19937_64 &rng, size_t n)
{
    Bytes b(n);
    for (uint8_t &v : b)
        v = (uint8_t)rng();
    return b;
}

// A buffer of n bytes whose data starts misalign bytes past a 64-byte boundary, filled with fill.
struct Placed {
    Bytes raw;
    // Worked out from the address of raw at construction, so it holds only while raw keeps that
    // allocation.
    size_t skip;
    // The extra 64 + misalign bytes leave room for the largest skip, 63 + misalign, with n bytes
    // still behind it.
    Placed(size_t n, size_t misalign, uint8_t fill) : raw(n + 64 + misalign, fill)
    {
        // The outer % 64 turns a distance of 64 into 0 when raw is aligned already. If raw starts
        // 16 bytes past a boundary and misalign is 4, skip is 48 + 4 = 52.
        skip = (64 - (uintptr_t)raw.data() % 64) % 64 + misalign;
    }
    uint8_t *data() { return raw.data() + skip; }
};

// The first byte where n bytes at got and want differ, or n when they agree.
static size_t first_difference(const uint8_t *got, const uint8_t *want, size_t n)
{
    // Callers compare the result with n itself, so a failure message shows the position of the
    // first wrong byte instead of two whole buffers.
    return std::mismatch(got, got + n, want).first - got;
}

// Swizzles random rows pitch bytes apart into storage, both buffers misalign bytes past a 64-byte
// boundary, and back; both must agree with the reference byte for byte, and the bytes the level
// does not cover (the storage's padding, the rows' padding) stay as they were.
static void expect_bl_copy_matches_reference(const Geometry &g, size_t pitch, size_t misalign,
                                             std::mt19937_64 &rng)
{
    SCOPED_TRACE(testing::Message()
                 << g.row_bytes << "x" << g.rows << "x" << g.slices << " th " << g.th << " td "
                 << g.td << " pitch " << pitch << " misaligned by " << misalign);
    // The linear side counts full pitches, including the padding after the last row; the storage
    // side counts whole blocks.
    size_t lin_bytes = pitch * g.rows * g.slices, size = ref_size(g);
    // Both the real and the reference storage start out as 0xEE, so comparing them over their full
    // size also shows a stray write into the padding.
    Placed lin(lin_bytes, misalign, 0), got(size, misalign, 0xEE);
    Bytes fresh = random_bytes(rng, lin_bytes);
    memcpy(lin.data(), fresh.data(), lin_bytes);
    Bytes want(size, 0xEE);
    ref_swizzle(g, lin.data(), pitch, want.data());
    // The last argument is the direction: 0 moves linear rows into storage, 1 moves storage into
    // linear rows. The storage pointer comes first in both cases, so in the second call the first
    // argument is the source.
    tex_bl_copy(got.data(), lin.data(), pitch, g.row_bytes, g.rows, g.slices, g.th, g.td, 0);
    // This must hold before the way back is tested, since got then serves as the source. The
    // assertion leaves only this helper, which is why callers with long loops ask HasFatalFailure
    // afterwards.
    ASSERT_EQ(first_difference(got.data(), want.data(), size), size)
        << "swizzled storage differs from the reference at that byte";

    // Back to linear rows: the rows come back, the padding between them stays as it was.
    Placed back(lin_bytes, misalign, 0x5A);
    // back is filled with 0x5A, a value unlike the storage's 0xEE, so that padding copied over
    // from the storage would show up in the rows.
    tex_bl_copy(got.data(), back.data(), pitch, g.row_bytes, g.rows, g.slices, g.th, g.td, 1);
    for (size_t r = 0; r < (size_t)g.rows * g.slices; r++) {
        const uint8_t *row = back.data() + r * pitch;
        ASSERT_EQ(first_difference(row, lin.data() + r * pitch, g.row_bytes), g.row_bytes)
            << "row " << r << " differs at that byte";
        for (size_t x = g.row_bytes; x < pitch; x++)
            ASSERT_EQ(row[x], 0x5A) << "row " << r << " padding byte " << x;
    }
}

// The same with a pitch of a few bytes more than the row, in buffers as the vector placed them.
static void expect_bl_copy_matches_reference(const Geometry &g, std::mt19937_64 &rng)
{
    // The padding is 0 to 23 bytes, so rows that lie directly behind each other are covered too,
    // as are pitches that are no multiple of 16 or 32.
    expect_bl_copy_matches_reference(g, g.row_bytes + rng() % 24, 0, rng);
}

// Fixes the offsets with plain numbers, independent of ref_offset. The steps in x show the 16-byte
// pieces of a GOB row at 0, 32, 256 and 288, and the steps in y show an odd row 16 bytes on and
// the next pair of rows 64 bytes on.
TEST(TexBlOffset, PiecesRowsAndBlocks)
{
    EXPECT_EQ(nvn_bl_offset(0, 0, 0, 256, 64, 2, 0), 0u);
    EXPECT_EQ(nvn_bl_offset(16, 0, 0, 256, 64, 2, 0), 32u);
    EXPECT_EQ(nvn_bl_offset(32, 0, 0, 256, 64, 2, 0), 256u);
    EXPECT_EQ(nvn_bl_offset(48, 0, 0, 256, 64, 2, 0), 288u);
    EXPECT_EQ(nvn_bl_offset(0, 1, 0, 256, 64, 2, 0), 16u);
    EXPECT_EQ(nvn_bl_offset(0, 2, 0, 256, 64, 2, 0), 64u);
    // The next GOB column starts after the whole block, not after one GOB, so the distance grows
    // with both th and td: 512 bytes for 0 and 0, 512 << 8 = 131072 for 5 and 3.
    for (uint32_t th = 0; th <= 5; th++)
        for (uint32_t td = 0; td <= 3; td++)
            EXPECT_EQ(nvn_bl_offset(64, 0, 0, 256, 64, th, td), 512ull << (th + td))
                << "x = 64 is one block on, th " << th << " td " << td;
}

TEST(TexBlOffset, AgreesWithTheReferenceAtRandomPlaces)
{
    std::mt19937_64 rng(1);
    for (int i = 0; i < 20000; i++) {
        // Braced initializers are evaluated from left to right, so the draws land in the same
        // fields on every compiler. No storage is allocated here, which allows large geometries
        // and a td of up to 5.
        Geometry g = {(uint32_t)(rng() % 5000 + 1), (uint32_t)(rng() % 3000 + 1),
                      (uint32_t)(rng() % 40 + 1), (uint32_t)(rng() % 6), (uint32_t)(rng() % 6)};
        // The remainders keep the place inside the level; every dimension is at least 1, so none
        // of them divides by zero.
        uint32_t x = rng() % g.row_bytes, y = rng() % g.rows, z = rng() % g.slices;
        ASSERT_EQ(nvn_bl_offset(x, y, z, g.row_bytes, g.rows, g.th, g.td), ref_offset(g, x, y, z))
            << x << "," << y << "," << z << " in " << g.row_bytes << "x" << g.rows << "x"
            << g.slices << " th " << g.th << " td " << g.td;
    }
}

TEST(TexBlCopy, ShortRowGoesInPiecesToTheirOffsets)
{
    // 40 bytes: pieces of 16, 16 and 8 bytes at GOB offsets 0, 32 and 256.
    Bytes lin(40);
    for (size_t i = 0; i < lin.size(); i++)
        lin[i] = (uint8_t)(i + 1);
    // With th 0 and td 0 the one row needs a single GOB, and the 0xEE fill marks each byte the
    // copy must leave alone.
    Bytes bl(512, 0xEE);
    tex_bl_copy(bl.data(), lin.data(), 40, 40, 1, 1, 0, 0, 0);
    for (size_t i = 0; i < bl.size(); i++) {
        // The expected values are one more than the index in the row, so byte 32 of the storage
        // must hold 17, the value of lin[16], and byte 263 must hold 40, the last one.
        uint8_t expect = i < 16                ? (uint8_t)(i + 1)
                         : i >= 32 && i < 48   ? (uint8_t)(i - 32 + 17)
                         : i >= 256 && i < 264 ? (uint8_t)(i - 256 + 33)
                                               : 0xEE;
        ASSERT_EQ(bl[i], expect) << "byte " << i;
    }
}

// A level of zero rows is legal for both directions and must write to neither buffer, although the
// pitch, the row and the slice count are all nonzero.
TEST(TexBlCopy, NoRowsTouchNothing)
{
    Bytes bl(512, 0xEE), lin(64, 0x11);
    tex_bl_copy(bl.data(), lin.data(), 64, 64, 0, 1, 0, 0, 0);
    tex_bl_copy(bl.data(), lin.data(), 64, 64, 0, 1, 0, 0, 1);
    EXPECT_EQ(bl, Bytes(512, 0xEE));
    EXPECT_EQ(lin, Bytes(64, 0x11));
}

TEST(TexBlCopy, FixedCasesAgreeWithTheReference)
{
    std::mt19937_64 rng(2);
    // Every size of block, one-block images, widths that are no multiple of 64 bytes, rows that
    // several tiles of GOB columns span, every block height.
    for (uint32_t bpb : {1u, 2u, 3u, 4u, 6u, 8u, 12u, 16u}) {
        // For each block size, 37 * bpb by 61 rows gives a partial last column, {bpb, 1} is a
        // single block inside one GOB, and 301 * bpb makes long rows. With bpb 4 the first is 148
        // bytes: two whole columns and 20 bytes.
        for (uint32_t th = 0; th <= 5; th++) {
            expect_bl_copy_matches_reference({37 * bpb, 61, 1, th, 0}, rng);
            expect_bl_copy_matches_reference({bpb, 1, 1, th, 0}, rng);
            expect_bl_copy_matches_reference({70 * bpb, 9, 1, th, 0}, rng);
            expect_bl_copy_matches_reference({301 * bpb, 23, 1, th, 0}, rng);
        }
    }
    // Five slices do not fill the last slice block for any of these depths: td 1 needs three
    // blocks of 2, td 2 two blocks of 4, and td 3 one block of 8.
    for (uint32_t td = 1; td <= 3; td++)
        for (uint32_t th = 0; th <= 2; th++)
            expect_bl_copy_matches_reference({92, 19, 5, th, td}, rng);
}

// Whole GOB columns move in tiles of several: rows of one column, of a tile and a part, of whole
// tiles, each with and without a partial column after them, with every kind of bottom edge, in
// buffers on a 64-byte boundary and off it.
TEST(TexBlCopy, TilesAndTheirEdgesAgreeWithTheReference)
{
    std::mt19937_64 rng(9);
    for (uint32_t cols : {1u, 7u, 8u, 9u, 16u, 17u, 24u})
        for (uint32_t tail : {0u, 1u, 15u, 16u, 17u, 48u, 63u})
            for (uint32_t rows : {5u, 8u, 17u})
                for (size_t misalign : {(size_t)0, (size_t)4}) {
                    uint32_t row_bytes = 64 * cols + tail;
                    // The pitch is rounded up to 32 bytes so that misalign alone decides whether
                    // the rows are aligned. 7 columns and a tail of 17 make 465 bytes and a pitch
                    // of 480, or 484 with a misalign of 4.
                    size_t pitch = (row_bytes + 31) / 32 * 32 + misalign;
                    // 5 rows end inside a GOB and 8 rows fill one, both with blocks one GOB high;
                    // 17 rows get blocks of 16 rows, so the second block holds a single row.
                    expect_bl_copy_matches_reference({row_bytes, rows, 1, rows > 8 ? 1u : 0u, 0},
                                                     pitch, misalign, rng);
                    // A fatal assertion inside the helper returns from the helper only; without
                    // this check the loops would go on and report every later case as well.
                    if (HasFatalFailure())
                        return;
                }
}

// Levels of 16 MiB and more are written past the caches when their rows allow it (32-byte
// aligned, a pitch that keeps them so); the bytes are the same whichever way they were stored.
TEST(TexBlCopy, LargeLevelsAgreeWithTheReference)
{
    std::mt19937_64 rng(10);
    // 4100 RGBA8 texels across (a partial column of 16 bytes), the last GOB row partial.
    Geometry wide = {16400, 1030, 1, 4, 0};
    // 16416 is 513 * 32, so each row stays aligned like the first. The second call starts 4 bytes
    // off a boundary and its pitch of 16404 is no multiple of 32, so its rows do not meet the
    // alignment condition.
    expect_bl_copy_matches_reference(wide, 16416, 0, rng);
    expect_bl_copy_matches_reference(wide, 16404, 4, rng);
}

TEST(TexBlCopy, RandomGeometriesAgreeWithTheReference)
{
    std::mt19937_64 rng(3);
    for (int i = 0; i < 300; i++) {
        // About a third of the cases get 1 to 9 slices and the others a single one, while td is
        // drawn independently, so blocks deeper than the image occur as well.
        Geometry g = {(uint32_t)(rng() % 400 + 1), (uint32_t)(rng() % 90 + 1),
                      (uint32_t)(rng() % 3 == 0 ? rng() % 9 + 1 : 1), (uint32_t)(rng() % 6),
                      (uint32_t)(rng() % 4)};
        expect_bl_copy_matches_reference(g, rng);
        if (HasFatalFailure())
            return;
    }
}

// --- whole levels of textures -----------------------------------------------------------------

static nvn_texlayout layout_of(const nvn_texdesc &d)
{
    nvn_texlayout L;
    nvn_tex_layout(&d, &L);
    return L;
}

// A level and layer's geometry as the swizzler reports it; the test fails when there is none.
struct Level {
    Geometry g;
    // base is the offset of the level within the whole storage, layer included; size is the room
    // the level takes up to the start of the next one.
    uint64_t base, size;
    uint32_t bpb;
};

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
// A refused geometry therefore marks the test as failed, but the caller still goes on with the
// returned Level.
static Level level_of(const nvn_texdesc &d, uint32_t level, uint32_t layer)
{
    Level l = {};
    EXPECT_EQ(nvn_deswizzle_geom(&d, level, layer, &l.g.row_bytes, &l.g.rows, &l.g.slices, &l.base,
                                 &l.g.th, &l.g.td, &l.bpb),
              0)
        << "level " << level << " layer " << layer;
    // For the last level this asks for the offset one level past the end, which the callers rely
    // on to be the end of that level's data.
    l.size = nvn_tex_level_offset(&d, level + 1) - nvn_tex_level_offset(&d, level);
    return l;
}

// The textures the level tests walk: every target with block-linear storage, formats of every
// size of block from 1 to 16 bytes, 4x4 and 5x4 blocks, widths that are no multiple of a GOB and
// rows of many GOBs.
static std::vector<nvn_texdesc> sample_textures()
{
    nvn_texdesc cube = tex_desc(NVN_FORMAT_RGBA8, 24, 24, 3, NVN_TEXTURE_TARGET_CUBEMAP, 1);
    nvn_texdesc packaged = tex_desc(NVN_FORMAT_RGBA8, 40, 70, 3, NVN_TEXTURE_TARGET_3D, 9);
    packaged.pkg_block_h = 0x32; // 2 GOBs high, 8 deep
    return {
        tex_desc(NVN_FORMAT_RGBA8, 200, 150, 4, NVN_TEXTURE_TARGET_2D, 1),
        tex_desc(NVN_FORMAT_RGBA8, 1000, 300, 5, NVN_TEXTURE_TARGET_2D, 1),
        tex_desc(25 /* RGB8 */, 500, 70, 3, NVN_TEXTURE_TARGET_2D, 1),
        tex_desc(29 /* RGB16F */, 130, 50, 3, NVN_TEXTURE_TARGET_2D, 1),
        tex_desc(41 /* RGBA16F */, 300, 33, 4, NVN_TEXTURE_TARGET_2D, 1),
        tex_desc(NVN_FORMAT_R8, 333, 97, 3, NVN_TEXTURE_TARGET_2D, 1),
        tex_desc(46 /* RGBA32F */, 50, 260, 2, NVN_TEXTURE_TARGET_2D, 1),
        tex_desc(34 /* RGB32F */, 21, 13, 2, NVN_TEXTURE_TARGET_2D, 1),
        tex_desc(NVN_FORMAT_RGBA_DXT1, 64, 48, 3, NVN_TEXTURE_TARGET_2D, 1),
        tex_desc(NVN_FORMAT_RGBA_DXT5_SRGB, 90, 70, 1, NVN_TEXTURE_TARGET_RECTANGLE, 1),
        tex_desc(122 /* ASTC 5x4 */, 83, 41, 2, NVN_TEXTURE_TARGET_2D, 1),
        tex_desc(NVN_FORMAT_RGBA8, 96, 80, 2, NVN_TEXTURE_TARGET_2D_ARRAY, 3),
        tex_desc(NVN_FORMAT_RGBA8, 72, 40, 2, NVN_TEXTURE_TARGET_3D, 5),
        tex_desc(NVN_FORMAT_RGBA8, 300, 1, 3, NVN_TEXTURE_TARGET_1D, 1),
        tex_desc(22 /* RG32F */, 100, 4, 2, NVN_TEXTURE_TARGET_1D_ARRAY, 1),
        tex_desc(NVN_FORMAT_R8, 33, 33, 2, NVN_TEXTURE_TARGET_CUBEMAP_ARRAY, 12),
        cube,
        packaged,
    };
}

TEST(TexDeswizzle, EveryLevelAndLayerAgreesWithTheReference)
{
    std::mt19937_64 rng(4);
    for (const nvn_texdesc &d : sample_textures()) {
        SCOPED_TRACE(testing::Message() << "target " << d.target << " format " << d.format << " "
                                        << d.width << "x" << d.height << "x" << d.depth);
        nvn_texlayout L = layout_of(d);
        Bytes storage = random_bytes(rng, L.size);
        // The storage is carried from one level to the next: each pass reads it, then overwrites
        // its own level and layer with fresh bytes. Comparisons therefore always use the current
        // storage, never the initial one.
        for (uint32_t layer = 0; layer < L.layers; layer++) {
            for (uint32_t level = 0; level < d.levels; level++) {
                Level l = level_of(d, level, layer);
                // The order matters: the loops below read storage through ref_offset, and this
                // bound keeps those reads inside the buffer.
                ASSERT_LE(l.base + ref_size(l.g), L.size) << "the level lies inside the storage";
                ASSERT_EQ(ref_size(l.g), l.size) << "level " << level;
                // Sixteen bytes of padding per row, preset to 0x77, show whether the conversion
                // writes past row_bytes.
                size_t pitch = l.g.row_bytes + 16;
                Bytes lin(pitch * l.g.rows * l.g.slices, 0x77);
                ASSERT_EQ(nvn_deswizzle(&d, level, layer, storage.data(), lin.data(), pitch), 0);
                for (uint32_t z = 0; z < l.g.slices; z++)
                    for (uint32_t y = 0; y < l.g.rows; y++)
                        for (uint32_t x = 0; x < pitch; x++) {
                            uint8_t got = lin[pitch * ((size_t)l.g.rows * z + y) + x];
                            uint8_t want = x < l.g.row_bytes
                                               ? storage[l.base + ref_offset(l.g, x, y, z)]
                                               : 0x77;
                            ASSERT_EQ(got, want) << "level " << level << " layer " << layer
                                                 << " at " << x << "," << y << "," << z;
                        }

                // New rows swizzled in change this level and layer and nothing else.
                Bytes fresh = random_bytes(rng, lin.size());
                // The expectation starts as a copy of the entire storage, so the comparison after
                // nvn_swizzle also covers the other levels, the other layers and the block
                // padding.
                Bytes want = storage;
                ref_swizzle(l.g, fresh.data(), pitch, want.data() + l.base);
                ASSERT_EQ(nvn_swizzle(&d, level, layer, fresh.data(), pitch, storage.data()), 0);
                ASSERT_EQ(storage, want) << "nvn_swizzle of level " << level << " layer " << layer;
            }
        }
    }
}

// Needs no reference: it shows that the two directions undo each other, even where both might
// differ from the model. It takes the last level of the last layer, where a wrong base would reach
// furthest.
TEST(TexDeswizzle, SwizzleThenDeswizzleGivesTheRowsBack)
{
    std::mt19937_64 rng(5);
    for (const nvn_texdesc &d : sample_textures()) {
        nvn_texlayout L = layout_of(d);
        Bytes storage(L.size);
        uint32_t level = d.levels - 1, layer = L.layers - 1;
        Level l = level_of(d, level, layer);
        // An odd amount of padding, so most rows start off any alignment. The padding of back is
        // never filled from the storage, hence the comparison row by row over row_bytes only.
        size_t pitch = l.g.row_bytes + 3;
        Bytes rows = random_bytes(rng, pitch * l.g.rows * l.g.slices), back(rows.size());
        ASSERT_EQ(nvn_swizzle(&d, level, layer, rows.data(), pitch, storage.data()), 0);
        ASSERT_EQ(nvn_deswizzle(&d, level, layer, storage.data(), back.data(), pitch), 0);
        for (size_t r = 0; r < (size_t)l.g.rows * l.g.slices; r++)
            ASSERT_EQ(memcmp(&rows[r * pitch], &back[r * pitch], l.g.row_bytes), 0)
                << "format " << d.format << " row " << r;
    }
}

// Pins the geometry to constants. Level 3 of the 200 x 150 texture is 25 x 18 texels, so 100 bytes
// by 18 rows, and its blocks have shrunk from th 4 to th 2. The 66 x 50 BC1 texture has 17 x 13
// blocks of 8 bytes, so 136 bytes by 13 rows.
TEST(TexDeswizzleGeom, LevelsLayersAndSlices)
{
    struct Case {
        const char *what;
        nvn_texdesc d;
        uint32_t level, layer;
        Geometry g;
        uint32_t bpb;
    };
    // A description with 0 levels still has a level 0; the refusal test below shows that it has no
    // level 1.
    nvn_texdesc levels0 = tex_desc(NVN_FORMAT_RGBA8, 64, 64, 0, NVN_TEXTURE_TARGET_2D, 1);
    const Case cases[] = {
        {"2D level 0",
         tex_desc(NVN_FORMAT_RGBA8, 200, 150, 4, NVN_TEXTURE_TARGET_2D, 1),
         0,
         0,
         {800, 150, 1, 4, 0},
         4},
        {"2D level 3",
         tex_desc(NVN_FORMAT_RGBA8, 200, 150, 4, NVN_TEXTURE_TARGET_2D, 1),
         3,
         0,
         {100, 18, 1, 2, 0},
         4},
        {"BC1 blocks",
         tex_desc(NVN_FORMAT_RGBA_DXT1, 66, 50, 1, NVN_TEXTURE_TARGET_2D, 1),
         0,
         0,
         {136, 13, 1, 1, 0},
         8},
        {"3D level 1",
         tex_desc(NVN_FORMAT_RGBA8, 72, 40, 2, NVN_TEXTURE_TARGET_3D, 5),
         1,
         0,
         {144, 20, 2, 0, 1},
         4},
        {"1D array",
         tex_desc(NVN_FORMAT_RGBA8, 100, 4, 1, NVN_TEXTURE_TARGET_1D_ARRAY, 1),
         0,
         3,
         {400, 1, 1, 0, 0},
         4},
        {"array layer",
         tex_desc(NVN_FORMAT_R8, 96, 80, 2, NVN_TEXTURE_TARGET_2D_ARRAY, 3),
         1,
         2,
         {48, 40, 1, 3, 0},
         1},
        {"levels 0", levels0, 0, 0, {256, 64, 1, 3, 0}, 4},
    };
    for (const Case &c : cases) {
        Level l = level_of(c.d, c.level, c.layer);
        EXPECT_EQ(l.g.row_bytes, c.g.row_bytes) << c.what;
        EXPECT_EQ(l.g.rows, c.g.rows) << c.what;
        EXPECT_EQ(l.g.slices, c.g.slices) << c.what;
        EXPECT_EQ(l.g.th, c.g.th) << c.what;
        EXPECT_EQ(l.g.td, c.g.td) << c.what;
        EXPECT_EQ(l.bpb, c.bpb) << c.what;
        // Layers lie layer_size bytes apart and each holds its own chain of levels, so the level
        // offset is added within the layer.
        EXPECT_EQ(l.base, c.layer * layout_of(c.d).layer_size + nvn_tex_level_offset(&c.d, c.level))
            << c.what;
    }
}

// Every entry refuses a level and layer without block-linear geometry, and touches nothing.
TEST(TexDeswizzle, EntriesRefuseWhatHasNoGeometry)
{
    // Each case must be refused by all the entries in the same way, so the table holds just the
    // description and the place; the calls below are otherwise valid for an ordinary 64 x 64
    // texture.
    struct Case {
        const char *what;
        nvn_texdesc d;
        uint32_t level, layer;
    };
    nvn_texdesc ms = tex_desc(NVN_FORMAT_RGBA8, 64, 64, 1, NVN_TEXTURE_TARGET_2D_MULTISAMPLE, 1);
    ms.samples = 4;
    nvn_texdesc msa =
        tex_desc(NVN_FORMAT_RGBA8, 64, 64, 1, NVN_TEXTURE_TARGET_2D_MULTISAMPLE_ARRAY, 2);
    msa.samples = 2;
    nvn_texdesc sampled = tex_desc(NVN_FORMAT_RGBA8, 64, 64, 1, NVN_TEXTURE_TARGET_2D, 1);
    sampled.samples = 2;
    nvn_texdesc refused = tex_desc(NVN_FORMAT_RGBA8, 64, 64, 1, NVN_TEXTURE_TARGET_2D, 1);
    refused.pkg_block_h = 0x08; // a packaged block of 128 GOBs
    // Width and stride are both at the 32-bit maximum, so multiplying by the 4 bytes of a texel
    // would wrap in 32 bits. The size must be refused before any such product is used to move
    // bytes.
    nvn_texdesc wide_linear =
        tex_desc(NVN_FORMAT_RGBA8, 0xFFFFFFFF, 2, 1, NVN_TEXTURE_TARGET_2D, 1);
    wide_linear.flags = NVN_TEXTURE_FLAGS_LINEAR;
    wide_linear.stride = 0xFFFFFFFF;
    const Case cases[] = {
        {"multisample", ms, 0, 0},
        {"multisample array", msa, 0, 0},
        {"buffer", tex_desc(NVN_FORMAT_RGBA8, 64, 1, 1, NVN_TEXTURE_TARGET_BUFFER, 1), 0, 0},
        {"more than one sample", sampled, 0, 0},
        {"level past the last", tex_desc(NVN_FORMAT_RGBA8, 64, 64, 3, NVN_TEXTURE_TARGET_2D, 1), 3,
         0},
        {"level 1 of levels 0", tex_desc(NVN_FORMAT_RGBA8, 64, 64, 0, NVN_TEXTURE_TARGET_2D, 1), 1,
         0},
        {"layer past the last",
         tex_desc(NVN_FORMAT_RGBA8, 64, 64, 1, NVN_TEXTURE_TARGET_2D_ARRAY, 3), 0, 3},
        {"layer 1 of a 2D texture", tex_desc(NVN_FORMAT_RGBA8, 64, 64, 1, NVN_TEXTURE_TARGET_2D, 1),
         0, 1},
        {"layer 6 of a cube", tex_desc(NVN_FORMAT_RGBA8, 64, 64, 1, NVN_TEXTURE_TARGET_CUBEMAP, 1),
         0, 6},
        {"unknown format", tex_desc(0, 64, 64, 1, NVN_TEXTURE_TARGET_2D, 1), 0, 0},
        {"refused packaged layout", refused, 0, 0},
        {"wider than the console allows",
         tex_desc(NVN_FORMAT_RGBA8, 0xFFFFFFFF, 64, 1, NVN_TEXTURE_TARGET_2D, 1), 0, 0},
        {"more levels than the console allows",
         tex_desc(NVN_FORMAT_RGBA8, 64, 64, 0xFFFFFFFF, NVN_TEXTURE_TARGET_2D, 1), 0, 0},
        {"more layers than the console allows",
         tex_desc(NVN_FORMAT_RGBA8, 64, 64, 1, NVN_TEXTURE_TARGET_2D_ARRAY, 4096), 0, 0},
        {"linear and wider than the console allows", wide_linear, 0, 0},
    };
    // The two fills differ, so a copy in either direction would be visible. The checks after the
    // loop cover all the cases at once; the results inside the loop name the case that went wrong.
    Bytes storage(1 << 16, 0x33), buf(1 << 16, 0x44);
    for (const Case &c : cases) {
        uint32_t rb, rows, slices, th, td, bpb = 99;
        uint64_t base;
        EXPECT_EQ(
            nvn_deswizzle_geom(&c.d, c.level, c.layer, &rb, &rows, &slices, &base, &th, &td, &bpb),
            -1)
            << c.what;
        EXPECT_EQ(nvn_deswizzle(&c.d, c.level, c.layer, storage.data(), buf.data(), 1024), -1)
            << c.what;
        EXPECT_EQ(nvn_swizzle(&c.d, c.level, c.layer, buf.data(), 1024, storage.data()), -1)
            << c.what;
        // The box is 4 bytes by 1 row at the origin, deliberately not empty, since an empty box
        // may succeed without moving anything. Both directions are tried.
        EXPECT_EQ(nvn_texels_box(&c.d, c.level, c.layer, 0, 0, 0, 4, 1, storage.data(), buf.data(),
                                 1024, 1),
                  -1)
            << c.what;
        EXPECT_EQ(nvn_texels_box(&c.d, c.level, c.layer, 0, 0, 0, 4, 1, storage.data(), buf.data(),
                                 1024, 0),
                  -1)
            << c.what;
    }
    EXPECT_EQ(storage, Bytes(1 << 16, 0x33));
    EXPECT_EQ(buf, Bytes(1 << 16, 0x44));
    // bpb starts as 99 so that the 0 expected below must have been written by the call, even
    // though the call itself is refused.
    uint32_t rb, rows, slices, th, td, bpb = 99;
    uint64_t base;
    nvn_texdesc unknown = tex_desc(200, 64, 64, 1, NVN_TEXTURE_TARGET_2D, 1);
    nvn_deswizzle_geom(&unknown, 0, 0, &rb, &rows, &slices, &base, &th, &td, &bpb);
    EXPECT_EQ(bpb, 0u) << "an unknown format reports 0 bytes per block";
}

// A row is 100 * 4 = 400 bytes, so 399 is one byte short for both directions and 400 is the
// smallest pitch accepted.
TEST(TexDeswizzle, CallerPitchBelowTheRowIsRefused)
{
    nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, 100, 20, 1, NVN_TEXTURE_TARGET_2D, 1);
    Bytes storage(layout_of(d).size), lin(400 * 20);
    EXPECT_EQ(nvn_deswizzle(&d, 0, 0, storage.data(), lin.data(), 399), -1);
    EXPECT_EQ(nvn_swizzle(&d, 0, 0, lin.data(), 399, storage.data()), -1);
    EXPECT_EQ(nvn_deswizzle(&d, 0, 0, storage.data(), lin.data(), 400), 0);
}

// --- linear textures --------------------------------------------------------------------------

static nvn_texdesc linear(int target, uint32_t width, uint32_t height, uint32_t stride)
{
    // Two levels are declared so that asking for level 1 is within the level count; its refusal in
    // OnlyLevelZeroOfAFlatTexture then comes from the texture being linear. A stride of 0 leaves
    // the row distance to the library.
    nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, width, height, 2, target, 1);
    d.flags = NVN_TEXTURE_FLAGS_LINEAR;
    d.stride = stride;
    return d;
}

TEST(TexDeswizzleLinear, RowsMoveBetweenStrides)
{
    struct Case {
        nvn_texdesc d;
        // The expected distance between storage rows and the number of rows. Without a stride,
        // rows are padded to 32 bytes, so 400 becomes 416 and 132 becomes 160; a given stride such
        // as 60 is taken unrounded. The 1D texture has one row despite its height of 9.
        uint64_t storage_pitch, rows;
    };
    nvn_texdesc bc1 = linear(NVN_TEXTURE_TARGET_2D, 30, 10, 0);
    bc1.format = NVN_FORMAT_RGBA_DXT1;
    const Case cases[] = {
        {linear(NVN_TEXTURE_TARGET_2D, 100, 7, 0), 416, 7},
        {linear(NVN_TEXTURE_TARGET_RECTANGLE, 10, 5, 60), 60, 5},
        {linear(NVN_TEXTURE_TARGET_1D, 33, 9, 0), 160, 1},
        {bc1, 64, 3}, // 8 blocks of 8 bytes across, 3 block rows
    };
    std::mt19937_64 rng(6);
    for (const Case &c : cases) {
        nvn_texlayout L = layout_of(c.d);
        int bw;
        int bpb = nvn_fmt_bpb(c.d.format, &bw, nullptr);
        // Bytes of one row of format blocks, with the width rounded up to whole blocks: 30 texels
        // in blocks of 4 are 8 blocks, or 64 bytes. For formats without blocks bw is 1 and the
        // division changes nothing.
        uint64_t row = (uint64_t)bpb * ((c.d.width + bw - 1) / bw);
        // original keeps the storage as it was before nvn_swizzle, to compare the padding between
        // the storage rows afterwards.
        Bytes storage = random_bytes(rng, L.size), original = storage;
        size_t pitch = row + 5;
        Bytes lin(pitch * c.rows, 0x99);
        ASSERT_EQ(nvn_deswizzle(&c.d, 0, 0, storage.data(), lin.data(), pitch), 0);
        for (uint64_t j = 0; j < c.rows; j++) {
            EXPECT_EQ(memcmp(&lin[pitch * j], &storage[c.storage_pitch * j], row), 0) << j;
            EXPECT_EQ(lin[pitch * j + row], 0x99) << "padding stays";
        }
        Bytes fresh = random_bytes(rng, lin.size());
        ASSERT_EQ(nvn_swizzle(&c.d, 0, 0, fresh.data(), pitch, storage.data()), 0);
        for (uint64_t j = 0; j < c.rows; j++) {
            EXPECT_EQ(memcmp(&storage[c.storage_pitch * j], &fresh[pitch * j], row), 0) << j;
            EXPECT_EQ(memcmp(&storage[c.storage_pitch * j + row],
                             &original[c.storage_pitch * j + row], c.storage_pitch - row),
                      0)
                << "the storage's own padding stays";
        }
    }
}

TEST(TexDeswizzleLinear, OnlyLevelZeroOfAFlatTexture)
{
    Bytes storage(1 << 16), lin(1 << 16);
    // The plain description that the refusals below vary in one respect each. The last line
    // converts it successfully, so each refusal is due to its own change and not to the buffers or
    // the texture. A row is 64 * 4 = 256 bytes.
    nvn_texdesc d = linear(NVN_TEXTURE_TARGET_2D, 64, 16, 0);
    EXPECT_EQ(nvn_deswizzle(&d, 1, 0, storage.data(), lin.data(), 256), -1) << "level 1";
    EXPECT_EQ(nvn_deswizzle(&d, 0, 1, storage.data(), lin.data(), 256), -1) << "layer 1";
    EXPECT_EQ(nvn_deswizzle(&d, 0, 0, storage.data(), lin.data(), 255), -1) << "short pitch";
    nvn_texdesc narrow = linear(NVN_TEXTURE_TARGET_2D, 64, 16, 200);
    EXPECT_EQ(nvn_deswizzle(&narrow, 0, 0, storage.data(), lin.data(), 256), -1)
        << "a stride smaller than the row";
    nvn_texdesc array = linear(NVN_TEXTURE_TARGET_2D_ARRAY, 64, 16, 0);
    EXPECT_EQ(nvn_deswizzle(&array, 0, 0, storage.data(), lin.data(), 256), -1) << "array";
    nvn_texdesc sampled = linear(NVN_TEXTURE_TARGET_2D, 64, 16, 0);
    sampled.samples = 4;
    EXPECT_EQ(nvn_deswizzle(&sampled, 0, 0, storage.data(), lin.data(), 256), -1) << "samples";
    nvn_texdesc unknown = linear(NVN_TEXTURE_TARGET_2D, 64, 16, 0);
    unknown.format = 0;
    EXPECT_EQ(nvn_swizzle(&unknown, 0, 0, lin.data(), 256, storage.data()), -1) << "format";
    EXPECT_EQ(nvn_deswizzle(&d, 0, 0, storage.data(), lin.data(), 256), 0);
}

// --- boxes ------------------------------------------------------------------------------------

// The storage offset of byte x of row y in slice z of a level and layer, linear or block-linear.
static uint64_t texel_offset(const nvn_texdesc &d, const Level &l, uint32_t x, uint32_t y,
                             uint32_t z)
{
    // Linear textures have one level, layer and slice, so base and z play no part. The stride
    // given in the description wins over the computed one, which matches what
    // RowsMoveBetweenStrides expects.
    if (nvn_tex_is_linear(&d))
        return (d.stride ? d.stride : nvn_tex_linear_stride(&d)) * y + x;
    return l.base + ref_offset(l.g, x, y, z);
}

static void expect_boxes_match_reference(const nvn_texdesc &d, uint32_t level, uint32_t layer,
                                         const Level &l, std::mt19937_64 &rng)
{
    Bytes storage = random_bytes(rng, layout_of(d).size);
    for (int round = 0; round < 40; round++) {
        // Boxes are measured in bytes, not texels, so they may begin and end in the middle of a
        // texel or of a 16-byte piece.
        uint32_t x = rng() % l.g.row_bytes, y = rng() % l.g.rows;
        // x and y lie inside the level, so both remainders have a divisor of at least 1. The box
        // has at least one byte and one row and ends at the level's edge at the latest.
        uint32_t wb = rng() % (l.g.row_bytes - x) + 1, h = rng() % (l.g.rows - y) + 1;
        uint32_t z = rng() % l.g.slices;
        SCOPED_TRACE(testing::Message() << "level " << level << " layer " << layer << " box " << x
                                        << "," << y << "," << z << " " << wb << "x" << h);
        size_t pitch = wb + 8;
        // Eight bytes after each row of the box are preset to 0xAB and must survive the read.
        Bytes buf(pitch * h, 0xAB);
        ASSERT_EQ(
            nvn_texels_box(&d, level, layer, x, y, z, wb, h, storage.data(), buf.data(), pitch, 1),
            0);
        for (uint32_t i = 0; i < h; i++)
            for (uint32_t b = 0; b < pitch; b++) {
                uint8_t want = b < wb ? storage[texel_offset(d, l, x + b, y + i, z)] : 0xAB;
                ASSERT_EQ(buf[pitch * i + b], want) << "read row " << i << " byte " << b;
            }

        // want is built from the storage as it stands in this round, since earlier rounds have
        // already changed it. Its comparison with the whole storage shows any byte written outside
        // the box.
        Bytes fresh = random_bytes(rng, buf.size()), want = storage;
        for (uint32_t i = 0; i < h; i++)
            for (uint32_t b = 0; b < wb; b++)
                want[texel_offset(d, l, x + b, y + i, z)] = fresh[pitch * i + b];
        ASSERT_EQ(nvn_texels_box(&d, level, layer, x, y, z, wb, h, storage.data(), fresh.data(),
                                 pitch, 0),
                  0);
        ASSERT_EQ(storage, want) << "the written box, and nothing else, changed";
    }
}

TEST(TexTexelsBox, RandomBoxesAgreeWithTheReference)
{
    std::mt19937_64 rng(7);
    for (const nvn_texdesc &d : sample_textures()) {
        SCOPED_TRACE(testing::Message() << "target " << d.target << " format " << d.format);
        nvn_texlayout L = layout_of(d);
        for (uint32_t level = 0; level < d.levels; level++) {
            // One random layer per level is enough here, because the whole storage is compared and
            // a write into another layer would be noticed.
            uint32_t layer = (uint32_t)(rng() % L.layers);
            expect_boxes_match_reference(d, level, layer, level_of(d, level, layer), rng);
            if (HasFatalFailure())
                return;
        }
    }
}

TEST(TexTexelsBox, RandomBoxesOfLinearTextures)
{
    std::mt19937_64 rng(8);
    for (nvn_texdesc d : {linear(NVN_TEXTURE_TARGET_2D, 100, 30, 0),
                          linear(NVN_TEXTURE_TARGET_RECTANGLE, 17, 9, 100),
                          linear(NVN_TEXTURE_TARGET_1D, 77, 5, 0)}) {
        // The geometry is filled in by hand, with 4 bytes per texel as linear() sets RGBA8. base
        // stays 0, which texel_offset does not read for linear textures.
        Level l = {};
        l.g.row_bytes = d.width * 4;
        l.g.rows = d.target == NVN_TEXTURE_TARGET_1D ? 1 : d.height;
        l.g.slices = 1;
        expect_boxes_match_reference(d, 0, 0, l, rng);
    }
}

TEST(TexTexelsBox, EmptyBoxesAndBoxesOutsideTheLevel)
{
    // The box is given in bytes and rows, and result is the return value expected in both
    // directions: 0 for a valid or empty box, -1 for a refused one.
    struct Case {
        const char *what;
        uint32_t x, y, z, wb, h;
        int result;
    };
    // RGBA8 3D level: 288 bytes by 40 rows by 5 slices.
    const Case cases[] = {
        {"no rows", 10, 39, 4, 16, 0, 0},
        {"no bytes", 287, 5, 0, 0, 3, 0},
        {"one byte past the row", 0, 0, 0, 289, 1, -1},
        {"starting at the row's end", 288, 0, 0, 1, 1, -1},
        {"one row past the level", 0, 35, 0, 4, 6, -1},
        {"slice past the last", 0, 0, 5, 4, 1, -1},
        {"sizes that wrap around", 16, 0, 0, 0xFFFFFFF8u, 1, -1},
        {"rows that wrap around", 0, 8, 0, 4, 0xFFFFFFFCu, -1},
    };
    nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, 72, 40, 1, NVN_TEXTURE_TARGET_3D, 5);
    Bytes storage(layout_of(d).size, 0x21), buf(288 * 40, 0x43);
    for (const Case &c : cases) {
        for (int to_linear : {0, 1}) {
            EXPECT_EQ(nvn_texels_box(&d, 0, 0, c.x, c.y, c.z, c.wb, c.h, storage.data(), buf.data(),
                                     288, to_linear),
                      c.result)
                << c.what;
            // Refused and empty boxes alike must leave both buffers as they were, which the two
            // differing fills make visible.
            if (c.result != 0 || !c.wb || !c.h) {
                EXPECT_EQ(storage, Bytes(storage.size(), 0x21)) << c.what;
                EXPECT_EQ(buf, Bytes(buf.size(), 0x43)) << c.what;
            }
        }
    }

    nvn_texdesc lin = linear(NVN_TEXTURE_TARGET_2D, 64, 16, 0);
    Bytes lstore(layout_of(lin).size);
    // The whole level, 256 bytes by 16 rows, is the largest box that fits. The calls after it each
    // pass an edge by one: 1 + 256 = 257 bytes, 10 + 7 = 17 rows, slice 1.
    EXPECT_EQ(nvn_texels_box(&lin, 0, 0, 0, 0, 0, 256, 16, lstore.data(), buf.data(), 256, 1), 0);
    EXPECT_EQ(nvn_texels_box(&lin, 0, 0, 1, 0, 0, 256, 1, lstore.data(), buf.data(), 256, 1), -1)
        << "one byte past a linear row";
    EXPECT_EQ(nvn_texels_box(&lin, 0, 0, 0, 10, 0, 4, 7, lstore.data(), buf.data(), 256, 1), -1)
        << "past the last linear row";
    EXPECT_EQ(nvn_texels_box(&lin, 0, 0, 0, 0, 1, 4, 1, lstore.data(), buf.data(), 256, 1), -1)
        << "slice 1 of a linear texture";
    // Starting right at the end is allowed as long as the box has no rows: 16 + 0 does not pass
    // the 16 rows of the level.
    EXPECT_EQ(nvn_texels_box(&lin, 0, 0, 0, 16, 0, 4, 0, lstore.data(), buf.data(), 256, 1), 0)
        << "no rows";
}
