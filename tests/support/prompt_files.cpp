/*
 * Builds layout files and key banks in memory as bytes, and moves bytes to and from disk. For a
 * layout file, each texture's colour function is sampled per element, encoded and placed at its
 * block-linear offset, and the footer goes after the data. The data size and the offsets rest on
 * the same block height and the same rounding to 64 bytes, so they must change together or
 * elements land outside the buffer. Seeded colours make a layout set repeatable.
 */
#include "tests/support/prompt_files.h"

#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

static const uint64_t HEADER_BYTES = 64, FOOTER_BYTES = 40;

uint64_t fixture_offset(int bpe, int wb, int bh, int xi, int y)
{
    uint64_t xb = (uint64_t)xi * (uint64_t)bpe, gobs_x = ((uint64_t)wb * (uint64_t)bpe + 63) / 64;
    uint64_t yy = (uint64_t)y, b = (uint64_t)bh;
    // The block is found first, then the GOB in it, then the 16-byte piece in a GOB of 64 bytes by
    // 8 rows. Example: bpe 4, wb 16, bh 1, xi 5, y 3 gives xb 20, so 64 for the second row pair,
    // 32 for the second 16 bytes, 16 for the odd row and 4 within the piece: 116.
    return ((yy / (8 * b)) * gobs_x + xb / 64) * 512 * b + ((yy % (8 * b)) / 8) * 512 +
           ((xb % 64) / 32) * 256 + ((yy % 8) / 2) * 64 + ((xb % 32) / 16) * 32 + (yy % 2) * 16 +
           (xb % 16);
}

int fixture_block_height(int hb)
{
    // One and a half times the rows picks the height: 72 rows give 108, so 8; 10 rows give 15, so
    // 1, while 11 give 16, so 2.
    int t = hb + hb / 2;
    return t > 127 ? 16 : t > 63 ? 8 : t > 31 ? 4 : t >= 16 ? 2 : 1;
}

static void shape_of(uint32_t fmt, int *bpe, int *blk)
{
    *bpe = fmt == FMT_RGBA8 ? 4 : fmt == FMT_BC1 ? 8 : 16;
    *blk = fmt == FMT_RGBA8 ? 1 : 4;
}

uint64_t fixture_data_bytes(uint32_t fmt, uint32_t w, uint32_t h)
{
    int bpe, blk;
    shape_of(fmt, &bpe, &blk);
    uint64_t wb = (w + blk - 1) / blk, hb = (h + blk - 1) / blk;
    uint64_t bh = (uint64_t)fixture_block_height((int)hb);
    // GOB rows are rounded up to whole blocks: RGBA8 of 288 x 72 has 9 GOB rows and height 8, so
    // 16 GOB rows of 1152 bytes by 8 lines, 147456 bytes.
    uint64_t gob_rows = ((hb + 7) / 8 + bh - 1) / bh * bh;
    return gob_rows * ((wb * bpe + 63) / 64 * 64) * 8;
}

static void put_u32(std::vector<uint8_t> &v, size_t at, uint32_t x)
{
    memcpy(v.data() + at, &x, 4);
}

std::vector<uint8_t> fixture_footer(uint32_t size, uint32_t w, uint32_t h, uint32_t fmt)
{
    // Bytes that no field sets keep 0xA5, so they cannot pass for zeros.
    std::vector<uint8_t> f(FOOTER_BYTES, 0xA5);
    put_u32(f, 0, size);
    put_u32(f, 8, w);
    put_u32(f, 12, h);
    put_u32(f, 24, fmt);
    memcpy(f.data() + 36, "QOFT", 4);
    return f;
}

Rgba rgb565_colour(int r5, int g6, int b5, uint8_t a)
{
    // The top bits are repeated below, so a 5-bit 16 becomes 132, and to565 gets 16 back by
    // dropping them.
    return {(uint8_t)(r5 << 3 | r5 >> 2), (uint8_t)(g6 << 2 | g6 >> 4),
            (uint8_t)(b5 << 3 | b5 >> 2), a};
}

Rgba fixture_block_colour(int seed, int texture, int x, int y)
{
    // x / 4 and y / 4 give the pixels of one block the same hash.
    uint32_t h = (uint32_t)(seed * 7919 + texture * 104729 + (x / 4) * 31 + (y / 4) * 1009);
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return rgb565_colour((int)(h & 31), (int)((h >> 5) & 63), (int)((h >> 11) & 31));
}

static uint16_t to565(Rgba c)
{
    return (uint16_t)((c.r >> 3) << 11 | (c.g >> 2) << 5 | (c.b >> 3));
}

// One element: a pixel, or a flat block of the colour (its alpha through a flat alpha half).
static void element_bytes(uint32_t fmt, Rgba c, uint8_t *out)
{
    if (fmt == FMT_RGBA8) {
        memcpy(out, &c, 4);
        return;
    }
    uint8_t *colour = out;
    if (fmt == FMT_BC3) {
        memset(out, 0, 8);
        // Equal alpha ends with zero indices give each texel c.a.
        out[0] = out[1] = c.a;
        colour = out + 8;
    }
    // Both end colours are alike and the indices are zero, so each texel takes the first one; a
    // BC1 block drops c.a.
    uint16_t v = to565(c);
    memcpy(colour, &v, 2);
    memcpy(colour + 2, &v, 2);
    memset(colour + 4, 0, 4);
}

