// The layout files' texture codecs: the footer scan and its refusals, block-linear element
// offsets against the console's arithmetic, RGBA8, BC1 and BC3 decoding and their palettes,
// encoding of dirty blocks only, and block copies with their refusals.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "runtime/prompts_tex.h"
#include "tests/support/prompt_files.h"
#include "tests/support/temp_dir.h"

// The size goes into the footer as given and is not checked against the data, so a case can build
// a footer that lies. An honest size counts the 40 footer bytes too, as in 512 + 40 for one GOB of
// data.
static std::vector<uint8_t> with_footer(std::vector<uint8_t> data, uint32_t size, uint32_t w,
                                        uint32_t h, uint32_t fmt)
{
    std::vector<uint8_t> f = fixture_footer(size, w, h, fmt);
    data.insert(data.end(), f.begin(), f.end());
    return data;
}

static FixtureTexture flat_texture(uint32_t fmt, uint32_t w, uint32_t h, Rgba c)
{
    // The colour is captured by value because the lambda outlives this call. It ignores the
    // coordinates, so every pixel gets c.
    return {fmt, w, h, [c](int, int) { return c; }};
}

// Returns the number of textures taken, or -1 when the scan fails as a whole. `out` must have room
// for MAX_TEX entries, whatever the file holds.
static int scan(const std::vector<uint8_t> &file, Tex *out)
{
    return textures(file.data(), file.size(), out, MAX_TEX);
}

// --- footer scan -------------------------------------------------------------------------------

TEST(PromptsTexScan, FilesWithoutATakenFooterHoldNoTextures)
{
    Tex t[MAX_TEX];
    EXPECT_EQ(textures((const uint8_t *)"QOF", 3, t, MAX_TEX), 0);
    // A footer is 40 bytes with its magic as the last 4. A magic at offset 10 ends at 14, so its
    // footer would have to begin 26 bytes before the file.
    std::vector<uint8_t> early(36, 0);
    memcpy(early.data() + 10, "QOFT", 4);
    EXPECT_EQ(scan(early, t), 0) << "a magic in the first 36 bytes ends no footer";
    std::vector<uint8_t> data(4096, 0);
    // The other fields of each row are valid, so only the named one can cause the skip: 1064 is 16
    // x 16 x 4 + 40. In the last row the file has 4096 + 40 = 4136 bytes, so a size of 8192 would
    // put the start at -4056.
    const struct {
        uint32_t size, w, h;
        const char *why;
    } skipped[] = {
        {0, 16, 16, "size 0"},
        {1064, 0, 16, "width 0"},
        {1064, 16, 0, "height 0"},
        {8192, 16, 16, "data before the file's start"},
    };
    for (const auto &c : skipped) {
        std::vector<uint8_t> file = with_footer(data, c.size, c.w, c.h, FMT_RGBA8);
        EXPECT_EQ(scan(file, t), 0) << c.why;
        // The scan goes on past a skipped footer.
        std::vector<uint8_t> more = vrell_image({flat_texture(FMT_RGBA8, 8, 8, {1, 2, 3, 4})});
        file.insert(file.end(), more.begin(), more.end());
        EXPECT_EQ(scan(file, t), 1) << c.why;
    }
}

TEST(PromptsTexScan, AnUnknownFormatFailsTheWholeScanEvenAfterGoodTextures)
{
    std::vector<uint8_t> file = vrell_image({flat_texture(FMT_RGBA8, 8, 8, {1, 2, 3, 4})});
    // The size of 1000 lies within the file and both sides are nonzero, so this footer is not
    // skipped for another reason and its format 1 gets looked at. The result is -1 and not 1: the
    // good texture before it does not count.
    std::vector<uint8_t> bad = with_footer(std::vector<uint8_t>(4096, 0), 1000, 8, 8, 1);
    file.insert(file.end(), bad.begin(), bad.end());
    Tex t[MAX_TEX];
    EXPECT_EQ(scan(file, t), -1);
}

