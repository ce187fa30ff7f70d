// The storage layout of NVN textures: bytes per block, linear and block-linear sizes, block
// exponents, level offsets, packaged layouts and the minimal layout setting.
#include <string>

#include <gtest/gtest.h>

#include "runtime/nvn_tex_probe.h"
#include "runtime/tex.h"
#include "tests/support/child.h"
#include "tests/support/tex_desc.h"

// Runs texture descriptors through the layout functions and compares sizes, alignments and block
// exponents with fixed values. layout_of fills the result with 0xCD first, so a field that
// nvn_tex_layout leaves unwritten shows up as garbage instead of a plausible zero.
// expect_no_layout states what a refused descriptor must give, and the cases for unknown formats,
// oversized exponents and exceeded limits share it. The sizes count GOBs of 64 bytes by 8 rows,
// 512 bytes each; tileH and tileD are powers of two, so tileH 4 means blocks 16 GOBs high.
static nvn_texlayout layout_of(const nvn_texdesc &d)
{
    nvn_texlayout L;
    memset(&L, 0xCD, sizeof L);
    nvn_tex_layout(&d, &L);
    return L;
}

// A refused descriptor has zero sizes, zero bytes per block and zero exponents, but keeps an
// alignment of 512, so code that rounds by align does not divide by zero. The level offset is
// checked as well because nvn_tex_level_offset works from the descriptor, not from the finished
// layout, and has to refuse by itself.
static void expect_no_layout(const nvn_texdesc &d)
{
    nvn_texlayout L = layout_of(d);
    EXPECT_EQ(L.size, 0u);
    EXPECT_EQ(L.layer_size, 0u);
    EXPECT_EQ(L.bpb, 0u);
    EXPECT_EQ(L.align, 512u);
    EXPECT_EQ(L.tileH, 0u);
    EXPECT_EQ(L.tileD, 0u);
    EXPECT_EQ(nvn_tex_level_offset(&d, 1), 0u);
}

// The 32-bit word at byte 36 holds the packaged block height in bits 0 to 7, four swizzles of
// three bits each from bit 8, and dsmode in bit 20. With the values set here it reads 0x1B1A22.
// Reordering or resizing a bit field moves the others, and descriptors laid out to the old
// positions would be misread.
TEST(NvnTexDesc, BitFieldsLieWhereTheRecordsExpectThem)
{
    nvn_texdesc d;
    memset(&d, 0, sizeof d);
    d.pkg_block_h = 0x22;
    d.swizzle_r = 2;
    d.swizzle_g = 3;
    d.swizzle_b = 4;
    d.swizzle_a = 5;
    d.dsmode = 1;
    uint32_t word;
    memcpy(&word, (const uint8_t *)&d + 36, 4);
    EXPECT_EQ(word, 0x22u | 2u << 8 | 3u << 11 | 4u << 14 | 5u << 17 | 1u << 20);
    d.pkg_block_h = (int8_t)0xFF;
    EXPECT_EQ(d.pkg_block_h, -1) << "the packaged block height is a signed byte";
}

