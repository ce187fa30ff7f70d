// The texture layout probe (--probe-nvn-tex): the storage layout code against fixed layouts
// that the console GPU gives the same textures. The shapes step the height across every
// threshold where the automatic block height grows, with whole mip chains whose small levels
// fall back to smaller blocks. It needs no GPU and stops at the first mismatch.
#include "runtime/nvn_tex_probe.h"

#include <stdio.h>
#include <string.h>

#include "runtime/modes.h"
#include "runtime/tex.h"

enum : uint32_t { BLOCK_ALIGN = 512 };

// RGBA8 rows 40 texels wide, then BC3 rows 160 wide: one 4 x 4 block of BC3 takes as many bytes
// as four RGBA8 texels, so both series have 160-byte rows.
const LayoutCase layout_cases[LAYOUT_CASES] = {
    {37, 40, 1, 6, 0, 4608},       {37, 40, 8, 6, 0, 4608},      {37, 40, 9, 6, 0, 6144},
    {37, 40, 10, 6, 0, 6144},      {37, 40, 11, 6, 1, 6144},     {37, 40, 16, 6, 1, 6144},
    {37, 40, 17, 6, 1, 9216},      {37, 40, 21, 6, 1, 10240},    {37, 40, 22, 6, 2, 10240},
    {37, 40, 32, 6, 2, 10240},     {37, 40, 33, 6, 2, 16384},    {37, 40, 40, 6, 2, 18944},
    {37, 40, 42, 6, 2, 18944},     {37, 40, 43, 6, 3, 18944},    {37, 40, 64, 7, 3, 19456},
    {37, 40, 65, 7, 3, 31744},     {37, 40, 85, 7, 3, 37376},    {37, 40, 86, 7, 4, 37376},
    {37, 40, 128, 8, 4, 37888},    {37, 40, 129, 8, 4, 62464},   {72, 160, 4, 8, 0, 12288},
    {72, 160, 32, 8, 0, 12288},    {72, 160, 36, 8, 0, 17408},   {72, 160, 40, 8, 0, 17408},
    {72, 160, 44, 8, 1, 17408},    {72, 160, 64, 8, 1, 17408},   {72, 160, 68, 8, 1, 30208},
    {72, 160, 84, 8, 1, 30208},    {72, 160, 88, 8, 2, 30208},   {72, 160, 128, 8, 2, 30208},
    {72, 160, 132, 8, 2, 57344},   {72, 160, 160, 8, 2, 57344},  {72, 160, 168, 8, 2, 57344},
    {72, 160, 172, 8, 3, 57344},   {72, 160, 256, 9, 3, 57856},  {72, 160, 260, 9, 3, 112128},
    {72, 160, 340, 9, 3, 113152},  {72, 160, 344, 9, 4, 113152}, {72, 160, 512, 10, 4, 113664},
    {72, 160, 516, 10, 4, 222208},
};

// Level offsets of RGBA8 40 x 128 with 8 levels; the one past the last level is the whole size.
static const uint64_t mip_offsets[9] = {0,      0x6000, 0x8000, 0x8800, 0x8C00,
                                        0x8E00, 0x9000, 0x9200, 0x9400};

// 1 when the value is the expected one; else prints the failure line.
static int holds(const char *what, uint32_t index, const nvn_texdesc *d, uint64_t got,
                 uint64_t expected)
{
    if (got == expected)
        return 1;
    printf("probe-nvn-tex: FAIL %s case %u format=%#x %ux%u: got %llu expected %llu\n", what, index,
           (unsigned)d->format, d->width, d->height, (unsigned long long)got,
           (unsigned long long)expected);
    return 0;
}

static int layouts_hold(const LayoutCase *cases, size_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        const LayoutCase &c = cases[i];
        nvn_texdesc d = nvn_texdesc_plain(c.format, c.width, c.height, c.levels);
        nvn_texlayout L;
        nvn_tex_layout(&d, &L);
        if (!holds("block height", i, &d, L.tileH, c.h) || !holds("size", i, &d, L.size, c.size) ||
            !holds("alignment", i, &d, L.align, BLOCK_ALIGN))
            return 0;
    }
    return 1;
}

// The base level of BC3 160 x 160 takes the automatic block height 2 unless a packaged layout
// names another.
static int base_level_blocks_hold(void)
{
    nvn_texdesc d = nvn_texdesc_plain(NVN_FORMAT_RGBA_DXT5_SRGB, 160, 160, 8);
    uint32_t th, td;
    nvn_tex_level_tiles(&d, 0, &th, &td);
    const char *automatic = "160x160 BC3 base mip block height";
    if (!holds(automatic, 0, &d, th, 2) || !holds(automatic, 0, &d, td, 0))
        return 0;
    d.pkg_block_h = 4; // packaged layout byte 3
    nvn_tex_level_tiles(&d, 0, &th, &td);
    return holds("explicit packaged H3 over automatic H2", 0, &d, th, 3);
}

static int mip_offsets_hold(void)
{
    nvn_texdesc d = nvn_texdesc_plain(NVN_FORMAT_RGBA8, 40, 128, 8);
    for (uint32_t level = 0; level < 9; level++) {
        if (!holds("mip offset", level, &d, nvn_tex_level_offset(&d, level), mip_offsets[level]))
            return 0;
    }
    return 1;
}

// RGBA8 40 x 4 in linear rows: 160 bytes of texels padded to the flag's row alignment.
static int linear_holds(const char *what, int32_t flags, uint64_t size, uint32_t align)
{
    nvn_texdesc d = nvn_texdesc_plain(NVN_FORMAT_RGBA8, 40, 4, 1);
    d.flags = flags;
    nvn_texlayout L;
    nvn_tex_layout(&d, &L);
    return holds(what, 0, &d, L.size, size) && holds(what, 0, &d, L.align, align);
}

int probe_nvn_tex_over(const LayoutCase *cases, size_t n)
{
    if (!layouts_hold(cases, n) || !base_level_blocks_hold() || !mip_offsets_hold() ||
        !linear_holds("linear render target", NVN_TEXTURE_FLAGS_LINEAR_RENDER_TARGET, 1024, 128) ||
        !linear_holds("linear", NVN_TEXTURE_FLAGS_LINEAR, 640, 32))
        return 1;
    // Three checks per shape, two block heights, nine offsets, two linear layouts.
    printf("probe-nvn-tex: passed (%u cases)\n", 3 * (unsigned)n + 2 + 9 + 2);
    return 0;
}

int probe_nvn_tex(void)
{
    return probe_nvn_tex_over(layout_cases, LAYOUT_CASES);
}