TEST(PromptsTexScan, TakesAtMost32Footers)
{
    std::vector<FixtureTexture> many(33, flat_texture(FMT_RGBA8, 4, 4, {9, 9, 9, 9}));
    std::vector<uint8_t> file = vrell_image(many);
    // A 34th footer with an unknown format lies past the last one taken.
    std::vector<uint8_t> bad = with_footer(std::vector<uint8_t>(4096, 0), 1000, 8, 8, 1);
    file.insert(file.end(), bad.begin(), bad.end());
    Tex t[MAX_TEX];
    // The answer shows two things: the 33rd texture is left out, and the scan stops before it
    // reads the bad format, which would have made this -1.
    EXPECT_EQ(scan(file, t), 32);
    // The textures kept are the first 32 in file order, so the last slot must hold the 32nd image
    // and not a later one.
    EXPECT_EQ(t[31].start, vrell_image_start(many, 31));
}

TEST(PromptsTexScan, FieldsAndDataSizesOfTheFormats)
{
    // Data sizes are whole GOBs of 64 bytes by 8 rows, with the rows rounded up to the block
    // height bh. For 100 x 60 RGBA8, 400 bytes a row become 448 and 60 rows become 8 x 8 = 64,
    // giving 28672. The block heights here follow rows plus half the rows, rounded down: 11 + 5 =
    // 16 gives 2 but 10 + 5 = 15 gives 1, and 43 + 21 = 64 gives 8 but 42 + 21 = 63 gives 4.
    const struct {
        uint32_t fmt, w, h;
        int kind, bpe, blk, wb, hb, bh;
        uint64_t data;
    } cases[] = {
        {FMT_RGBA8, 100, 60, K_RGBA8, 4, 1, 100, 60, 8, 28672},
        {FMT_BC1, 64, 64, K_BC1, 8, 4, 16, 16, 2, 2048},
        {FMT_BC3, 512, 256, K_BC3, 16, 4, 128, 64, 8, 131072},
        {FMT_BC1, 6, 6, K_BC1, 8, 4, 2, 2, 1, 512},
        {FMT_RGBA8, 16, 200, K_RGBA8, 4, 1, 16, 200, 16, 16384},
        {FMT_BC3, 4, 88, K_BC3, 16, 4, 1, 22, 4, 2048},
        {FMT_BC1, 4, 44, K_BC1, 8, 4, 1, 11, 2, 1024},
        {FMT_BC1, 4, 40, K_BC1, 8, 4, 1, 10, 1, 1024},
        {FMT_RGBA8, 4, 43, K_RGBA8, 4, 1, 4, 43, 8, 4096},
        {FMT_RGBA8, 4, 42, K_RGBA8, 4, 1, 4, 42, 4, 4096},
    };
    for (const auto &c : cases) {
        // The fixture's own size is held against the written number first, so that the fixture and
        // the scan cannot agree on a wrong one.
        EXPECT_EQ(fixture_data_bytes(c.fmt, c.w, c.h), c.data) << c.w << "x" << c.h;
        std::vector<FixtureTexture> texs = {flat_texture(c.fmt, c.w, c.h, {1, 2, 3, 255})};
        std::vector<uint8_t> file = vrell_image(texs);
        Tex t[MAX_TEX];
        ASSERT_EQ(scan(file, t), 1);
        EXPECT_EQ(t[0].size, c.data + TEX_FOOTER_BYTES);
        EXPECT_EQ(t[0].w, c.w);
        EXPECT_EQ(t[0].h, c.h);
        EXPECT_EQ(t[0].fmt, c.fmt);
        EXPECT_EQ(t[0].kind, c.kind);
        EXPECT_EQ(t[0].bpe, c.bpe);
        EXPECT_EQ(t[0].blk, c.blk);
        // Width and height in elements round up: 6 pixels in blocks of 4 make 2, the second only
        // partly visible.
        EXPECT_EQ(t[0].wb, c.wb);
        EXPECT_EQ(t[0].hb, c.hb);
        EXPECT_EQ(t[0].bh, c.bh) << c.w << "x" << c.h;
        EXPECT_EQ(t[0].start, vrell_image_start(texs, 0));
        // A scan only describes the textures. Pixels and dirty map stay null until tex_decode
        // makes them.
        EXPECT_EQ(t[0].px.p, nullptr);
        EXPECT_EQ(t[0].dirty, nullptr);
    }
}