// A known format gives its bytes per block and the block's size in texels, 1x1 when it is not
// compressed. Formats outside 1 to 156 give 0 bytes but still a 1x1 block, so a caller may divide
// by the block size before it looks at the byte count.
TEST(NvnFmtBpb, BytesAndBlocksOfEveryKindOfFormat)
{
    struct Case {
        int format, bpb, bw, bh;
    };
    const Case cases[] = {
        {1, 1, 1, 1},    {4, 1, 1, 1},     {9, 2, 1, 1},      {12, 4, 1, 1},     {25, 3, 1, 1},
        {33, 6, 1, 1},   {34, 12, 1, 1},   {37, 4, 1, 1},     {48, 16, 1, 1},    {49, 1, 1, 1},
        {50, 2, 1, 1},   {53, 4, 1, 1},    {54, 8, 1, 1},     {56, 4, 1, 1},     {60, 2, 1, 1},
        {64, 4, 1, 1},   {65, 8, 4, 4},    {66, 8, 4, 4},     {67, 16, 4, 4},    {68, 16, 4, 4},
        {69, 8, 4, 4},   {70, 8, 4, 4},    {72, 16, 4, 4},    {73, 8, 4, 4},     {74, 8, 4, 4},
        {75, 16, 4, 4},  {80, 16, 4, 4},   {81, 1, 1, 1},     {96, 6, 1, 1},     {98, 12, 1, 1},
        {104, 16, 1, 1}, {108, 4, 1, 1},   {112, 4, 1, 1},    {117, 8, 1, 1},    {120, 16, 1, 1},
        {121, 16, 4, 4}, {122, 16, 5, 4},  {127, 16, 8, 6},   {134, 16, 12, 12}, {135, 16, 4, 4},
        {142, 16, 8, 8}, {143, 16, 10, 5}, {148, 16, 12, 12}, {149, 2, 1, 1},    {152, 2, 1, 1},
        {153, 4, 1, 1},  {156, 4, 1, 1},   {0, 0, 1, 1},      {-1, 0, 1, 1},     {157, 0, 1, 1},
        {511, 0, 1, 1},
    };
    for (const Case &c : cases) {
        // Starting from -1 exposes an out parameter that was never written, above all for the
        // unknown formats, where an early return could skip both.
        int bw = -1, bh = -1;
        EXPECT_EQ(nvn_fmt_bpb(c.format, &bw, &bh), c.bpb) << "format " << c.format;
        EXPECT_EQ(bw, c.bw) << "format " << c.format;
        EXPECT_EQ(bh, c.bh) << "format " << c.format;
    }
    // Both out pointers are optional: callers that need just the byte count pass null.
    EXPECT_EQ(nvn_fmt_bpb(NVN_FORMAT_RGBA8, nullptr, nullptr), 4);
    for (int f = 1; f <= 156; f++)
        EXPECT_NE(nvn_fmt_bpb(f, nullptr, nullptr), 0) << "every NVN format is known: " << f;
}

// Block heights and sizes of the texture layout probe's 40 shapes, which step across every
// block-height threshold with their whole mip chains: one layer, no depth blocks, every one
// aligned to a GOB.
TEST(NvnTexLayout, BlockHeightsAndSizesAcrossTheThresholds)
{
    // The expected values come from the table that the layout probe also uses, so a change to a
    // row of layout_cases affects both tests.
    for (const LayoutCase &c : layout_cases) {
        nvn_texlayout L = layout_of(tex_desc(c.format, c.width, c.height, c.levels));
        EXPECT_EQ(L.tileH, c.h) << c.format << " " << c.width << "x" << c.height;
        EXPECT_EQ(L.size, c.size) << c.format << " " << c.width << "x" << c.height;
        EXPECT_EQ(L.layer_size, c.size);
        EXPECT_EQ(L.align, 512u);
        EXPECT_EQ(L.layers, 1u);
        EXPECT_EQ(L.tileD, 0u);
    }
}

