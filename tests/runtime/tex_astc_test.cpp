// ASTC decoding on the CPU, compared bit for bit with Arm's codec (libastcenc) in its unorm8
// decode mode: images it encodes, random blocks of every kind, and hand-built void extents, HDR
// endpoints and illegal blocks, for all 14 footprints in linear and sRGB.
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/tex.h"
#include "tests/support/astc_images.h"
#include "tests/support/astcenc_ref.h"

namespace
{

// Block size in texels. Nothing is checked here, so tests can also build sizes the format does not
// have.
struct Footprint {
    unsigned bw, bh;
};

const Footprint FOOTPRINTS[14] = {{4, 4}, {5, 4},  {5, 5},  {6, 5},  {6, 6},   {8, 5},   {8, 6},
                                  {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};

// Opaque magenta, the colour expected for texels that cannot be decoded.
const uint8_t MAGENTA[4] = {255, 0, 255, 255};

std::string case_name(const Footprint &f, bool srgb)
{
    return std::to_string(f.bw) + "x" + std::to_string(f.bh) + (srgb ? " sRGB" : " linear");
}

// Where two decodes of a width x height image first differ, or "" when they are equal.
std::string first_difference(const std::vector<uint8_t> &ours, const std::vector<uint8_t> &theirs,
                             unsigned width, const Footprint &f)
{
    // Steps through whole RGBA texels; both buffers must have the same length. With a width of 49,
    // byte 400 is texel 100, which is (2,2).
    for (size_t i = 0; i < ours.size(); i += 4)
        if (memcmp(&ours[i], &theirs[i], 4)) {
            unsigned x = (unsigned)(i / 4 % width), y = (unsigned)(i / 4 / width);
            char text[160];
            snprintf(text, sizeof text,
                     "texel (%u,%u) of block (%u,%u): ours %02x%02x%02x%02x, astcenc "
                     "%02x%02x%02x%02x",
                     x, y, x / f.bw, y / f.bh, ours[i], ours[i + 1], ours[i + 2], ours[i + 3],
                     theirs[i], theirs[i + 1], theirs[i + 2], theirs[i + 3]);
            return text;
        }
    return "";
}

// Decodes the blocks of a width x height image with both decoders and compares.
std::string compare_with_astcenc(AstcencCodec &codec, const std::vector<uint8_t> &blocks,
                                 unsigned width, unsigned height, const Footprint &f, bool srgb)
{
    // The two buffers start with different fills, so a texel that neither decoder writes is
    // reported as a difference instead of passing as equal.
    std::vector<uint8_t> ours((size_t)width * height * 4, 0x5A), theirs(ours.size(), 0xA5);
    astc_decode_ldr(blocks.data(), width, height, f.bw, f.bh, srgb, ours.data());
    codec.decode(blocks.data(), width, height, theirs.data());
    return first_difference(ours, theirs, width, f);
}

// A block written field by field: fields from the low end, weights from the top down (bit
// reversed, as the format stores them).
struct BlockBits {
    uint8_t b[16] = {};
    // Clears each bit before setting it, so a later put can overwrite part of an earlier field;
    // the illegal void extents rely on this. Bit 0 is the low bit of byte 0, and pos + n must not
    // pass 128. Returning the block allows chaining.
    BlockBits &put(unsigned pos, unsigned n, uint64_t v)
    {
        for (unsigned i = 0; i < n; i++, pos++)
            b[pos / 8] = (uint8_t)((b[pos / 8] & ~(1u << pos % 8)) | (v >> i & 1) << pos % 8);
        return *this;
    }
    // The low bit of the first weight lands on bit 127 and its next bit on 126. With 2-bit weights
    // {0, 1}, bits 127 and 126 stay clear, bit 125 is set and bit 124 is clear.
    BlockBits &weights(const std::vector<unsigned> &w, unsigned bits)
    {
        unsigned pos = 127;
        for (unsigned v : w)
            for (unsigned i = 0; i < bits; i++, pos--)
                put(pos, 1, v >> i & 1);
        return *this;
    }
};

// A void-extent block: extent coordinates and the four 16-bit channels.
BlockBits void_extent(unsigned s0, unsigned s1, unsigned t0, unsigned t1, const uint16_t rgba[4])
{
    // 0xDFC sets bits 2 to 8, 10 and 11 and leaves bit 9, the HDR flag, clear. The four 13-bit
    // coordinates then fill bits 12 to 63 exactly, and the colour takes the upper half.
    BlockBits b;
    b.put(0, 12, 0xDFC).put(12, 13, s0).put(25, 13, s1).put(38, 13, t0).put(51, 13, t1);
    for (int c = 0; c < 4; c++)
        b.put(64 + 16 * c, 16, rgba[c]);
    return b;
}

// The return value of astc_decode_block with the texels of both decoders; ok says nothing about
// astcenc's side.
struct BlockDecode {
    bool ok;
    std::vector<uint8_t> ours, theirs;
};

// Treats the block as an image of exactly one footprint, so no texel is clipped. The fills differ
// for the same reason as in compare_with_astcenc.
BlockDecode decode_both(const BlockBits &block, const Footprint &f, bool srgb)
{
    BlockDecode d;
    d.ours.assign(f.bw * f.bh * 4, 0x5A);
    d.theirs.assign(d.ours.size(), 0xA5);
    d.ok = astc_decode_block(block.b, f.bw, f.bh, srgb, d.ours.data());
    AstcencCodec codec(f.bw, f.bh, srgb);
    codec.decode(block.b, f.bw, f.bh, d.theirs.data());
    return d;
}

bool all_texels(const std::vector<uint8_t> &rgba, const uint8_t texel[4])
{
    for (size_t i = 0; i < rgba.size(); i += 4)
        if (memcmp(&rgba[i], texel, 4))
            return false;
    return true;
}

} // namespace

// --- against libastcenc ------------------------------------------------------------------------

TEST(TexAstc, ImagesAstcencEncodedDecodeAsAstcencDecodesThem)
{
    // Filled over all footprints and checked after the loops, since no single image has to use
    // every partition count or endpoint mode.
    std::set<unsigned> partitions, modes;
    int dual = 0;
    for (const Footprint &f : FOOTPRINTS)
        for (bool srgb : {false, true}) {
            SCOPED_TRACE(case_name(f, srgb));
            // Edge blocks cut on both sides.
            unsigned width = 13 * f.bw - 3, height = 11 * f.bh - 1;
            AstcencCodec codec(f.bw, f.bh, srgb, ASTCENC_PRE_MEDIUM);
            std::vector<uint8_t> blocks = codec.encode(
                astc_test_image(width, height, f.bw * 100 + f.bh + srgb), width, height);
            EXPECT_EQ(compare_with_astcenc(codec, blocks, width, height, f, srgb), "");
            for (size_t i = 0; i < blocks.size(); i += 16) {
                // Constant and error blocks have no colour endpoints, so they would add nothing
                // meaningful to the statistics.
                astcenc_block_info info = codec.info(&blocks[i]);
                if (info.is_constant_block || info.is_error_block)
                    continue;
                partitions.insert(info.partition_count);
                dual += info.is_dual_plane_block;
                for (unsigned p = 0; p < info.partition_count; p++)
                    modes.insert(info.color_endpoint_modes[p]);
            }
        }
    // The images drove the encoder through what LDR blocks can be.
    EXPECT_EQ(partitions, (std::set<unsigned>{1, 2, 3, 4}));
    EXPECT_GT(dual, 0);
    // These are the direct LDR modes for luminance, luminance with alpha, RGB and RGBA.
    for (unsigned mode : {0u, 4u, 8u, 12u})
        EXPECT_TRUE(modes.count(mode)) << "endpoint mode " << mode;
}

// The fixed seed makes a failure repeatable, while the generator runs on across footprints so that
// each gets other blocks. In the void extents made here, OR with 0x0D sets bits 8, 10 and 11 but
// leaves bit 9 random, so some of them carry the HDR flag and are illegal.
TEST(TexAstc, RandomBlocksDecodeAsAstcencDecodesThem)
{
    AstcRandom rng(0x2545F4914F6CDD1Dull);
    for (const Footprint &f : FOOTPRINTS)
        for (bool srgb : {false, true}) {
            SCOPED_TRACE(case_name(f, srgb));
            unsigned width = 64 * f.bw, height = 32 * f.bh;
            std::vector<uint8_t> blocks(64 * 32 * 16);
            for (size_t i = 0; i < blocks.size(); i += 8) {
                uint64_t r = rng.next();
                memcpy(&blocks[i], &r, 8);
            }
            // Every 17th a void extent with random extents and colour.
            for (size_t i = 0; i < blocks.size(); i += 17 * 16)
                blocks[i] = 0xFC, blocks[i + 1] = (uint8_t)(blocks[i + 1] | 0x0D);
            AstcencCodec codec(f.bw, f.bh, srgb);
            EXPECT_EQ(compare_with_astcenc(codec, blocks, width, height, f, srgb), "");
            // Requires both outcomes for each footprint; otherwise the comparison above could have
            // been of error colour alone.
            size_t errors = 0, legal = 0;
            std::vector<uint8_t> texels(f.bw * f.bh * 4);
            for (size_t i = 0; i < blocks.size(); i += 16)
                (astc_decode_block(&blocks[i], f.bw, f.bh, srgb, texels.data()) ? legal : errors)++;
            EXPECT_GT(errors, 0u);
            EXPECT_GT(legal, 0u);
        }
}

// --- void extents ------------------------------------------------------------------------------

TEST(TexAstc, AVoidExtentIsTheTopByteOfItsColourAlsoForSrgb)
{
    // The low byte is dropped, not rounded: 0x00FF becomes 0x00, where rounding to 8 bits would
    // give 0x01.
    const uint16_t colour[4] = {0x1234, 0xFF00, 0x00FF, 0xFFFF};
    const uint8_t expected[4] = {0x12, 0xFF, 0x00, 0xFF};
    // Equal coordinates are legal just when all four are 0x1FFF, which means that no extent is
    // given. The first case ends t at 8190, one below that value.
    struct Case {
        const char *what;
        unsigned s0, s1, t0, t1;
    } cases[] = {
        {"a proper extent", 3, 100, 0, 8191 - 1},
        {"no extent (all ones)", 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF},
    };
    for (const Case &c : cases)
        for (bool srgb : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (srgb ? " sRGB" : " linear"));
            BlockDecode d = decode_both(void_extent(c.s0, c.s1, c.t0, c.t1, colour), {4, 4}, srgb);
            EXPECT_TRUE(d.ok);
            EXPECT_TRUE(all_texels(d.ours, expected));
            EXPECT_EQ(d.ours, d.theirs);
        }
}