TEST(PromptsTexScan, ASizeFieldShortOfTheDataTakesWholePagesEndingAtTheFooter)
{
    // 64 x 64 BC1 needs 2048 data bytes; a size field of 1000 is short of 2048 + 40.
    std::vector<uint8_t> file = with_footer(std::vector<uint8_t>(10000, 0), 1000, 64, 64, FMT_BC1);
    Tex t[MAX_TEX];
    ASSERT_EQ(scan(file, t), 1);
    EXPECT_EQ(t[0].size, 1000u);
    // The size field keeps its 1000, but the start is worked out from what the format needs,
    // rounded up to one page of 4096. In this file of 10040 bytes that is 5944.
    EXPECT_EQ(t[0].start, (int64_t)file.size() - 4096);
    // Exactly the data and the footer is taken as it is.
    file = with_footer(std::vector<uint8_t>(10000, 0), 2088, 64, 64, FMT_BC1);
    ASSERT_EQ(scan(file, t), 1);
    // 2088 is the smallest size that is believed, so the start moves to 10040 - 2088 = 7952 with
    // no rounding to pages.
    EXPECT_EQ(t[0].start, (int64_t)file.size() - 2088);
}

// --- element offsets ---------------------------------------------------------------------------

TEST(PromptsTexOffset, MatchesTheConsolesBlockLinearArithmetic)
{
    const struct {
        uint32_t fmt, w, h;
    } shapes[] = {{FMT_RGBA8, 100, 60}, {FMT_RGBA8, 37, 300}, {FMT_BC1, 64, 64},
                  {FMT_BC1, 300, 20},   {FMT_BC3, 512, 256},  {FMT_BC3, 20, 700}};
    // The expected offset is computed with the block height that the scan chose. A wrong block
    // height would therefore pass here; FieldsAndDataSizesOfTheFormats is the test that catches
    // it.
    for (const auto &s : shapes) {
        std::vector<uint8_t> file = vrell_image({flat_texture(s.fmt, s.w, s.h, {0, 0, 0, 0})});
        Tex t[MAX_TEX];
        ASSERT_EQ(scan(file, t), 1);
        // The odd steps keep the samples from falling on the same place in each GOB, whose sides
        // are powers of two.
        for (int y = 0; y < t[0].hb; y += 3)
            for (int x = 0; x < t[0].wb; x += 5)
                ASSERT_EQ(tex_offset(&t[0], x, y), fixture_offset(t[0].bpe, t[0].wb, t[0].bh, x, y))
                    << s.w << "x" << s.h << " at " << x << "," << y;
    }
}

// --- decoding ----------------------------------------------------------------------------------

TEST(PromptsTexDecode, RgbaTexturesDecodePixelForPixel)
{
    // Red and green spell out the pixel's own place, so no two pixels of the 100 x 60 are equal
    // and any mix-up of offsets shows.
    auto colour = [](int x, int y) {
        return Rgba{(uint8_t)x, (uint8_t)y, (uint8_t)(x ^ y), (uint8_t)(x + y)};
    };
    std::vector<uint8_t> file = vrell_image({{FMT_RGBA8, 100, 60, colour}});
    Vrell v = {};
    // The blob points into the vector, which keeps ownership. Only the decoded texture is released
    // at the end, with tex_free.
    v.blob = file.data();
    v.size = file.size();
    ASSERT_EQ(scan(file, v.t), 1);
    ASSERT_EQ(tex_decode(&v.t[0], v.blob, v.size), 1);
    EXPECT_EQ(v.t[0].px.w, 100);
    EXPECT_EQ(v.t[0].px.h, 60);
    for (int y = 0; y < 60; y++)
        for (int x = 0; x < 100; x++) {
            Rgba got = v.t[0].px.p[y * 100 + x], want = colour(x, y);
            ASSERT_EQ(memcmp(&got, &want, 4), 0) << x << "," << y;
        }
    // The map has one entry per element, which for RGBA8 is one per pixel. A fresh decode must
    // leave it clear, or a later encode would rewrite elements nobody changed.
    for (int i = 0; i < 100 * 60; i++)
        ASSERT_EQ(v.t[0].dirty[i], 0);
    tex_free(&v.t[0]);
}