// Sizes are GOB columns times GOB rows, rounded up to whole blocks, times slices and layers. BC1
// 64x48 is 16x12 blocks of 8 bytes: 128 bytes a row are 2 columns, 12 rows fit one block of 2
// GOBs, and 2 x 2 x 512 is 2048. The 3D rows expect height exponent 0 even at 512 rows, and a
// depth exponent that follows the depth.
TEST(NvnTexLayout, ShapesOfTheOtherTargets)
{
    struct Case {
        const char *what;
        nvn_texdesc d;
        uint64_t size, layer_size;
        uint32_t layers, tileH, tileD;
    };
    // With four samples the 64x64 texture is laid out as 128x128: 512 bytes a row are 8 columns,
    // 128 rows are one block of 16 GOBs, and 8 x 16 x 512 gives 65536.
    nvn_texdesc ms = tex_desc(NVN_FORMAT_RGBA8, 64, 64, 1, NVN_TEXTURE_TARGET_2D_MULTISAMPLE);
    ms.samples = 4;
    // Zero levels and zero depth count as one, so these two expect the same numbers as their
    // neighbours with 1 in that field.
    nvn_texdesc levels0 = tex_desc(NVN_FORMAT_RGBA8, 256, 256, 0);
    nvn_texdesc depth0 = tex_desc(NVN_FORMAT_RGBA8, 16, 16, 1, NVN_TEXTURE_TARGET_3D, 0);
    const Case cases[] = {
        // 1024 bytes a row are 16 GOB columns; 256 rows, one and a half of them 384: 16 GOBs.
        {"2D 256x256", tex_desc(NVN_FORMAT_RGBA8, 256, 256), 262144, 262144, 1, 4, 0},
        {"2D with levels 0", levels0, 262144, 262144, 1, 4, 0},
        {"3D depth 4", tex_desc(NVN_FORMAT_RGBA8, 16, 16, 1, NVN_TEXTURE_TARGET_3D, 4), 4096, 4096,
         1, 0, 2},
        {"3D depth 1", tex_desc(NVN_FORMAT_RGBA8, 16, 16, 1, NVN_TEXTURE_TARGET_3D, 1), 1024, 1024,
         1, 0, 0},
        {"3D depth 0", depth0, 1024, 1024, 1, 0, 0},
        {"3D tall", tex_desc(NVN_FORMAT_RGBA8, 16, 512, 1, NVN_TEXTURE_TARGET_3D, 2), 65536, 65536,
         1, 0, 1},
        // Levels of 2560 bytes; each layer starts on a block of level 0 (2 GOBs).
        {"cube map", tex_desc(NVN_FORMAT_RGBA8, 16, 16, 4, NVN_TEXTURE_TARGET_CUBEMAP, 1), 18432,
         3072, 6, 1, 0},
        {"2D array", tex_desc(NVN_FORMAT_RGBA8, 16, 16, 4, NVN_TEXTURE_TARGET_2D_ARRAY, 3), 9216,
         3072, 3, 1, 0},
        {"1D array", tex_desc(NVN_FORMAT_RGBA8, 100, 3, 1, NVN_TEXTURE_TARGET_1D_ARRAY), 10752,
         3584, 3, 0, 0},
        {"1D", tex_desc(NVN_FORMAT_RGBA8, 100, 77, 2, NVN_TEXTURE_TARGET_1D), 3584 + 2048,
         3584 + 2048, 1, 0, 0},
        // Four samples widen 64x64 to 128x128 texels.
        {"2D multisample", ms, 65536, 65536, 1, 4, 0},
        {"BC1 64x48", tex_desc(NVN_FORMAT_RGBA_DXT1, 64, 48), 2048, 2048, 1, 1, 0},
    };
    for (const Case &c : cases) {
        // layer_size is the distance between layers and size is that times the layer count: the
        // cube map's levels take 1024 + 3 x 512 = 2560 bytes, rounded up to its 1024-byte block as
        // 3072, and six faces make 18432.
        nvn_texlayout L = layout_of(c.d);
        EXPECT_EQ(L.size, c.size) << c.what;
        EXPECT_EQ(L.layer_size, c.layer_size) << c.what;
        EXPECT_EQ(L.layers, c.layers) << c.what;
        EXPECT_EQ(L.tileH, c.tileH) << c.what;
        EXPECT_EQ(L.tileD, c.tileD) << c.what;
        EXPECT_EQ(L.align, 512u) << c.what;
        EXPECT_EQ(L.bpb, (uint32_t)nvn_fmt_bpb(c.d.format, nullptr, nullptr)) << c.what;
    }
}