// Each case departs from a legal extent by one rule: the low coordinate must be below the high
// one, bit 9 must be clear, and bits 10 and 11 must be set. In the case with s all ones, t is 7
// and 6, so the exemption for four all-ones coordinates does not apply.
TEST(TexAstc, AnIllegalVoidExtentIsTheErrorColour)
{
    const uint16_t colour[4] = {0x1234, 0xFF00, 0x00FF, 0xFFFF};
    struct Case {
        const char *what;
        BlockBits block;
    } cases[] = {
        {"the HDR bit", void_extent(3, 100, 5, 6, colour).put(9, 1, 1)},
        {"s0 equal to s1", void_extent(100, 100, 5, 6, colour)},
        {"s0 above s1", void_extent(101, 100, 5, 6, colour)},
        {"t0 above t1", void_extent(3, 100, 7, 6, colour)},
        {"s all ones, t not", void_extent(0x1FFF, 0x1FFF, 7, 6, colour)},
        {"bit 10 cleared", void_extent(3, 100, 5, 6, colour).put(10, 1, 0)},
        {"bit 11 cleared", void_extent(3, 100, 5, 6, colour).put(11, 1, 0)},
    };
    for (const Case &c : cases)
        for (bool srgb : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (srgb ? " sRGB" : " linear"));
            BlockDecode d = decode_both(c.block, {6, 5}, srgb);
            EXPECT_FALSE(d.ok);
            EXPECT_TRUE(all_texels(d.ours, MAGENTA));
            EXPECT_EQ(d.ours, d.theirs);
        }
}