TEST(PromptsTexDecode, RefusesTexturesThatDoNotFit)
{
    // Each refused decode is followed by tex_free, so a texture must be in a state that can be
    // freed after a refusal as well.
    Tex t[MAX_TEX];
    // 4097 pixels wide.
    std::vector<uint8_t> wide = vrell_image({flat_texture(FMT_BC1, 4097, 4, {0, 0, 0, 255})});
    // The scan sets no such limit on the width: it reports the texture, and the decode is what
    // refuses it.
    ASSERT_EQ(scan(wide, t), 1);
    EXPECT_EQ(tex_decode(&t[0], wide.data(), wide.size()), 0);
    tex_free(&t[0]);
    // A size field smaller than the blocks: 64 x 64 BC1 holds 256 blocks of 8 bytes.
    std::vector<uint8_t> small = with_footer(std::vector<uint8_t>(8192, 0), 2000, 64, 64, FMT_BC1);
    // 256 x 8 is 2048, more than the 2000 stated. The file does hold enough bytes, since the start
    // falls back to a page before the end, so the refusal rests on the size field alone.
    ASSERT_EQ(scan(small, t), 1);
    EXPECT_EQ(tex_decode(&t[0], small.data(), small.size()), 0);
    tex_free(&t[0]);
    // Blocks that the size field holds in count but whose block-linear places run past it:
    // 8 x 64 RGBA8 needs 2048 bytes for 512 pixels, the elements' places span 8 GOBs of 512.
    std::vector<uint8_t> sparse =
        with_footer(std::vector<uint8_t>(8192, 0), 2100, 8, 64, FMT_RGBA8);
    // With one GOB across and a block height of 8, row 56 begins the eighth GOB at offset 7 x 512
    // = 3584, well past 2100. Counting elements alone would let this one through.
    ASSERT_EQ(scan(sparse, t), 1);
    EXPECT_EQ(tex_decode(&t[0], sparse.data(), sparse.size()), 0);
    tex_free(&t[0]);
    // A texture cut short by the end of the file.
    std::vector<uint8_t> file = vrell_image({flat_texture(FMT_RGBA8, 16, 16, {0, 0, 0, 255})});
    ASSERT_EQ(scan(file, t), 1);
    // 40 bytes would take away just the footer and leave the pixels whole. The 41st is the last
    // byte of the data, which a 16 x 16 RGBA8 texture fills completely.
    EXPECT_EQ(tex_decode(&t[0], file.data(), file.size() - 41), 0);
    tex_free(&t[0]);
}

TEST(PromptsTexPalettes, Bc1AndAlphaPalettes)
{
    Rgb pal[4];
    // Red 31 and blue 31: four-colour mode.
    bc1_palette(0xF800, 0x001F, pal);
    // Entry 2 is two parts of the first colour and one of the second: 2 x 255 / 3 = 170 red and
    // 255 / 3 = 85 blue. Entry 3 is the reverse.
    const Rgb four[4] = {{255, 0, 0}, {0, 0, 255}, {170, 0, 85}, {85, 0, 170}};
    for (int k = 0; k < 4; k++)
        EXPECT_TRUE(pal[k].r == four[k].r && pal[k].g == four[k].g && pal[k].b == four[k].b) << k;
    // Swapped: three colours, the mean rounded down, then black.
    bc1_palette(0x001F, 0xF800, pal);
    const Rgb three[4] = {{0, 0, 255}, {255, 0, 0}, {127, 0, 127}, {0, 0, 0}};
    for (int k = 0; k < 4; k++)
        EXPECT_TRUE(pal[k].r == three[k].r && pal[k].g == three[k].g && pal[k].b == three[k].b)
            << k;
    int a[8];
    alpha_palette(255, 0, a);
    // The first alpha is the larger, so six steps of a seventh lie between the ends, rounded to
    // the nearest: 6 x 255 / 7 = 218.6 gives 219, and 255 / 7 = 36.4 gives 36.
    const int eight[8] = {255, 0, 219, 182, 146, 109, 73, 36};
    for (int k = 0; k < 8; k++)
        EXPECT_EQ(a[k], eight[k]) << k;
    alpha_palette(0, 255, a);
    // With the first alpha not the larger, only four steps of a fifth lie between, 255 / 5 = 51
    // apart, and the last two entries are fixed at 0 and 255.
    const int six[8] = {0, 255, 51, 102, 153, 204, 0, 255};
    for (int k = 0; k < 8; k++)
        EXPECT_EQ(a[k], six[k]) << k;
}

// One hand-made 4 x 4 texture of a single block.
static std::vector<uint8_t> one_block_file(uint32_t fmt, const uint8_t *block, int bytes)
{
    // 512 bytes are one GOB, the least a texture can take. The single block sits at offset 0 and
    // the rest is padding.
    std::vector<uint8_t> data(512, 0);
    memcpy(data.data(), block, (size_t)bytes);
    return with_footer(data, 512 + 40, 4, 4, fmt);
}