static std::vector<uint8_t> texture_data(const FixtureTexture &t)
{
    int bpe, blk;
    shape_of(t.fmt, &bpe, &blk);
    int wb = (int)((t.w + blk - 1) / blk), hb = (int)((t.h + blk - 1) / blk);
    int bh = fixture_block_height(hb);
    // Padding that no element covers stays zero.
    std::vector<uint8_t> data(fixture_data_bytes(t.fmt, t.w, t.h), 0);
    for (int by = 0; by < hb; by++)
        for (int bx = 0; bx < wb; bx++)
            element_bytes(t.fmt, t.colour(bx * blk, by * blk),
                          data.data() + fixture_offset(bpe, wb, bh, bx, by));
    return data;
}

std::vector<uint8_t> vrell_image(const std::vector<FixtureTexture> &textures)
{
    std::vector<uint8_t> out(HEADER_BYTES, 0x11);
    for (const FixtureTexture &t : textures) {
        std::vector<uint8_t> data = texture_data(t);
        std::vector<uint8_t> footer =
            fixture_footer((uint32_t)(data.size() + FOOTER_BYTES), t.w, t.h, t.fmt);
        out.insert(out.end(), data.begin(), data.end());
        out.insert(out.end(), footer.begin(), footer.end());
    }
    return out;
}

int64_t vrell_image_start(const std::vector<FixtureTexture> &textures, size_t i)
{
    // Repeats the sizes of vrell_image without building the data; i may equal the texture count,
    // which gives the file's size.
    uint64_t at = HEADER_BYTES;
    for (size_t k = 0; k < i; k++)
        at += fixture_data_bytes(textures[k].fmt, textures[k].w, textures[k].h) + FOOTER_BYTES;
    return (int64_t)at;
}

std::vector<uint8_t> key_bank(const std::vector<FixtureIcon> &icons,
                              const std::vector<FixtureKeyName> &names)
{
    std::vector<uint8_t> out = {'Z', 'Y', 'Q', 'K', 'E', 'Y', 'S', '1', 0, 0, 0, 0, 0, 0, 0, 0};
    put_u32(out, 8, (uint32_t)icons.size());
    put_u32(out, 12, (uint32_t)names.size());
    for (const FixtureIcon &i : icons) {
        uint16_t wh[2] = {(uint16_t)i.w, (uint16_t)i.h};
        const uint8_t *p = (const uint8_t *)wh;
        out.insert(out.end(), p, p + 4);
        const uint8_t *px = (const uint8_t *)i.pixels.data();
        out.insert(out.end(), px, px + i.pixels.size() * sizeof(Rgba));
    }
    for (const FixtureKeyName &n : names) {
        // One length byte can describe names of up to 255 bytes.
        out.push_back((uint8_t)n.name.size());
        out.insert(out.end(), n.name.begin(), n.name.end());
        out.push_back((uint8_t)(n.icon & 0xFF));
        out.push_back((uint8_t)(n.icon >> 8));
    }
    return out;
}

FixtureIcon flat_icon(int w, int h, Rgba c)
{
    return {w, h, std::vector<Rgba>((size_t)w * (size_t)h, c)};
}

const char *const PROMPT_LAYOUT_FILES[7] = {
    "menu/image/button.vrell",
    "menu/image/font_icon.vrell",
    "menu/image/mnu032_button_icon.vrell",
    "menu/image/mnu032_button_icon_new.vrell",
    "menu/image/mnu032_button_push_main.vrell",
    "menu/image/mnu032_btn_circle.vrell",
    "menu/image/mnu001_btn.vrell",
};

std::vector<FixtureTexture> layout_textures(int row, int seed)
{
    struct Shape {
        uint32_t fmt, w, h;
    };
    static const std::vector<Shape> shapes[7] = {
        {{FMT_RGBA8, 16, 16}, {FMT_BC3, 512, 256}},
        {{FMT_BC1, 256, 128}},
        {{FMT_RGBA8, 288, 72}},
        {{FMT_BC1, 8, 8}, {FMT_BC3, 320, 80}},
        {{FMT_RGBA8, 8, 8},
         {FMT_RGBA8, 8, 8},
         {FMT_RGBA8, 64, 64},
         {FMT_RGBA8, 64, 64},
         {FMT_RGBA8, 64, 64},
         {FMT_RGBA8, 64, 64},
         {FMT_RGBA8, 64, 64},
         {FMT_RGBA8, 64, 64},
         {FMT_RGBA8, 64, 64},
         {FMT_RGBA8, 64, 64}},
        {{FMT_RGBA8, 128, 128}},
        {{FMT_RGBA8, 32, 32}},
    };
    std::vector<FixtureTexture> out;
    for (size_t i = 0; i < shapes[row].size(); i++) {
        // Steps of 16 keep the ids of the files apart, as the longest row has ten textures.
        int texture = row * 16 + (int)i;
        // The captures are copies, as the textures outlive this call.
        out.push_back(
            {shapes[row][i].fmt, shapes[row][i].w, shapes[row][i].h,
             [seed, texture](int x, int y) { return fixture_block_colour(seed, texture, x, y); }});
    }
    return out;
}

void write_layout_set(const std::string &dir, int seed)
{
    for (int row = 0; row < 7; row++)
        write_bytes(dir + "/" + PROMPT_LAYOUT_FILES[row], vrell_image(layout_textures(row, seed)));
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    // A folder that cannot be made is left for the stream check below to report.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream f(path, std::ios::binary);
    f.write((const char *)bytes.data(), (std::streamsize)bytes.size());
    if (!f)
        ADD_FAILURE() << "cannot write " << path;
}

std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f),
                                std::istreambuf_iterator<char>());
}