// --- HDR endpoints and illegal blocks ------------------------------------------------------------

// Block mode 0x42: a 4 x 4 weight grid of 2-bit weights (32 bits).
const unsigned MODE_4X4_QUANT4 = 0x42;

TEST(TexAstc, AnHdrEndpointModeShowsTheErrorColourInItsPartitionAlone)
{
    // Two partitions: partition 0 in mode 7 (HDR RGB base and scale), partition 1 in mode 4
    // (luminance and alpha); eight colour values of 8 bits from bit 29.
    BlockBits block;
    // The partition field stores the count less one, so 1 means two partitions; the 10 bits after
    // it are the partition seed, 5.
    block.put(0, 11, MODE_4X4_QUANT4).put(11, 2, 1).put(13, 10, 5);
    // 0x32 is 110010 in binary. Its low two bits, 2, select base class 1, the next two add 0 for
    // each partition, and the top two give partition 0 mode 3 in its class: 4 + 3 = 7. Partition
    // 1's two mode bits do not fit in the field and lie just below the weights, at bit 94: 4 + 0 =
    // 4.
    block.put(23, 6, 0x32).put(128 - 32 - 2, 2, 0); // class 1 for both, modes 3 and 0
    // Both modes take four values, eight in total. Between bit 29 and bit 94 there are 65 bits,
    // enough for eight full bytes, so the values are stored as plain 8-bit numbers.
    const unsigned values[8] = {10, 200, 30, 40, 60, 180, 255, 90};
    for (int i = 0; i < 8; i++)
        block.put(29 + 8 * i, 8, values[i]);
    block.weights({0, 1, 2, 3, 3, 2, 1, 0, 0, 1, 2, 3, 3, 2, 1, 0}, 2);
    for (bool srgb : {false, true}) {
        SCOPED_TRACE(srgb ? "sRGB" : "linear");
        AstcencCodec codec(4, 4, srgb);
        // Astcenc's reading of the block is checked first, so a mistake in the hand-built fields
        // stops the test here instead of showing up as a decoding difference.
        astcenc_block_info info = codec.info(block.b);
        ASSERT_FALSE(info.is_error_block);
        ASSERT_EQ(info.partition_count, 2u);
        ASSERT_EQ(info.color_endpoint_modes[0], 7u);
        ASSERT_EQ(info.color_endpoint_modes[1], 4u);
        BlockDecode d = decode_both(block, {4, 4}, srgb);
        // An HDR endpoint mode does not make the block illegal: the decode succeeds, and the error
        // colour is confined to the texels of that partition.
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.ours, d.theirs);
        int magenta = 0;
        for (int t = 0; t < 16; t++) {
            bool in_hdr = info.partition_assignment[t] == 0;
            EXPECT_EQ(memcmp(&d.ours[4 * t], MAGENTA, 4) == 0, in_hdr) << "texel " << t;
            magenta += in_hdr;
        }
        // Both partitions must own texels, or one half of the check in the loop would never have
        // been exercised.
        EXPECT_GT(magenta, 0);
        EXPECT_LT(magenta, 16);
    }
}