static Pix decode_one(const std::vector<uint8_t> &file)
{
    // The checks are EXPECT because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    Tex t[MAX_TEX];
    EXPECT_EQ(scan(file, t), 1);
    EXPECT_EQ(tex_decode(&t[0], file.data(), file.size()), 1);
    // Only the dirty map is released here. The pixels go to the caller, who must call pix_free;
    // tex_free would take them away as well.
    free(t[0].dirty);
    return t[0].px;
}

TEST(PromptsTexDecode, Bc1ThreeColourBlocksHaveATransparentFourthEntry)
{
    // color0 <= color1; pixels take entries 0, 1, 2, 3 in turn.
    uint8_t block[8] = {0x1F, 0x00, 0x00, 0xF8, 0xE4, 0xE4, 0xE4, 0xE4};
    Pix p = decode_one(one_block_file(FMT_BC1, block, 8));
    // The palette gives entry 3 as plain black; it is the decoder that adds an alpha of 0. The
    // mean of 255 and 0 is rounded down to 127.
    const Rgba want[4] = {{0, 0, 255, 255}, {255, 0, 0, 255}, {127, 0, 127, 255}, {0, 0, 0, 0}};
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(memcmp(&p.p[i], &want[i % 4], 4), 0) << i;
    pix_free(&p);
}

TEST(PromptsTexDecode, Bc3TakesItsAlphaFromTheAlphaHalf)
{
    // Alpha 255 and 0 with index i % 8 for pixel i; colours red to blue, four-colour mode.
    uint8_t block[16] = {255, 0};
    uint64_t bits = 0;
    // Indices take 3 bits each, pixel 0 lowest, 48 bits in all. Pixel 9 has index 1 in bits 27 to
    // 29, so it must decode to alpha 0.
    for (int i = 0; i < 16; i++)
        bits |= (uint64_t)(i % 8) << (3 * i);
    // The 48 bits go out low byte first into the six bytes after the two alphas.
    for (int i = 0; i < 6; i++)
        block[2 + i] = (uint8_t)(bits >> (8 * i));
    // All colour indices are 0, so every pixel is the first colour, red. Whatever varies in the
    // result can come only from the alpha half.
    const uint8_t colour[8] = {0x00, 0xF8, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x00};
    memcpy(block + 8, colour, 8);
    Pix p = decode_one(one_block_file(FMT_BC3, block, 16));
    const int alphas[8] = {255, 0, 219, 182, 146, 109, 73, 36};
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(p.p[i].a, alphas[i % 8]) << i;
        EXPECT_EQ(p.p[i].r, 255) << i;
        EXPECT_EQ(p.p[i].b, 0) << i;
    }
    pix_free(&p);
}

// --- encoding ----------------------------------------------------------------------------------

TEST(PromptsTexEncode, Bc1BlocksOfTheEdgeCases)
{
    Rgb px[16];
    double wts[16];
    uint8_t out[8];
    // All transparent: every pixel is a candidate, the axis stays (1, 1, 1) and the endpoints
    // are the lightest and the darkest grey.
    for (int i = 0; i < 16; i++) {
        px[i] = {i * 16, i * 16, i * 16};
        wts[i] = 0;
    }
    bc1_encode(px, wts, out);
    uint16_t c0, c1;
    // Copying the bytes avoids a misaligned read. The values come out right on a little-endian
    // machine, which matches the order in the block.
    memcpy(&c0, out, 2);
    memcpy(&c1, out + 2, 2);
    // The lightest pixel is 15 x 16 = 240. Scaled to 5 bits it is 240 x 31 / 255 = 29.2, to 6 bits
    // 240 x 63 / 255 = 59.3, hence 29 and 59.
    EXPECT_EQ(c0, 29 << 11 | 59 << 5 | 29);
    EXPECT_EQ(c1, 0);
    // One flat colour: equal endpoints and no index bits.
    for (int i = 0; i < 16; i++) {
        px[i] = {49, 138, 189};
        wts[i] = 1;
    }
    bc1_encode(px, wts, out);
    // 49, 138 and 189 scale to 6, 34 and 23, which pack to 0x3457, stored low byte first. Equal
    // endpoints select the three-colour mode, where index 3 is transparent, so the zero indices
    // also keep the block opaque.
    const uint8_t flat[8] = {0x57, 0x34, 0x57, 0x34, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(out, flat, 8), 0);
    // Black and white: exact endpoints, every pixel on its own.
    for (int i = 0; i < 16; i++)
        px[i] = i % 3 ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
    // The weights are still the 1s set for the flat block, so all pixels count as opaque.
    bc1_encode(px, wts, out);
    memcpy(&c0, out, 2);
    memcpy(&c1, out + 2, 2);
    EXPECT_EQ(c0, 0xFFFF);
    EXPECT_EQ(c1, 0x0000);
    uint32_t bits;
    memcpy(&bits, out + 4, 4);
    // White is the larger endpoint and so comes first: white pixels take index 0 and every third
    // pixel, the black ones, index 1. The two mixed entries stay unused.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ((bits >> (2 * i)) & 3, i % 3 ? 0u : 1u) << i;
}