// A linear size is the row stride times the height. A stride of 0 asks for the computed one,
// rounded up to 32 bytes or to 128 for a render target: 40 texels are 160 bytes, kept as they are
// in the first case but raised to 256 in the second, hence 640 against 1024 for 4 rows. An
// explicit stride is used unrounded.
TEST(NvnTexLayout, LinearTextures)
{
    struct Case {
        const char *what;
        uint32_t width, height, stride;
        int flags;
        uint64_t size;
        uint32_t align;
    };
    const Case cases[] = {
        {"render target 40x4", 40, 4, 0, NVN_TEXTURE_FLAGS_LINEAR_RENDER_TARGET, 1024, 128},
        {"linear 40x4", 40, 4, 0, NVN_TEXTURE_FLAGS_LINEAR, 640, 32},
        {"linear 64x8", 64, 8, 0, NVN_TEXTURE_FLAGS_LINEAR, 2048, 32},
        {"linear 32x32", 32, 32, 0, NVN_TEXTURE_FLAGS_LINEAR, 4096, 32},
        // 400 bytes a row rounded up to 416, or to 512 for a render target.
        {"linear 100 wide", 100, 3, 0, NVN_TEXTURE_FLAGS_LINEAR, 3 * 416, 32},
        {"render target 100 wide", 100, 3, 0, NVN_TEXTURE_FLAGS_LINEAR_RENDER_TARGET, 3 * 512, 128},
        {"explicit stride", 100, 3, 1000, NVN_TEXTURE_FLAGS_LINEAR, 3000, 32},
    };
    for (const Case &c : cases) {
        // Five levels are requested on purpose: linear storage covers level 0 alone, so the count
        // must not enlarge the size or produce a level offset.
        nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, c.width, c.height, 5);
        d.flags = c.flags;
        d.stride = c.stride;
        nvn_texlayout L = layout_of(d);
        EXPECT_EQ(L.size, c.size) << c.what;
        EXPECT_EQ(L.layer_size, c.size) << c.what;
        EXPECT_EQ(L.align, c.align) << c.what;
        EXPECT_EQ(L.tileH, 0u) << c.what;
        EXPECT_EQ(nvn_tex_level_offset(&d, 1), 0u) << "a linear texture has no level offsets";
    }
    nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, 100, 3);
    d.flags = NVN_TEXTURE_FLAGS_LINEAR;
    EXPECT_EQ(nvn_tex_linear_stride(&d), 416u);
    EXPECT_TRUE(nvn_tex_is_linear(&d));
    // The flags field is replaced, not added to: the minimal layout flag by itself must not make a
    // texture linear.
    d.flags = NVN_TEXTURE_FLAGS_MINIMAL_LAYOUT;
    EXPECT_FALSE(nvn_tex_is_linear(&d));
}

// Buffer textures have no rows or levels, so the height of 77 and the 3 levels given here must
// leave the size at 1000 texels. The alignment is not simply the texel size: 12-byte RGB32F aligns
// to 4, its component, while the 8-byte and 1-byte formats align to their whole texel.
TEST(NvnTexLayout, BufferTexturesAreWidthTimesBytes)
{
    struct Case {
        int format;
        uint32_t align;
    };
    // RGB32F has 12 bytes per texel, RG32F 8, R8 1.
    for (Case c : {Case{34, 4}, Case{22, 8}, Case{1, 1}}) {
        nvn_texdesc d = tex_desc(c.format, 1000, 77, 3, NVN_TEXTURE_TARGET_BUFFER);
        nvn_texlayout L = layout_of(d);
        uint32_t bpb = (uint32_t)nvn_fmt_bpb(c.format, nullptr, nullptr);
        EXPECT_EQ(L.size, 1000u * bpb) << c.format;
        EXPECT_EQ(L.layer_size, 1000u * bpb) << c.format;
        EXPECT_EQ(L.align, c.align) << c.format;
        EXPECT_EQ(nvn_tex_level_offset(&d, 1), 0u);
    }
}

// The values sit on both sides of the known range, and the negative one guards against a table
// lookup with a signed index. The 64x64 size and 3 levels are valid, so the format is the sole
// reason for the refusal.
TEST(NvnTexLayout, UnknownFormatsHaveNoStorage)
{
    for (int format : {0, 157, -3})
        expect_no_layout(tex_desc(format, 64, 64, 3));
    int bw = 0, bh = 0;
    EXPECT_EQ(nvn_fmt_bpb(0, &bw, &bh), 0);
    EXPECT_EQ(bw, 1);
    EXPECT_EQ(bh, 1);
}