// The limits behind the weight cases are 64 weights and 24 to 96 bits of them. Mode 0x46 is an 8 x
// 4 grid, too wide for 4 x 4. Mode 0x5E5 is 11 x 5 in two planes: 110 weights. Mode 0x001 is 4 x 2
// one-bit weights: 8 bits. Mode 0x548 is 8 x 8 two-bit weights: 128 bits.
TEST(TexAstc, IllegalBlocksAreTheErrorColour)
{
    // In the colour cases, three partitions sharing mode 12 need 3 x 8 = 24 values, above the
    // limit of 18. Mode 0x57 has 8 x 4 three-bit weights, the full 96 bits, which leaves bits 17
    // to 31 for eight values: 15 bits, where even the coarsest colour level needs 21. Bit 0x400
    // turns on the second plane, which four partitions rule out.
    struct Case {
        const char *what;
        Footprint f;
        BlockBits block;
    } cases[] = {
        {"a reserved block mode", {4, 4}, BlockBits()},
        {"a weight grid wider than the block", {4, 4}, BlockBits().put(0, 11, 0x46)},
        {"110 weights in two planes", {12, 12}, BlockBits().put(0, 11, 0x5E5)},
        {"8 bits of weights", {4, 4}, BlockBits().put(0, 11, 0x001)},
        {"128 bits of weights", {8, 8}, BlockBits().put(0, 11, 0x548)},
        {"two planes and four partitions",
         {4, 4},
         BlockBits().put(0, 11, MODE_4X4_QUANT4 | 0x400).put(11, 2, 3)},
        {"24 colour values",
         {4, 4},
         BlockBits().put(0, 11, MODE_4X4_QUANT4).put(11, 2, 2).put(23, 6, 12 << 2)},
        {"no room for the colour values", {8, 8}, BlockBits().put(0, 11, 0x57).put(13, 4, 12)},
    };
    for (const Case &c : cases)
        for (bool srgb : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (srgb ? " sRGB" : " linear"));
            BlockDecode d = decode_both(c.block, c.f, srgb);
            EXPECT_FALSE(d.ok);
            EXPECT_TRUE(all_texels(d.ours, MAGENTA));
            EXPECT_EQ(d.ours, d.theirs);
        }
}

// --- footprints and images -----------------------------------------------------------------------