// Decodes the file's only texture, lets `draw` change its pixels and dirty map, encodes it and
// decodes the file again.
template <typename Draw>
static Pix redraw_and_read(std::vector<uint8_t> &file, Draw draw)
{
    Tex t[MAX_TEX];
    EXPECT_EQ(scan(file, t), 1);
    EXPECT_EQ(tex_decode(&t[0], file.data(), file.size()), 1);
    draw(&t[0]);
    // Writes into the file's bytes in place, and only for elements marked dirty. A `draw` that
    // changes pixels without marking them leaves the file as it was.
    tex_encode(&t[0], file.data());
    tex_free(&t[0]);
    // The file is scanned and decoded afresh, so the result shows what was stored and not the
    // pixels still in memory. The caller frees it.
    return decode_one(file);
}

TEST(PromptsTexEncode, Bc3AlphaHalfOfOneAlpha)
{
    std::vector<uint8_t> file = vrell_image({flat_texture(FMT_BC3, 4, 4, {255, 0, 0, 255})});
    Pix p = redraw_and_read(file, [](Tex *t) {
        for (int i = 0; i < 16; i++)
            t->px.p[i] = {0, 0, 255, 200};
        // A 4 x 4 texture has a single block, so entry 0 of the map covers all 16 pixels.
        t->dirty[0] = 1;
    });
    Tex t[MAX_TEX];
    scan(file, t);
    // Both alphas are 200 and the indices are 0. Equal alphas select the mode whose last two
    // entries are 0 and 255, so index 0 is what keeps every pixel at 200.
    const uint8_t alpha_half[8] = {200, 200, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(file.data() + t[0].start, alpha_half, 8), 0);
    for (int i = 0; i < 16; i++)
        EXPECT_TRUE(p.p[i].r == 0 && p.p[i].b == 255 && p.p[i].a == 200) << i;
    pix_free(&p);
}

TEST(PromptsTexEncode, OnlyDirtyElementsAreWrittenBack)
{
    for (uint32_t fmt : {FMT_RGBA8, FMT_BC1, FMT_BC3}) {
        std::vector<FixtureTexture> texs = {
            {fmt, 64, 32, [](int x, int y) { return fixture_block_colour(1, 0, x, y); }}};
        std::vector<uint8_t> file = vrell_image(texs), before = file;
        // The 4 x 4 pixels at (16, 8) become white.
        Pix p = redraw_and_read(file, [](Tex *t) {
            for (int y = 8; y < 12; y++)
                for (int x = 16; x < 20; x++)
                    t->px.p[y * t->px.w + x] = {255, 255, 255, 255};
            // The rectangle lies on the 4-pixel grid, so it marks one block of BC1 or BC3, at
            // element (4, 2), or 16 single pixels of RGBA8.
            tex_touch(t, 16, 8, 4, 4);
        });
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 64; x++) {
                bool inside = x >= 16 && x < 20 && y >= 8 && y < 12;
                Rgba want = inside ? Rgba{255, 255, 255, 255} : fixture_block_colour(1, 0, x, y);
                ASSERT_EQ(memcmp(&p.p[y * 64 + x], &want, 4), 0) << fmt << " " << x << "," << y;
            }
        pix_free(&p);
        size_t changed = 0;
        for (size_t i = 0; i < file.size(); i++)
            changed += file[i] != before[i];
        // The bounds are the bytes of the marked elements: 16 x 4 for RGBA8, one block of 8 or 16
        // otherwise. Fewer may differ, since a new byte can happen to equal the old one.
        EXPECT_LE(changed, fmt == FMT_RGBA8 ? 64u : fmt == FMT_BC1 ? 8u : 16u) << fmt;
        EXPECT_GT(changed, 0u) << fmt;
    }
}

