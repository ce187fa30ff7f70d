// Fixture generators for the button-prompt files: menu layout files (".vrell") with block-linear
// RGBA8, BC1 and BC3 textures and their footers, the key-icon bank "keys/keys.bin", and the set
// of seven layout files that a prompts folder or a controller kit holds.
//
// Textures are written with the console's block-linear arithmetic kept here on its own, so that
// the codec under test is checked against an independent placement. Compressed textures are
// made of flat 4 x 4 blocks whose colours are exact in RGB565, so they decode to the colours
// given.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/prompts_tex.h"

enum : uint32_t { FMT_RGBA8 = 37, FMT_BC1 = 66, FMT_BC3 = 68 };

// The byte offset of element (xi, y) in block-linear data of wb x hb elements of bpe bytes with
// bh GOBs per block.
uint64_t fixture_offset(int bpe, int wb, int bh, int xi, int y);
// The block height the game's files use for hb element rows.
int fixture_block_height(int hb);
// The bytes of block-linear data of a texture of that format and size.
uint64_t fixture_data_bytes(uint32_t fmt, uint32_t w, uint32_t h);

// A 40-byte texture footer.
std::vector<uint8_t> fixture_footer(uint32_t size, uint32_t w, uint32_t h, uint32_t fmt);

// One texture of a layout file. The colour of pixel (x, y) is sampled once per 4 x 4 block (at
// the block's top left pixel) for compressed formats.
struct FixtureTexture {
    uint32_t fmt;
    uint32_t w, h;
    std::function<Rgba(int x, int y)> colour;
};

// A layout file: a 64-byte header, then each texture's data followed by its footer, whose size
// field covers both.
std::vector<uint8_t> vrell_image(const std::vector<FixtureTexture> &textures);
// Where texture i's data starts in vrell_image's result.
int64_t vrell_image_start(const std::vector<FixtureTexture> &textures, size_t i);

// An RGB565-exact colour from its three fields.
Rgba rgb565_colour(int r5, int g6, int b5, uint8_t a = 255);
// A different 565-exact colour for every (seed, texture, block) of a fixture.
Rgba fixture_block_colour(int seed, int texture, int x, int y);

// --- key bank ----------------------------------------------------------------------------------

struct FixtureIcon {
    int w, h;
    std::vector<Rgba> pixels;
};

struct FixtureKeyName {
    std::string name;
    int icon;
};

// A bank file: "ZYQKEYS1", the counts, the icons and the names, as given (no checks).
std::vector<uint8_t> key_bank(const std::vector<FixtureIcon> &icons,
                              const std::vector<FixtureKeyName> &names);
// An icon of one colour.
FixtureIcon flat_icon(int w, int h, Rgba c);

// --- layout sets -------------------------------------------------------------------------------

// The seven layout files in their order, with the folder of each below a prompts folder or kit.
extern const char *const PROMPT_LAYOUT_FILES[7];

// The textures of layout file `row` of a set: the atlases (512 x 256 BC3 after a small RGBA8
// texture, and 256 x 128 BC1), the palettes (288 x 72 RGBA8, and 320 x 80 BC3 after a small
// BC1 texture), ten push textures (two small ones, then eight 64 x 64 RGBA8), the 128 x 128
// RGBA8 circle and the 32 x 32 RGBA8 plus. Every block has its own colour for the seed.
std::vector<FixtureTexture> layout_textures(int row, int seed);
// Writes the seven files of a set under dir ("dir/menu/image/...").
void write_layout_set(const std::string &dir, int seed);

// Writes bytes into a file, making its folder; the test fails when it cannot.
void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes);
// Reads a whole file; empty when it is missing.
std::vector<uint8_t> read_bytes(const std::string &path);