// Each offset is the sum of the levels before it. Level 0 is 160 bytes wide, 3 GOB columns, by one
// block of 16 GOBs: 3 x 16 x 512 = 0x6000. Level 1 has 2 columns of 8 GOBs, 0x2000, and from level
// 4 down a level is a single GOB of 0x200.
TEST(NvnTexLayout, LevelOffsetsOfAMipChain)
{
    nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, 40, 128, 8);
    const uint64_t offsets[] = {0, 0x6000, 0x8000, 0x8800, 0x8C00, 0x8E00, 0x9000, 0x9200, 0x9400};
    for (uint32_t level = 0; level < 9; level++)
        EXPECT_EQ(nvn_tex_level_offset(&d, level), offsets[level]) << "level " << level;
    EXPECT_EQ(layout_of(d).size, 0x9400u) << "the level after the last is the whole size";
    nvn_texdesc one = tex_desc(NVN_FORMAT_RGBA8, 40, 128, 1);
    EXPECT_EQ(nvn_tex_level_offset(&one, 0), 0u);
}

// Level 0 takes its exponent from the height, and smaller levels halve the block while the halved
// one still holds their rows. DXT5 160x160 has 40 block rows in 32-row blocks; level 1 has 20, too
// many for 16, so it keeps them; level 2 has 10 and drops to 16 rows, level 3 has 5 and drops to
// 8.
TEST(NvnTexLayout, BlockExponentsShrinkWithTheLevels)
{
    nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA_DXT5_SRGB, 160, 160, 8);
    // Blocks of 4 GOBs for 40 and 20 block rows, of 2 for 10, of 1 from 5 rows down.
    const uint32_t heights[] = {2, 2, 1, 0, 0, 0, 0, 0};
    for (uint32_t level = 0; level < 8; level++) {
        uint32_t th = 99, td = 99;
        nvn_tex_level_tiles(&d, level, &th, &td);
        EXPECT_EQ(th, heights[level]) << "level " << level;
        EXPECT_EQ(td, 0u);
    }
    d.pkg_block_h = 4; // packaged layout byte 3
    uint32_t th, td;
    nvn_tex_level_tiles(&d, 0, &th, &td);
    EXPECT_EQ(th, 3u) << "the packaged block height wins over the automatic one";

    // The depth exponent shrinks in the same way: 8, 4 and 2 slices give 3, 2 and 1.
    nvn_texdesc vol = tex_desc(NVN_FORMAT_RGBA8, 16, 16, 3, NVN_TEXTURE_TARGET_3D, 8);
    const uint32_t depths[] = {3, 2, 1};
    for (uint32_t level = 0; level < 3; level++) {
        nvn_tex_level_tiles(&vol, level, &th, &td);
        EXPECT_EQ(th, 0u);
        EXPECT_EQ(td, depths[level]) << "level " << level;
    }
    // A single row of texels needs no blocks, however wide it is.
    nvn_texdesc line = tex_desc(NVN_FORMAT_RGBA8, 4096, 1, 1, NVN_TEXTURE_TARGET_1D);
    nvn_tex_level_tiles(&line, 0, &th, &td);
    EXPECT_EQ(th + td, 0u);
}