TEST(PromptsTexEncode, APartlyVisibleEdgeBlockRepeatsTheEdgePixels)
{
    // 6 x 6 BC1: the block at (1, 1) shows pixels 4 and 5 of its rows and columns.
    std::vector<uint8_t> file = vrell_image({flat_texture(FMT_BC1, 6, 6, {0, 0, 0, 255})});
    Tex t[MAX_TEX];
    ASSERT_EQ(scan(file, t), 1);
    ASSERT_EQ(tex_decode(&t[0], file.data(), file.size()), 1);
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 6; x++)
            t[0].px.p[y * 6 + x] = x == 5 || y == 5 ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 255};
    // The map runs row by row over 2 x 2 blocks, so block (1, 1) is entry 1 x 2 + 1 = 3.
    t[0].dirty[3] = 1;
    tex_encode(&t[0], file.data());
    uint32_t bits;
    // tex_offset counts from the texture's start, and the 4 skips the two endpoints to reach the
    // index bits.
    memcpy(&bits, file.data() + t[0].start + tex_offset(&t[0], 1, 1) + 4, 4);
    // Index 0 is white (the larger endpoint); every pixel of column 5 or row 5 or beyond is white.
    for (int i = 0; i < 16; i++) {
        // The block's own (0, 0) is image pixel (4, 4), the only black one. Its (3, 3) would be
        // pixel (7, 7), outside the image, and takes the colour of (5, 5), which is white.
        int x = i % 4, y = i / 4;
        EXPECT_EQ((bits >> (2 * i)) & 3, x >= 1 || y >= 1 ? 0u : 1u) << i;
    }
    tex_free(&t[0]);
}

// --- block copies ------------------------------------------------------------------------------

static Vrell load(std::vector<uint8_t> &file)
{
    Vrell v = {};
    // The file's vector keeps the bytes, so it must outlive the result and not be resized. Nothing
    // is decoded here, so there is nothing to free.
    v.blob = file.data();
    v.size = file.size();
    v.n = scan(file, v.t);
    return v;
}

TEST(PromptsTexCopy, CopiesEncodedElementsOfARectangle)
{
    for (uint32_t fmt : {FMT_RGBA8, FMT_BC1, FMT_BC3}) {
        std::vector<FixtureTexture>
            a = {{fmt, 64, 64, [](int x, int y) { return fixture_block_colour(1, 0, x, y); }}},
            b = {{fmt, 64, 64, [](int x, int y) { return fixture_block_colour(2, 0, x, y); }}};
        std::vector<uint8_t> fa = vrell_image(a), fb = vrell_image(b);
        Vrell src = load(fa), dst = load(fb);
        // Target first, then source: from (8, 4) to (40, 32), 16 x 12 pixels. In BC formats that
        // moves 4 x 3 blocks from (2, 1) to (10, 8). The bytes land in fb directly, with no decode
        // or encode.
        ASSERT_EQ(copy_rect(&dst, 0, &src, 0, 8, 4, 40, 32, 16, 12), 1) << fmt;
        Pix p = decode_one(fb);
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64; x++) {
                bool inside = x >= 40 && x < 56 && y >= 32 && y < 44;
                // The copy moves the picture by 32 across and 28 down, so a target pixel is looked
                // up that far back in the source.
                Rgba want = inside ? fixture_block_colour(1, 0, x - 32, y - 28)
                                   : fixture_block_colour(2, 0, x, y);
                ASSERT_EQ(memcmp(&p.p[y * 64 + x], &want, 4), 0) << fmt << " " << x << "," << y;
            }
        pix_free(&p);
    }
}