TEST(TexAstc, FootprintsOutsideFourToTwelveWriteNothing)
{
    // The block itself is a legal void extent, so the footprint is the one reason to refuse it.
    const uint16_t colour[4] = {1, 2, 3, 4};
    BlockBits block = void_extent(0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, colour);
    for (Footprint f : {Footprint{3, 4}, Footprint{4, 3}, Footprint{13, 12}, Footprint{12, 13}}) {
        SCOPED_TRACE(std::to_string(f.bw) + "x" + std::to_string(f.bh));
        // 16 x 16 texels hold more than any of these footprints, so a stray write would land
        // inside the buffer and be seen.
        std::vector<uint8_t> out(16 * 16 * 4, 0x77), untouched = out;
        EXPECT_FALSE(astc_decode_block(block.b, f.bw, f.bh, false, out.data()));
        astc_decode_ldr(block.b, f.bw, f.bh, f.bw, f.bh, false, out.data());
        astc_decode_ldr_mt(block.b, f.bw, f.bh, f.bw, f.bh, false, out.data());
        EXPECT_EQ(out, untouched);
    }
}

TEST(TexAstc, AnImageClipsItsEdgeBlocksAndWritesNothingBeyond)
{
    // 10 x 10 texels of 4 x 4 blocks: 3 x 3 blocks, the last row and column cut to 2 texels.
    AstcRandom rng(7);
    std::vector<uint8_t> blocks(9 * 16);
    for (uint8_t &b : blocks)
        b = rng.byte();
    // The image takes 10 x 10 x 4 = 400 bytes; the other 64 are a guard.
    std::vector<uint8_t> image(400 + 64, 0x33);
    astc_decode_ldr(blocks.data(), 10, 10, 4, 4, false, image.data());
    for (size_t i = 400; i < image.size(); i++)
        ASSERT_EQ(image[i], 0x33) << "byte " << i;
    // Decodes each block alone and looks for its visible texels in the image. For block (2,1),
    // texel (1,3) is image texel (9,7), at byte (7 * 10 + 9) * 4 = 316, and comes from byte (3 * 4
    // + 1) * 4 = 52 of the block. The bounds of 10 skip what the edges cut off.
    for (unsigned j = 0; j < 3; j++)
        for (unsigned i = 0; i < 3; i++) {
            uint8_t texels[64];
            astc_decode_block(&blocks[(j * 3 + i) * 16], 4, 4, false, texels);
            for (unsigned y = 0; y < 4 && 4 * j + y < 10; y++)
                for (unsigned x = 0; x < 4 && 4 * i + x < 10; x++)
                    ASSERT_EQ(memcmp(&image[((4 * j + y) * 10 + 4 * i + x) * 4],
                                     &texels[(y * 4 + x) * 4], 4),
                              0)
                        << "texel (" << 4 * i + x << "," << 4 * j + y << ")";
        }
}

// --- tables --------------------------------------------------------------------------------------

TEST(TexAstc, UnquantisationTablesSpanTheirRanges)
{
    uint32_t n = 0;
    // The index is trit * 2 + bit, so the table is not ascending: index 3, trit 1 with bit 1, is
    // 52. Each pair sums to 64, the bit choosing the mirrored value.
    const uint8_t *six = astc_weight_table(ASTC_QUANT_6, &n);
    ASSERT_EQ(n, 6u);
    // In the order of the integer sequence: the trit above the bit.
    EXPECT_EQ(std::vector<uint8_t>(six, six + 6), (std::vector<uint8_t>{0, 64, 12, 52, 25, 39}));
    // A set as large as the table proves that no two codes share a value, and its ends show that
    // the full range 0 to 64 is reached.
    for (int level = ASTC_QUANT_2; level <= ASTC_QUANT_32; level++) {
        const uint8_t *t = astc_weight_table(level, &n);
        std::set<uint8_t> values(t, t + n);
        EXPECT_EQ(values.size(), n) << "weight level " << level;
        EXPECT_EQ(*values.begin(), 0);
        EXPECT_EQ(*values.rbegin(), 64);
    }
    // Colour tables begin at six levels, the coarsest that the format allows for endpoints, and
    // span 0 to 255.
    for (int level = ASTC_QUANT_6; level <= ASTC_QUANT_256; level++) {
        const uint8_t *t = astc_color_table(level, &n);
        std::set<uint8_t> values(t, t + n);
        EXPECT_EQ(values.size(), n) << "colour level " << level;
        EXPECT_EQ(*values.begin(), 0);
        EXPECT_EQ(*values.rbegin(), 255);
    }
    // One level outside either range must give null, not a neighbouring table.
    EXPECT_EQ(astc_weight_table(ASTC_QUANT_32 + 1, &n), nullptr);
    EXPECT_EQ(astc_color_table(ASTC_QUANT_6 - 1, &n), nullptr);
}