// pkg_block_h holds the packaged byte plus one, which leaves 0 free to mean that there is no
// packaged layout. The low nibble of the byte is the height exponent and the high nibble the depth
// exponent, so tests add 1 to the byte they want.
TEST(NvnTexLayout, PackagedLayoutSetsTheExponents)
{
    nvn_texdesc vol = tex_desc(NVN_FORMAT_RGBA8, 64, 64, 1, NVN_TEXTURE_TARGET_3D, 16);
    vol.pkg_block_h = 0x22; // packaged byte 0x21: height exponent 1, depth exponent 2
    nvn_texlayout L = layout_of(vol);
    EXPECT_EQ(L.tileH, 1u);
    EXPECT_EQ(L.tileD, 2u);
    EXPECT_EQ(L.size, 4u * 4 * 4 * 4096) << "4 GOB columns, 4 blocks down, 4 deep, 4096 each";

    nvn_texdesc flat = tex_desc(NVN_FORMAT_RGBA8, 64, 64);
    flat.pkg_block_h = 0x22;
    L = layout_of(flat);
    EXPECT_EQ(L.tileH, 1u);
    EXPECT_EQ(L.tileD, 0u) << "a 2D texture has no depth exponent";

    // A 2D texture ignores the depth nibble, whatever it holds.
    flat.pkg_block_h = 0x61;
    // Stored 0x61 is byte 0x60: height exponent 0 and a depth nibble of 6, which would be refused
    // on a 3D texture. Here 256 bytes by 64 rows are 4 x 8 GOBs.
    L = layout_of(flat);
    EXPECT_EQ(L.tileH, 0u);
    EXPECT_EQ(L.size, 4u * 8 * 512);

    // Without a packaged layout, the automatic choice.
    flat.pkg_block_h = 0;
    EXPECT_EQ(layout_of(flat).tileH, 3u);
}

// The highest exponent accepted is 5, or 32 GOBs. The depth nibble is judged for the 3D rows, the
// height nibble for the others, and a bad one gives no layout at all rather than a clamped block.
TEST(NvnTexLayout, PackagedExponentsBeyondTheGpusAreRefused)
{
    struct Case {
        int target;
        uint8_t byte; // the packaged layout's first byte
    };
    // Shifted as they stand, these would make blocks of up to 2^39 bytes.
    for (Case c : {Case{NVN_TEXTURE_TARGET_2D, 0x06}, Case{NVN_TEXTURE_TARGET_2D, 0x0F},
                   Case{NVN_TEXTURE_TARGET_3D, 0x60}, Case{NVN_TEXTURE_TARGET_3D, 0xF5},
                   Case{NVN_TEXTURE_TARGET_2D_ARRAY, 0x07}}) {
        nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, 64, 64, 2, c.target, 4);
        // Adding 1 to 0xF5 gives 0xF6, a negative number in the signed field, which must be
        // refused like the positive ones.
        d.pkg_block_h = (int8_t)(c.byte + 1);
        SCOPED_TRACE(c.byte);
        expect_no_layout(d);
        uint32_t th = 99, td = 99;
        nvn_tex_level_tiles(&d, 0, &th, &td);
        EXPECT_EQ(th + td, 0u);
    }
    nvn_texdesc top = tex_desc(NVN_FORMAT_RGBA8, 64, 256, 1, NVN_TEXTURE_TARGET_3D, 64);
    top.pkg_block_h = 0x56; // 32 GOBs high and deep: the largest blocks there are
    nvn_texlayout L = layout_of(top);
    EXPECT_EQ(L.tileH, 5u);
    EXPECT_EQ(L.tileD, 5u);
    EXPECT_EQ(L.size, 4u * (512u << 10) * 2) << "4 GOB columns, one block down, two deep";
}