TEST(PromptsTexCopy, Refusals)
{
    auto file = [](uint32_t fmt, uint32_t w, uint32_t h) {
        return vrell_image({flat_texture(fmt, w, h, {1, 2, 3, 255})});
    };
    std::vector<uint8_t> bc1 = file(FMT_BC1, 64, 64), bc1b = file(FMT_BC1, 64, 64),
                         bc3 = file(FMT_BC3, 64, 64), wide = file(FMT_BC1, 68, 64),
                         rgba = file(FMT_RGBA8, 64, 64);
    Vrell a = load(bc1), b = load(bc1b), c = load(bc3), d = load(wide), r = load(rgba);
    // The negative values and those past an edge are multiples of 4, so the grid rule cannot be
    // what refuses them. 60 + 8 = 68 oversteps the 64 pixels by one block.
    const struct {
        Vrell *src;
        int sx, sy, dx, dy, w, h;
        const char *why;
    } cases[] = {
        {&c, 0, 0, 0, 0, 4, 4, "another format"},
        {&d, 0, 0, 0, 0, 4, 4, "another size"},
        {&b, 0, 0, 0, 0, 0, 4, "no width"},
        {&b, 0, 0, 0, 0, 4, -4, "negative height"},
        {&b, -4, 0, 0, 0, 4, 4, "negative source"},
        {&b, 0, 0, 0, -4, 4, 4, "negative target"},
        {&b, 2, 0, 0, 0, 4, 4, "source off the 4-pixel grid"},
        {&b, 0, 0, 0, 0, 6, 4, "width off the 4-pixel grid"},
        {&b, 0, 0, 0, 1, 4, 4, "target off the 4-pixel grid"},
        {&b, 0, 0, 60, 0, 8, 4, "past the right edge"},
        {&b, 0, 60, 0, 0, 4, 8, "past the bottom edge"},
    };
    // `a` points into bc1, so any byte written by a refused copy would show up in this comparison.
    std::vector<uint8_t> before = bc1;
    for (const auto &k : cases)
        EXPECT_EQ(copy_rect(&a, 0, k.src, 0, k.sx, k.sy, k.dx, k.dy, k.w, k.h), 0) << k.why;
    EXPECT_EQ(bc1, before) << "a refused copy copies nothing";
    // RGBA8 elements are single pixels: any place is on the grid.
    std::vector<uint8_t> rgba2 = file(FMT_RGBA8, 64, 64);
    Vrell r2 = load(rgba2);
    EXPECT_EQ(copy_rect(&r, 0, &r2, 0, 3, 5, 7, 9, 11, 13), 1);
}

// --- files -------------------------------------------------------------------------------------

TEST(PromptsTexFiles, ReadAndCompareLayoutFiles)
{
    TempDir dir;
    // Left without a value on purpose of the test below: vrell_free follows each failed read, so
    // vrell_read must set up the structure even when it fails.
    Vrell v;
    EXPECT_EQ(vrell_read(&v, (dir / "missing.vrell").c_str()), 0);
    vrell_free(&v);
    write_bytes(dir / "empty.vrell", std::vector<uint8_t>(100, 7));
    EXPECT_EQ(vrell_read(&v, (dir / "empty.vrell").c_str()), 0) << "no textures";
    vrell_free(&v);
    // The first argument decides which textures the file has, the second only what they show. So a
    // and b differ in pictures alone, while c has another set.
    write_bytes(dir / "a.vrell", vrell_image(layout_textures(4, 1)));
    write_bytes(dir / "b.vrell", vrell_image(layout_textures(4, 2)));
    write_bytes(dir / "c.vrell", vrell_image(layout_textures(3, 1)));
    Vrell a, b, c;
    ASSERT_NE(vrell_read(&a, (dir / "a.vrell").c_str()), 0);
    ASSERT_NE(vrell_read(&b, (dir / "b.vrell").c_str()), 0);
    ASSERT_NE(vrell_read(&c, (dir / "c.vrell").c_str()), 0);
    EXPECT_EQ(a.n, 10);
    // The byte at index `size` must be readable, so the buffer is at least one byte longer than
    // the file.
    EXPECT_EQ(a.blob[a.size], 0) << "a zero byte past the end";
    // The comparison looks at the textures' descriptions and not at their pixels, which is why a
    // and b pass as the same.
    EXPECT_NE(vrell_same(&a, &b), 0) << "other pictures, the same textures";
    EXPECT_EQ(vrell_same(&a, &c), 0);
    vrell_free(&a);
    vrell_free(&b);
    vrell_free(&c);
    // Freeing also clears the pointer, so the structure does not keep an address that is no longer
    // valid.
    EXPECT_EQ(a.blob, nullptr);
}