// The console's limits: each case at its limit has a layout, one past it (or a value that wraps
// or loops when trusted) has none.
TEST(NvnTexLayout, TexturesBeyondTheConsolesLimitsHaveNoLayout)
{
    const int RGBA32F = 46;
    struct Case {
        const char *what;
        nvn_texdesc at, beyond;
    };
    // A width of 0xFFFFFFFF times 4 bytes does not fit in 32 bits, so a stride computed before the
    // limit check could come out small and look valid.
    nvn_texdesc lin = tex_desc(NVN_FORMAT_RGBA8, 16384, 16384);
    lin.flags = NVN_TEXTURE_FLAGS_LINEAR;
    nvn_texdesc lin_wide = lin;
    lin_wide.width = 0xFFFFFFFF;
    const Case cases[] = {
        {"width", tex_desc(RGBA32F, 16384, 1), tex_desc(RGBA32F, 16385, 1)},
        {"height", tex_desc(RGBA32F, 1, 16384), tex_desc(RGBA32F, 1, 16385)},
        {"width that wraps", tex_desc(RGBA32F, 16384, 1), tex_desc(RGBA32F, 0xFFFFFFFF, 1)},
        {"levels", tex_desc(RGBA32F, 64, 64, 15), tex_desc(RGBA32F, 64, 64, 16)},
        {"levels that loop 4 billion times", tex_desc(RGBA32F, 64, 64, 15),
         tex_desc(RGBA32F, 64, 64, 0xFFFFFFFF)},
        {"3D width", tex_desc(RGBA32F, 2048, 1, 1, NVN_TEXTURE_TARGET_3D),
         tex_desc(RGBA32F, 2049, 1, 1, NVN_TEXTURE_TARGET_3D)},
        {"3D height", tex_desc(RGBA32F, 1, 2048, 1, NVN_TEXTURE_TARGET_3D),
         tex_desc(RGBA32F, 1, 2049, 1, NVN_TEXTURE_TARGET_3D)},
        {"3D depth", tex_desc(RGBA32F, 1, 1, 1, NVN_TEXTURE_TARGET_3D, 2048),
         tex_desc(RGBA32F, 1, 1, 1, NVN_TEXTURE_TARGET_3D, 2049)},
        {"2D array layers", tex_desc(RGBA32F, 16, 16, 1, NVN_TEXTURE_TARGET_2D_ARRAY, 2048),
         tex_desc(RGBA32F, 16, 16, 1, NVN_TEXTURE_TARGET_2D_ARRAY, 2049)},
        {"cube array layers", tex_desc(RGBA32F, 16, 16, 1, NVN_TEXTURE_TARGET_CUBEMAP_ARRAY, 2048),
         tex_desc(RGBA32F, 16, 16, 1, NVN_TEXTURE_TARGET_CUBEMAP_ARRAY, 0xFFFFFFFF)},
        {"1D array layers (its height)",
         tex_desc(RGBA32F, 16, 2048, 1, NVN_TEXTURE_TARGET_1D_ARRAY),
         tex_desc(RGBA32F, 16, 2049, 1, NVN_TEXTURE_TARGET_1D_ARRAY)},
        {"buffer texels", tex_desc(RGBA32F, 134217728, 1, 1, NVN_TEXTURE_TARGET_BUFFER),
         tex_desc(RGBA32F, 134217729, 1, 1, NVN_TEXTURE_TARGET_BUFFER)},
        {"linear width", lin, lin_wide},
    };
    // The accepted half of each pair matters as much as the refused one: it catches a limit set
    // one too low. The level limit is a plain count, since 15 levels pass on a 64x64 texture whose
    // full chain has 7.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(nvn_tex_within_limits(&c.at));
        nvn_texlayout L = layout_of(c.at);
        EXPECT_GT(L.bpb, 0u);
        EXPECT_GT(L.size, 0u);
        EXPECT_FALSE(nvn_tex_within_limits(&c.beyond));
        expect_no_layout(c.beyond);
        EXPECT_EQ(layout_of(c.beyond).layers, 0u) << "no layer to address";
    }
    // What a 2D texture does not use is not checked: its depth, and the height of a 1D one.
    nvn_texdesc deep_2d = tex_desc(RGBA32F, 64, 64, 1, NVN_TEXTURE_TARGET_2D, 99999);
    nvn_texdesc tall_1d = tex_desc(RGBA32F, 64, 99999, 1, NVN_TEXTURE_TARGET_1D);
    EXPECT_TRUE(nvn_tex_within_limits(&deep_2d));
    EXPECT_TRUE(nvn_tex_within_limits(&tall_1d));
}

// The largest texture the limits let through: its sizes are exact, nothing wraps.
TEST(NvnTexLayout, TheLargestArrayWithinTheLimitsKeepsExactSizes)
{
    // One layer already exceeds 32 bits: level 0 is 16384 x 16384 x 16 = 2^32 bytes, and the chain
    // below adds about a third. Any 32-bit step in the sums would fall below the lower bound.
    nvn_texdesc d = tex_desc(46, 16384, 16384, 15, NVN_TEXTURE_TARGET_2D_ARRAY, 2048); // RGBA32F
    nvn_texlayout L = layout_of(d);
    ASSERT_EQ(L.layers, 2048u);
    EXPECT_GE(L.layer_size, 16384ull * 16384 * 16 * 4 / 3) << "level 0 and the chain below it";
    EXPECT_LT(L.layer_size, 16384ull * 16384 * 16 * 2);
    EXPECT_EQ(L.size, 2048 * L.layer_size);
    // The offset one past the last of the 15 levels is the unrounded length of the chain.
    uint64_t block = 512u << L.tileH, levels = nvn_tex_level_offset(&d, 15);
    EXPECT_EQ(L.layer_size, (levels + block - 1) / block * block)
        << "the levels, rounded up to a whole block, fill a layer";
}

// Stored 3 is byte 2, blocks of 4 GOBs. The 40 rows need 5 GOBs and so take 2 blocks: 4 columns x
// 8 x 512 = 16384, with no shrinking to the 10240 bytes that the minimal layout alone would give.
TEST(NvnTexLayout, PackagedLayoutKeepsItsExponentsUnderMinimalLayout)
{
    nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, 64, 40);
    d.flags = NVN_TEXTURE_FLAGS_MINIMAL_LAYOUT;
    d.pkg_block_h = 3;
    nvn_texlayout L = layout_of(d);
    EXPECT_EQ(L.tileH, 2u);
    EXPECT_EQ(L.size, 16384u);
}

// Run in child programs by NvnTexMinimal.FollowsTheSetting under the setting's values.
TEST(NvnTexMinimal, DISABLED_Taken)
{
    nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, 64, 40);
    d.flags = NVN_TEXTURE_FLAGS_MINIMAL_LAYOUT;
    nvn_texlayout L = layout_of(d);
    EXPECT_EQ(L.tileH, 0u);
    EXPECT_EQ(L.size, 10240u) << "5 GOB rows instead of 2 blocks of 4";
    // 64 rows fill a block of 8 GOBs exactly: nothing to save, the exponent stays.
    d.height = 64;
    L = layout_of(d);
    EXPECT_EQ(L.tileH, 3u);
    EXPECT_EQ(L.size, 16384u);
}

// With the setting off the flag has no effect, and the texture keeps its automatic blocks of 4
// GOBs.
TEST(NvnTexMinimal, DISABLED_Ignored)
{
    nvn_texdesc d = tex_desc(NVN_FORMAT_RGBA8, 64, 40);
    d.flags = NVN_TEXTURE_FLAGS_MINIMAL_LAYOUT;
    nvn_texlayout L = layout_of(d);
    EXPECT_EQ(L.tileH, 2u);
    EXPECT_EQ(L.size, 16384u);
}

// The value "0" turns the minimal layout off; "00" and "false" do not, so the setting is compared
// as text and not parsed as a number or a truth value.
TEST(NvnTexMinimal, FollowsTheSetting)
{
    struct Case {
        const char *env;
        const char *test;
    };
    // The setting is read once per process, so each value gets a fresh program.
    const Case cases[] = {
        {"ZYQ_MINIMAL_LAYOUT=0", "NvnTexMinimal.DISABLED_Ignored"},
        {"ZYQ_MINIMAL_LAYOUT=00", "NvnTexMinimal.DISABLED_Taken"},
        {"ZYQ_MINIMAL_LAYOUT=false", "NvnTexMinimal.DISABLED_Taken"},
        {"ZYQ_MINIMAL_LAYOUT=", "NvnTexMinimal.DISABLED_Taken"},
    };
    for (const Case &c : cases) {
        ChildResult r = run_program({test_program_path(), "--gtest_also_run_disabled_tests",
                                     std::string("--gtest_filter=") + c.test},
                                    {c.env});
        EXPECT_TRUE(r.exited && r.status == 0) << c.env << "\n" << r.out << r.err;
        // A filter that matches nothing also exits with status 0, so a renamed test would pass
        // unnoticed without this check that one test really ran.
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << c.env << "\n" << r.out;
    }
}
