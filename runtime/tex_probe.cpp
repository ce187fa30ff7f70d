// The Vulkan memory and texture probe (--probe-vkmem): the texture layout code and the Vulkan
// memory and texture layers, without the game. First the checks that need no GPU (block-linear
// swizzling against the probe's own statement of the layout, box texel access, ASTC decoding),
// then, with the device up, the format table, guest pools mirrored in Vulkan buffers, write
// tracking, virtual pools, file reads into watched memory, and the texture and sampler registry.
// Lines go to standard output; the first failing check prints its line and ends the probe.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/mem.h"
#include "runtime/modes.h"
#include "runtime/nvn.h"
#include "runtime/platform/platform.h"
#include "runtime/sizes.h"
#include "runtime/tex.h"
#include "runtime/vk.h"
#include "runtime/vk_rec.h"

// The underlying type is fixed as uint32_t, so that products and shifts such as GOB_ROWS << th
// stay unsigned and 32 bits wide, like the geometry values they are mixed with.
enum : uint32_t {
    // One GOB holds GOB_WIDTH x GOB_ROWS = 64 x 8 = 512 bytes, so these three values have to
    // change together.
    GOB_BYTES = 512,
    GOB_WIDTH = 64,
    GOB_ROWS = 8,
    BOX_ROUNDS = 8,
    BOX_PAD = 8,     // bytes after each row of a box buffer, which no box access may touch
    BOX_FILL = 0xAB, // what those bytes hold
    // Both the reference and the tested output start out filled with this byte: padding that
    // neither writes compares equal, while a stray write into padding shows up as a difference.
    SWIZZLE_FILL = 0xEE,
    ASTC_BLOCK = 16,
    ASTC_FOOTPRINTS = 14,
    // With 12 x 12 blocks, for example, 1021 = 85 * 12 + 1 and 517 = 43 * 12 + 1, so the last
    // block column and the last block row each keep a single texel.
    ASTC_IMAGE_W = 1021, // not a multiple of any footprint
    ASTC_IMAGE_H = 517,
};

// The write watch reports pages of this size.
static const uint64_t WATCH_PAGE = 4096;

// --- test data -----------------------------------------------------------------------------------

// One xorshift64 generator for the whole probe, so that every run sees the same data.
static uint64_t random_state;

// The state must not be zero, because xorshift maps zero to zero and every later byte would then
// be 0; probe_vkmem seeds it before the first draw. Each call advances the shared state, so adding
// or removing a draw changes all the data that later checks see.
static uint8_t test_byte(void)
{
    random_state ^= random_state << 13;
    random_state ^= random_state >> 7;
    random_state ^= random_state << 17;
    return (uint8_t)(random_state >> 32);
}

static void fill_test_bytes(uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        p[i] = test_byte();
}

// Counters shared by all the checks and cleared at the start of probe_vkmem. The checks add to
// them as they pass, and format_census and the last line of the probe print them. read_pages is
// indexed by the unbuffered flag of read_into_watched: 0 buffered, 1 unbuffered.
static struct {
    uint32_t cases, astc_blocks;
    uint32_t mapped, supported, unsupported, unmapped, fallback;
    uint32_t gpu_checks;
    unsigned long long gpu_pages, read_pages[2];
} totals;

// Rounds up: 65 bytes over 64 give 2 GOB columns, and a = 0 gives 0. b must not be 0, and a + b -
// 1 must fit in 32 bits.
static uint32_t ceil_div(uint32_t a, uint32_t b)
{
    return (a + b - 1) / b;
}

// --- the reference block-linear layout -----------------------------------------------------------

static size_t ref_swizzle_size(uint32_t row_bytes, uint32_t rows, uint32_t slices, uint32_t th,
                               uint32_t td)
{
    // Each dimension is rounded up to whole blocks, and the shift applies to the whole product.
    // For 92 bytes x 19 rows x 5 slices with th = 1 and td = 1: 2 columns * 3 slice blocks * 2 row
    // blocks * 512 = 6144, shifted by 2 = 24576 bytes. The cast on the first factor carries the
    // product in size_t.
    return (size_t)ceil_div(row_bytes, GOB_WIDTH) * ceil_div(slices, 1u << td) *
               ceil_div(rows, GOB_ROWS << th) * GOB_BYTES
           << (th + td);
}

// The layout stated plainly, byte by byte: GOBs of 64 bytes x 8 rows follow one another, slice
// block outermost, then row block, GOB column, slice in the block and GOB row in the block.
static void ref_swizzle(const uint8_t *linear, uint8_t *out, uint32_t row_bytes, uint32_t rows,
                        uint32_t slices, uint32_t th, uint32_t td)
{
    // Held in 64 bits so that the GOB index below is computed in 64 bits too, although the
    // coordinates are 32-bit.
    uint64_t gobs_x = ceil_div(row_bytes, GOB_WIDTH);
    uint64_t row_blocks = ceil_div(rows, GOB_ROWS << th);
    for (uint32_t z = 0; z < slices; z++)
        for (uint32_t y = 0; y < rows; y++)
            for (uint32_t x = 0; x < row_bytes; x++) {
                // Traced for 92 bytes x 19 rows, th = 1, td = 1 at x = 70, y = 9, z = 1: slice
                // block 0, slice 1 within it, row block 0, GOB row 1, GOB column 1. The GOB is (1
                // << 2) + (1 << 1) + 1 = 7.
                uint64_t slice_block = z >> td, slice_in = z & ((1u << td) - 1);
                uint64_t row_block = y / (GOB_ROWS << th);
                uint64_t gob_row = (y / GOB_ROWS) & ((1u << th) - 1);
                uint64_t gob = (((slice_block * row_blocks + row_block) * gobs_x + x / GOB_WIDTH)
                                << (th + td)) +
                               (slice_in << th) + gob_row;
                // Within a GOB, 16-byte runs are the unit that stays contiguous. For x = 53, y = 5
                // the terms are 256 + 128 + 32 + 16 + 5 = 437.
                uint64_t in_gob = (x % 64) / 32 * 256 + (y % 8) / 2 * 64 + (x % 32) / 16 * 32 +
                                  (y % 2) * 16 + x % 16;
                // The source is tightly packed, with no gap between rows or slices. Bytes of out
                // that belong to no source byte are left as the caller filled them, which
                // check_swizzle and level_matches_reference both rely on.
                out[gob * GOB_BYTES + in_gob] = linear[((size_t)z * rows + y) * row_bytes + x];
            }
}

// --- 1. swizzle cases
// ------------------------------------------------------------------------------

static int check_swizzle(uint32_t row_bytes, uint32_t rows, uint32_t slices, uint32_t th,
                         uint32_t td, uint32_t bpb)
{
    // Tests tex_bl_copy in both directions on one shape: its last argument is 0 to swizzle and 1
    // to de-swizzle. bpb takes no part in the copy; it is there for the failure line.
    size_t linear_size = (size_t)row_bytes * rows * slices;
    size_t bl_size = ref_swizzle_size(row_bytes, rows, slices, th, td);
    std::vector<uint8_t> linear(linear_size), ref(bl_size, SWIZZLE_FILL), bl(bl_size, SWIZZLE_FILL),
        back(linear_size, 0);
    fill_test_bytes(linear.data(), linear_size);
    ref_swizzle(linear.data(), ref.data(), row_bytes, rows, slices, th, td);
    tex_bl_copy(bl.data(), linear.data(), row_bytes, row_bytes, rows, slices, th, td, 0);
    // The whole buffers are compared, padding included, so a byte written outside the image's own
    // positions fails as well.
    if (bl != ref) {
        printf("probe-vkmem: FAIL swizzle bpb=%u th=%u td=%u %ux%ux%u differs from the reference\n",
               bpb, th, td, row_bytes, rows, slices);
        return 0;
    }
    // By now bl is known to equal the reference, so a difference found after this copy lies in the
    // de-swizzling direction alone.
    tex_bl_copy(bl.data(), back.data(), row_bytes, row_bytes, rows, slices, th, td, 1);
    if (back != linear) {
        printf("probe-vkmem: FAIL deswizzle bpb=%u th=%u td=%u %ux%ux%u differs from the source\n",
               bpb, th, td, row_bytes, rows, slices);
        return 0;
    }
    totals.cases++;
    return 1;
}

static int swizzle_cases(void)
{
    static const uint32_t BPB[5] = {1, 2, 4, 8, 16};
    // Per element size and block height there are three shapes: 37 x 61 elements, a single
    // element, and 70 x 9. Neither 61 nor 9 rows fill whole GOBs, and 70 elements exceed one
    // 64-byte GOB even at 1 byte each. That makes 5 * 6 * 3 = 90 cases.
    for (uint32_t bpb : BPB)
        for (uint32_t th = 0; th <= 5; th++)
            if (!check_swizzle(37 * bpb, 61, 1, th, 0, bpb) ||
                !check_swizzle(bpb, 1, 1, th, 0, bpb) || !check_swizzle(70 * bpb, 9, 1, th, 0, bpb))
                return 0;
    // Five slices leave the last slice block partly filled at each depth: 5 slices take 3 blocks
    // of 2, 2 blocks of 4 or 1 block of 8.
    for (uint32_t td = 1; td <= 3; td++)
        for (uint32_t th = 0; th <= 2; th++)
            if (!check_swizzle(92, 19, 5, th, td, 4))
                return 0;
    return 1;
}

// --- 2. levels -----------------------------------------------------------------------------------

static nvn_texdesc texdesc(int target, int format, uint32_t width, uint32_t height, uint32_t depth,
                           uint32_t levels)
{
    // The parameters are passed on in another order: target and depth go last and levels before
    // them. All of them are integers, so a swapped pair would compile.
    return nvn_texdesc_plain(format, width, height, levels, target, depth);
}

// The shape of one level as stored: row_bytes and rows count bytes and rows of elements (texels or
// compressed blocks), bpb is the size of one element, and base is the byte offset of the level and
// layer from the start of the texture's storage.
typedef struct LevelGeom {
    uint32_t row_bytes, rows, slices, th, td, bpb;
    uint64_t base;
} LevelGeom;

// Turns the 0-on-success result of nvn_deswizzle_geom into the probe's own convention, where 1
// means success. g holds usable values only when this returns 1.
static int level_geom(const nvn_texdesc *d, uint32_t level, uint32_t layer, LevelGeom *g)
{
    return nvn_deswizzle_geom(d, level, layer, &g->row_bytes, &g->rows, &g->slices, &g->base,
                              &g->th, &g->td, &g->bpb) == 0;
}

// Every byte the reference writes (where swizzles over zeros and over 0xFF agree) must be the
// storage's byte at the level's offset.
static int level_matches_reference(uint32_t level, const std::vector<uint8_t> &storage,
                                   const LevelGeom &g, const uint8_t *tight)
{
    size_t size = ref_swizzle_size(g.row_bytes, g.rows, g.slices, g.th, g.td);
    // The padding is found without a separate mask: a position the reference never writes keeps 0
    // in one buffer and 0xFF in the other, so the two differ exactly there.
    std::vector<uint8_t> zeros(size, 0), ones(size, 0xFF);
    ref_swizzle(tight, zeros.data(), g.row_bytes, g.rows, g.slices, g.th, g.td);
    ref_swizzle(tight, ones.data(), g.row_bytes, g.rows, g.slices, g.th, g.td);
    for (size_t i = 0; i < size; i++) {
        if (zeros[i] != ones[i])
            continue;
        // The bounds test has to come before the read, since a wrong base or level size could
        // carry the index past the end of storage; that counts as a difference and not as a crash.
        if (g.base + i >= storage.size() || storage[g.base + i] != zeros[i]) {
            printf("probe-vkmem: FAIL level %u differs from the reference at byte %zu\n", level, i);
            return 0;
        }
    }
    return 1;
}

// Storage holds random bytes, and any bytes are a valid swizzled level. So the level is first
// de-swizzled and judged against the reference, and then swizzled back over itself, which must
// change nothing. Storage is therefore the same on return and serves the next level.
static int check_level(const nvn_texdesc *d, uint32_t level, std::vector<uint8_t> &storage)
{
    LevelGeom g;
    if (!level_geom(d, level, 0, &g)) {
        printf("probe-vkmem: FAIL geometry of level %u\n", level);
        return 0;
    }
    // The pitch is 16 bytes wider than a row, so code that takes the pitch for the row size fails
    // here. Level 0 of level_cases has rows of 200 * 4 = 800 bytes and a pitch of 816.
    size_t pitch = (size_t)g.row_bytes + 16;
    std::vector<uint8_t> linear(pitch * g.rows * g.slices),
        tight((size_t)g.row_bytes * g.rows * g.slices);
    if (nvn_deswizzle(d, level, 0, storage.data(), linear.data(), pitch) != 0) {
        printf("probe-vkmem: FAIL nvn_deswizzle level %u\n", level);
        return 0;
    }
    // The reference takes tightly packed rows, so the pitch padding is dropped. Slices follow one
    // another without a gap, which lets one loop run over rows * slices.
    for (size_t r = 0; r < (size_t)g.rows * g.slices; r++)
        memcpy(&tight[r * g.row_bytes], &linear[r * pitch], g.row_bytes);
    if (!level_matches_reference(level, storage, g, tight.data()))
        return 0;
    std::vector<uint8_t> before = storage;
    if (nvn_swizzle(d, level, 0, linear.data(), pitch, storage.data()) != 0) {
        printf("probe-vkmem: FAIL nvn_swizzle level %u\n", level);
        return 0;
    }
    // The comparison covers the whole texture, so a write into the padding or into another level
    // is caught along with a misplaced texel.
    if (storage != before) {
        printf("probe-vkmem: FAIL swizzle round trip level %u\n", level);
        return 0;
    }
    totals.cases++;
    return 1;
}

static int level_cases(void)
{
    // Sides that are not powers of two make the smaller levels end partway through a GOB or a
    // block.
    nvn_texdesc d = texdesc(NVN_TEXTURE_TARGET_2D, NVN_FORMAT_RGBA8, 200, 150, 1, 4);
    nvn_texlayout L;
    nvn_tex_layout(&d, &L);
    std::vector<uint8_t> storage(L.size);
    fill_test_bytes(storage.data(), storage.size());
    for (uint32_t level = 0; level < 4; level++)
        if (!check_level(&d, level, storage))
            return 0;
    return 1;
}

// --- 3. boxes
// --------------------------------------------------------------------------------------

typedef struct Box {
    uint32_t x, y, z, w, h; // x and w in bytes, y and h in rows
} Box;

// A random box inside the level, in elements: each bound a fresh test byte, drawn in order.
static Box random_box(const LevelGeom &g)
{
    // The modulus of each size is what is left after the start, which is at least 1, so a box is
    // never empty and never leaves the level. With 75 elements and draws 200 and 30: x0 = 200 % 75
    // = 50 and w = 30 % 25 + 1 = 6, that is columns 50 to 55. The level itself must have at least
    // one element and one row.
    uint32_t width = g.row_bytes / g.bpb;
    Box b;
    uint32_t x0 = test_byte() % width;
    uint32_t w = test_byte() % (width - x0) + 1;
    b.y = test_byte() % g.rows;
    b.h = test_byte() % (g.rows - b.y) + 1;
    // A flat level draws no byte for z, so the data that follows differs from that of a level with
    // slices.
    b.z = g.slices >= 2 ? test_byte() % g.slices : 0;
    b.x = x0 * g.bpb;
    b.w = w * g.bpb;
    return b;
}

// The address of row i of the box inside a tightly packed copy of the level. Rows are counted
// through the slices, so slice z starts z * rows rows down; only b.w bytes from here belong to the
// box.
static uint8_t *linear_row(std::vector<uint8_t> &linear, const LevelGeom &g, const Box &b,
                           uint32_t i)
{
    return &linear[((size_t)b.z * g.rows + b.y + i) * g.row_bytes + b.x];
}

static void box_failure(const char *what, const nvn_texdesc *d, uint32_t level, uint32_t layer,
                        const Box &b)
{
    printf("probe-vkmem: FAIL box %s format %#x level %u layer %u box %u,%u,%u %ux%u\n", what,
           (unsigned)d->format, level, layer, b.x, b.y, b.z, b.w, b.h);
}

// One round: the box read against the rows of a de-swizzled copy, then a box written against a
// swizzle of a changed copy.
static int box_round(const nvn_texdesc *d, uint32_t level, uint32_t layer, const LevelGeom &g,
                     std::vector<uint8_t> &storage)
{
    // The box is drawn before anything else. Reading is tested first, on storage as it stands, and
    // then writing, so a failure line names the direction at fault.
    Box b = random_box(g);
    std::vector<uint8_t> linear((size_t)g.row_bytes * g.rows * g.slices);
    if (nvn_deswizzle(d, level, layer, storage.data(), linear.data(), g.row_bytes) != 0) {
        printf("probe-vkmem: FAIL box deswizzle\n");
        return 0;
    }
    // The padding after each row holds BOX_FILL in both buffers, so a read that runs past the end
    // of a row makes got differ from want.
    size_t pitch = (size_t)b.w + BOX_PAD;
    std::vector<uint8_t> got(pitch * b.h, BOX_FILL), want(pitch * b.h, BOX_FILL);
    for (uint32_t i = 0; i < b.h; i++)
        memcpy(&want[i * pitch], linear_row(linear, g, b, i), b.w);
    // The last argument of nvn_texels_box picks the direction: 1 copies from storage into the
    // linear buffer, 0 the other way round.
    if (nvn_texels_box(d, level, layer, b.x, b.y, b.z, b.w, b.h, storage.data(), got.data(), pitch,
                       1) != 0 ||
        got != want) {
        box_failure("read", d, level, layer, b);
        return 0;
    }
    std::vector<uint8_t> content(pitch * b.h, BOX_FILL);
    // The same new bytes go into the pitched source of the box write and into the linear copy of
    // the level. The padding of content keeps BOX_FILL, so a write that takes too many bytes per
    // row carries foreign bytes into storage.
    for (uint32_t i = 0; i < b.h; i++) {
        fill_test_bytes(&content[i * pitch], b.w);
        memcpy(linear_row(linear, g, b, i), &content[i * pitch], b.w);
    }
    // The expected result: the old storage with the whole changed level swizzled over it. Since
    // linear was read from this same storage, nothing outside the box changes.
    std::vector<uint8_t> copy = storage;
    if (nvn_swizzle(d, level, layer, linear.data(), g.row_bytes, copy.data()) != 0) {
        printf("probe-vkmem: FAIL box swizzle\n");
        return 0;
    }
    // The box goes into storage itself, and the comparison takes in all other levels, layers and
    // padding. The next round starts from this changed storage.
    if (nvn_texels_box(d, level, layer, b.x, b.y, b.z, b.w, b.h, storage.data(), content.data(),
                       pitch, 0) != 0 ||
        storage != copy) {
        box_failure("write", d, level, layer, b);
        return 0;
    }
    totals.cases++;
    return 1;
}

static int check_box(const nvn_texdesc *d, uint32_t level, uint32_t layer)
{
    LevelGeom g;
    if (!level_geom(d, level, layer, &g)) {
        printf("probe-vkmem: FAIL box geometry\n");
        return 0;
    }
    // Storage is made for the whole texture and not just for the tested level, because the level's
    // base offset counts from the start of the texture.
    nvn_texlayout L;
    nvn_tex_layout(d, &L);
    std::vector<uint8_t> storage(L.size);
    fill_test_bytes(storage.data(), storage.size());
    for (uint32_t round = 0; round < BOX_ROUNDS; round++)
        if (!box_round(d, level, layer, g, storage))
            return 0;
    return 1;
}

// The first formats of 1, 8 and 16 bytes per texel and of 8 and 16 bytes per 4 x 4 block; 0 for
// a kind the format table does not have.
static void box_formats(int formats[5])
{
    // Each pair is the bytes per element and the side of its block, so {8, 1} is an 8-byte texel
    // and {8, 4} an 8-byte block of 4 x 4 texels.
    static const int WANT[5][2] = {{1, 1}, {8, 1}, {16, 1}, {8, 4}, {16, 4}};
    int found = 0;
    memset(formats, 0, 5 * sizeof *formats);
    // The scan starts at 1, which leaves 0 free to mean that no format was found, and it ends
    // early once all five kinds are filled. A slot already set is not overwritten, so the lowest
    // matching format number wins.
    for (int f = 1; f <= 511 && found < 5; f++) {
        int bw = 0, bh = 0, bpb = nvn_fmt_bpb(f, &bw, &bh);
        for (int k = 0; k < 5; k++)
            if (!formats[k] && bpb == WANT[k][0] && bw == WANT[k][1] && bh == WANT[k][1]) {
                formats[k] = f;
                found++;
            }
    }
}

static int box_cases(void)
{
    int formats[5];
    box_formats(formats);
    for (int k = 0; k < 5; k++) {
        if (!formats[k])
            continue;
        // Three shapes per format: a flat texture, an array of 3 layers tested at its last layer,
        // 2, and a volume of 5 slices. The layer and the volume bring in a non-zero layer offset
        // and a box slice other than 0.
        nvn_texdesc flat = texdesc(NVN_TEXTURE_TARGET_2D, formats[k], 300, 170, 1, 3);
        nvn_texdesc array = texdesc(NVN_TEXTURE_TARGET_2D_ARRAY, formats[k], 96, 80, 3, 2);
        nvn_texdesc volume = texdesc(NVN_TEXTURE_TARGET_3D, formats[k], 72, 40, 5, 2);
        for (uint32_t level = 0; level < 2; level++)
            if (!check_box(&flat, level, 0) || !check_box(&array, level, 2) ||
                !check_box(&volume, level, 0))
                return 0;
    }
    return 1;
}

// --- 4. ASTC -------------------------------------------------------------------------------------

static const uint8_t FOOTPRINT[ASTC_FOOTPRINTS][2] = {{4, 4},  {5, 4},   {5, 5},   {6, 5},  {6, 6},
                                                      {8, 5},  {8, 6},   {8, 8},   {10, 5}, {10, 6},
                                                      {10, 8}, {10, 10}, {12, 10}, {12, 12}};

// Writes one 16-byte block: the low 8 bytes as given, then red, green, blue and alpha as 16-bit
// values with the low byte first. The colour is stored byte by byte, while low is copied in the
// host's byte order, which has to be little-endian.
static void void_extent(uint8_t *block, uint64_t low, const uint16_t rgba[4])
{
    memcpy(block, &low, 8);
    for (int c = 0; c < 4; c++) {
        block[8 + 2 * c] = (uint8_t)rgba[c];
        block[9 + 2 * c] = (uint8_t)(rgba[c] >> 8);
    }
}

// Six LDR void extents, 3 across and 2 down, decoded into an image that clips the last column
// and row of texels: every texel is the high bytes of its block's colour.
static int astc_void_extents(uint32_t bw, uint32_t bh)
{
    uint8_t blocks[6 * ASTC_BLOCK];
    uint16_t colour[6][4];
    for (int k = 0; k < 6; k++) {
        for (int c = 0; c < 4; c++)
            colour[k][c] = (uint16_t)(test_byte() | test_byte() << 8);
        // This low half and the one in astc_hdr_extent differ in bit 9 alone, which is clear for
        // an LDR void extent and set for an HDR one.
        void_extent(blocks + k * ASTC_BLOCK, 0xFFFFFFFFFFFFFDFCull, colour[k]);
    }
    // For 4 x 4 blocks the image is 11 x 7 texels. The decoder has to round up to 3 x 2 blocks and
    // leave out the last column and row of the outer ones; without the clipping it would write
    // into the next row or past the buffer.
    uint32_t w = 3 * bw - 1, h = 2 * bh - 1;
    std::vector<uint8_t> image((size_t)w * h * 4);
    // One expected value serves both settings of srgb, because a void extent yields the high byte
    // of each component either way.
    for (int srgb = 0; srgb < 2; srgb++) {
        astc_decode_ldr(blocks, w, h, bw, bh, srgb, image.data());
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                // Blocks are stored row by row, 3 to a row. With 4 x 4 blocks, the texel at x = 9,
                // y = 5 belongs to block (5 / 4) * 3 + 9 / 4 = 5.
                const uint16_t *c = colour[(y / bh) * 3 + x / bw];
                const uint8_t *t = &image[((size_t)y * w + x) * 4];
                if (t[0] != c[0] >> 8 || t[1] != c[1] >> 8 || t[2] != c[2] >> 8 ||
                    t[3] != c[3] >> 8) {
                    printf("probe-vkmem: FAIL astc %ux%u void extent at (%u,%u)\n", bw, bh, x, y);
                    return 0;
                }
            }
    }
    return 1;
}

static int astc_hdr_extent(uint32_t bw, uint32_t bh)
{
    // Sized for the largest footprint, 12 x 12 texels of 4 bytes, so that each entry of FOOTPRINT
    // fits.
    uint8_t block[ASTC_BLOCK], texels[12 * 12 * 4];
    uint64_t low = 0xFFFFFFFFFFFFFFFCull, high = 0xDEF09ABC56781234ull;
    memcpy(block, &low, 8);
    memcpy(block + 8, &high, 8);
    // An LDR decoder must refuse an HDR block: the call has to return false and still write the
    // opaque magenta error colour (255, 0, 255, 255). The first texel stands for the block.
    if (astc_decode_block(block, bw, bh, false, texels) || texels[0] != 255 || texels[1] != 0 ||
        texels[2] != 255 || texels[3] != 255) {
        printf("probe-vkmem: FAIL astc %ux%u HDR void extent is not an error block\n", bw, bh);
        return 0;
    }
    return 1;
}

static int astc_srgb_extent(void)
{
    static const uint16_t COLOUR[4] = {0xFF00, 0x8000, 0x0100, 0xFFFF};
    uint8_t block[ASTC_BLOCK], texels[4 * 4 * 4];
    void_extent(block, 0xFFFFFFFFFFFFFDFCull, COLOUR);
    astc_decode_ldr(block, 4, 4, 4, 4, true, texels);
    totals.astc_blocks++;
    // The high bytes of the colour, 0xFF, 0x80, 0x01 and 0xFF, have to come out unchanged as 255,
    // 128, 1 and 255: the sRGB setting must not convert the values.
    if (texels[0] != 255 || texels[1] != 128 || texels[2] != 1 || texels[3] != 255) {
        printf("probe-vkmem: FAIL astc sRGB void extent\n");
        return 0;
    }
    return 1;
}

// Random blocks over an image whose sides are no multiple of the footprint: the worker pool
// must write exactly what the single-threaded decoder writes.
static int astc_worker_pool(uint32_t bw, uint32_t bh)
{
    // For 12 x 12 blocks this is 86 * 44 = 3784 blocks, the partial ones at the right and bottom
    // included.
    uint32_t n = ceil_div(ASTC_IMAGE_W, bw) * ceil_div(ASTC_IMAGE_H, bh);
    std::vector<uint8_t> blocks((size_t)n * ASTC_BLOCK);
    fill_test_bytes(blocks.data(), blocks.size());
    size_t texels = (size_t)ASTC_IMAGE_W * ASTC_IMAGE_H * 4;
    for (int srgb = 0; srgb < 2; srgb++) {
        // The two outputs start from different fills, so a texel that neither decoder writes still
        // shows up as a difference.
        std::vector<uint8_t> single(texels, 0x11), pool(texels, 0x22);
        astc_decode_ldr(blocks.data(), ASTC_IMAGE_W, ASTC_IMAGE_H, bw, bh, srgb, single.data());
        astc_decode_ldr_mt(blocks.data(), ASTC_IMAGE_W, ASTC_IMAGE_H, bw, bh, srgb, pool.data());
        if (single != pool) {
            printf("probe-vkmem: FAIL astc %ux%u: the worker-pool decode differs from "
                   "astc_decode_ldr\n",
                   bw, bh);
            return 0;
        }
    }
    // The blocks are counted once, although each was decoded with both settings of srgb.
    totals.astc_blocks += n;
    return 1;
}

static int astc_cases(void)
{
    for (const uint8_t *fp : FOOTPRINT) {
        if (!astc_void_extents(fp[0], fp[1]) || !astc_hdr_extent(fp[0], fp[1]))
            return 0;
        // Seven blocks per footprint: the six void extents and the one HDR extent.
        totals.astc_blocks += 7;
    }
    if (!astc_srgb_extent())
        return 0;
    for (const uint8_t *fp : FOOTPRINT)
        if (!astc_worker_pool(fp[0], fp[1]))
            return 0;
    return 1;
}

// --- 6. the format census
// --------------------------------------------------------------------------

static int census_format(int f)
{
    // A format without a Vulkan equivalent is no failure so long as the table gives a reason for
    // it; a missing reason ends the census. A format the GPU does not support is likewise counted
    // and printed without failing.
    TexVkFormat t;
    if (!tex_vk_format(f, &t)) {
        totals.unmapped++;
        printf("probe-vkmem: unmapped %#x: %s\n", (unsigned)f, t.reason ? t.reason : "(no reason)");
        return t.reason != NULL;
    }
    totals.mapped++;
    // A format counts as a fallback when the Vulkan format chosen for it is not its ideal one; the
    // comparison adds 0 or 1.
    totals.fallback += t.vk != t.ideal;
    if (t.astc_bw) {
        // The block size is kept in two places, the Vulkan mapping and nvn_fmt_bpb, and the two
        // have to agree. An ASTC block takes 16 bytes whatever its footprint.
        int bw = 0, bh = 0, bpb = nvn_fmt_bpb(f, &bw, &bh);
        if (bpb != 16 || bw != t.astc_bw || bh != t.astc_bh) {
            printf("probe-vkmem: FAIL ASTC format %#x: block %dx%d/%d bytes, table says %ux%u\n",
                   (unsigned)f, bw, bh, bpb, t.astc_bw, t.astc_bh);
            return 0;
        }
    }
    if (tex_vk_format_supported(&t)) {
        totals.supported++;
        return 1;
    }
    totals.unsupported++;
    VkFormatProperties props;
    vkGetPhysicalDeviceFormatProperties(vk_ctx()->phys, t.vk, &props);
    // The mask keeps the feature bits that are needed and not offered: a need of 0b101 against an
    // offer of 0b001 prints 0b100.
    printf("probe-vkmem: unsupported %#x: VkFormat %d lacks features %#x on this GPU\n",
           (unsigned)f, (int)t.vk, (unsigned)(t.need & ~props.optimalTilingFeatures));
    return 1;
}

// Asks the physical device about each format, so it can run only after vk_init has succeeded.
static int format_census(void)
{
    for (int f = 0; f < NVN_FORMAT_COUNT; f++)
        if (!census_format(f))
            return 0;
    // These two are held to more than the census asks: ASTC 4x4 must map to something this GPU
    // supports, and 24-bit depth with stencil must become D32_SFLOAT_S8_UINT and be supported.
    TexVkFormat astc, ds;
    int astc_ok = tex_vk_format(NVN_FORMAT_RGBA_ASTC_4x4, &astc) && tex_vk_format_supported(&astc);
    int ds_ok = tex_vk_format(NVN_FORMAT_DEPTH24_STENCIL8, &ds) &&
                ds.vk == VK_FORMAT_D32_SFLOAT_S8_UINT && tex_vk_format_supported(&ds);
    if (!astc_ok || !ds_ok) {
        printf("probe-vkmem: FAIL fallback formats (RGBA8 %d, D32S8 %d)\n", (int)astc.vk,
               (int)ds.vk);
        return 0;
    }
    // The summary of the CPU part is printed here and not at the end of cpu_part, because its
    // format counts exist only once the census has run.
    printf("probe-vkmem: cpu part passed (%u deswizzle cases, %u astc blocks, formats: %u mapped, "
           "%u supported by the GPU, %u unsupported by the GPU, %u unmapped, %u with a "
           "fallback)\n",
           totals.cases, totals.astc_blocks, totals.mapped, totals.supported, totals.unsupported,
           totals.unmapped, totals.fallback);
    return 1;
}

// --- the GPU part: helpers ---------------------------------------------------------------------

// Prints the failure line of a GPU check; always 0, so that a check reads `return fail(...)`.
__attribute__((format(printf, 1, 2))) static int fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    printf("probe-vkmem: FAIL ");
    vprintf(fmt, ap);
    printf("\n");
    va_end(ap);
    return 0;
}

// The counterpart of fail: it adds to the count and returns 1, so that a check can end in `return
// passed(n)`. The number is the caller's own tally, to be changed along with the checks it stands
// for.
static int passed(uint32_t checks)
{
    totals.gpu_checks += checks;
    return 1;
}

// Guest memory is used at its own address, so a cast is the whole translation. The address must
// lie in mapped guest memory, since nothing here checks it.
static uint8_t *guest(uint64_t addr)
{
    return (uint8_t *)(uintptr_t)addr;
}

// A host-visible buffer the probe owns.
typedef struct Staging {
    // data is the host mapping of the buffer and goes away with it, so anything read through data
    // must be used before staging_free.
    VkBuffer buffer;
    VmaAllocation alloc;
    uint8_t *data;
} Staging;

static Staging staging_new(VkDeviceSize size)
{
    Staging s = {};
    s.data = (uint8_t *)vk_staging(size, &s.buffer, &s.alloc);
    return s;
}

// The record is cleared afterwards, so freeing it a second time, or freeing one that got no
// buffer, does nothing.
static void staging_free(Staging *s)
{
    if (s->buffer)
        vmaDestroyBuffer(vk_ctx()->vma, s->buffer, s->alloc);
    *s = Staging{};
}

// A buffer copy in an upload batch, made visible to the host, and waited for.
static void copy_wait(VkBuffer src, VkDeviceSize src_offset, VkBuffer dst, VkDeviceSize dst_offset,
                      VkDeviceSize size)
{
    VkCommandBuffer cb = vk_upload_begin();
    VkBufferCopy region = {src_offset, dst_offset, size};
    rc_vkCmdCopyBuffer(cb, src, dst, 1, &region);
    // Waiting for the copy does not by itself make its writes visible to the host; Vulkan asks for
    // this barrier to the host stage as well. On memory that is not coherent the caller must still
    // invalidate the allocation before it reads.
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    vk_upload_end();
    // The argument 1 makes the flush wait for the batch. Callers rely on that: they read the
    // destination or free the staging buffer right after this returns.
    vk_upload_flush(1);
}

// Counts the pages reported as written in a range. 64 entries cover the largest range asked for,
// the 256 KiB CPU pool: 256 KiB / 4 KiB = 64. An error count from the watch becomes 0, so a range
// that is not tracked looks like one without writes.
static uint64_t watched_pages(uint64_t addr, uint64_t size)
{
    uint64_t pages[64];
    int64_t n = mem_written_pages(addr, size, pages, 64);
    return n < 0 ? 0 : (uint64_t)n;
}

// The pools of the GPU part, in the order they are made.
enum { POOL_CPU, POOL_TEXTURE, POOL_PHYSICAL, POOL_VIRTUAL, POOLS };

// Static storage, because texture records and mapping requests hold the addresses of these
// entries; the array must not move while they are in use.
static pool_t pools[POOLS];

// Fields that are not passed stay zero. In the layout below, mem is the address by which a pool is
// reached and game_mem the heap memory behind it; the two are equal for the CPU and texture pools.
static pool_t pool_record(uint32_t flags, uint64_t mem, uint64_t size, uint64_t game_mem,
                          uint64_t span)
{
    pool_t p = {};
    p.magic = NVN_TAG_MEMORY_POOL;
    p.flags = flags;
    p.mem = mem;
    p.size = size;
    p.game_mem = game_mem;
    p.span = span;
    return p;
}

static void pools_lay_out(uint64_t heap)
{
    // The three ranges taken from the 16 MiB heap lie apart: 1 to 1.25 MiB, 4 to 5 MiB, and 8 to
    // 8.25 MiB behind the physical pool. The virtual pool has no heap memory and gets its storage
    // by mapping.
    pools[POOL_CPU] = pool_record(0x24, heap + 1 * MiB, 256 * KiB, heap + 1 * MiB, 0);
    pools[POOL_TEXTURE] = pool_record(0x22, heap + 4 * MiB, 1 * MiB, heap + 4 * MiB, 0);
    pools[POOL_PHYSICAL] =
        pool_record(0x189, 0x8100000000ull, 256 * KiB, heap + 8 * MiB, 256 * KiB);
    pools[POOL_VIRTUAL] = pool_record(0x2A1, 0x8200000000ull, 512 * KiB, 0, 512 * KiB);
}

// --- 8. import
// -------------------------------------------------------------------------------------

static int test_import(uint64_t P, uint64_t size)
{
    VkMemSpan s;
    // The offset counts from the start of the pool, and avail runs from the resolved address to
    // the pool's end: 262144 - 4096 = 258048 bytes here. Their sum must therefore be the pool
    // size.
    if (!vk_mem_resolve(P + 4 * KiB, 128 * KiB, &s) || s.offset != 4096 || s.avail + 4096 != size)
        return fail("resolve inside the imported pool (offset %#llx, avail %#llx)",
                    (unsigned long long)s.offset, (unsigned long long)s.avail);
    // The range starts 16 bytes before the end and asks for 32. A range that fits only in part
    // must be refused and not cut short.
    if (vk_mem_resolve(P + size - 16, 32, &s))
        return fail("a range past the pool end resolved");
    return passed(2);
}

// --- 9 to 11. GPU copy, CPU writes and generations -------------------------------------------

static int test_gpu_copy(uint64_t P, uint64_t size)
{
    const uint64_t at = P + 4 * KiB, n = 128 * KiB;
    Staging src = staging_new(n);
    fill_test_bytes(src.data, n);
    // On memory that is not host-coherent the GPU could otherwise copy bytes from before the fill.
    vmaFlushAllocation(vk_ctx()->vma, src.alloc, 0, VK_WHOLE_SIZE);
    // Called to empty the watch and not for its result, so that the count taken after the copy
    // holds no earlier writes.
    watched_pages(P, size);
    VkMemSpan s;
    vk_mem_resolve(at, n, &s);
    // The order matters: the range is announced before the copy is submitted and reported as
    // written only after copy_wait has seen it finish. The CPU looks at the heap after both.
    vk_mem_gpu_pending(at, n);
    copy_wait(src.buffer, 0, s.buffer, s.offset, n);
    vk_gpu_written(at, n);
    int equal = memcmp(guest(at), src.data, n) == 0;
    staging_free(&src);
    if (!equal)
        return fail("GPU copy into the imported heap range differs from the source");
    // How many of the 32 pages the watch sees is printed and not judged; the check passes or fails
    // on the contents alone.
    totals.gpu_pages = watched_pages(at, n);
    printf("probe-vkmem: GPU copy of 128 KiB into the imported heap: equal; write watch reported "
           "%llu of 32 pages\n",
           totals.gpu_pages);
    return 1;
}

static int test_cpu_writes(uint64_t P, uint64_t size)
{
    // The range lies 192 KiB into the pool, past the GPU copy, which ends at 132 KiB. It begins on
    // a page boundary, so 16 KiB touch exactly 4 pages.
    const uint64_t at = P + 0x30000, n = 16 * KiB;
    fill_test_bytes(guest(at), n);
    uint64_t pages[8] = {};
    // The whole pool is asked about, so a page written anywhere else would spoil the count. That
    // holds because test_gpu_copy, run just before, has emptied the watch. The first and last
    // entries also require the pages in ascending order.
    int64_t reported = mem_written_peek(P, size, pages, 8);
    if (reported != 4 || pages[0] != at || pages[3] != at + 3 * WATCH_PAGE)
        return fail("CPU writes to 4 pages: %llu reported", (unsigned long long)reported);
    VkMemSpan s;
    vk_mem_resolve(at, n, &s);
    // Has to come between the CPU's writes and the copy, so that the buffer the GPU reads from has
    // those writes.
    vk_mem_shadow_sync();
    Staging dst = staging_new(n);
    copy_wait(s.buffer, s.offset, dst.buffer, 0, n);
    vmaInvalidateAllocation(vk_ctx()->vma, dst.alloc, 0, VK_WHOLE_SIZE);
    int equal = memcmp(dst.data, guest(at), n) == 0;
    staging_free(&dst);
    if (!equal)
        return fail("GPU read of CPU-written heap differs");
    return 1;
}

// Each call asks about a range since an earlier generation and hands back a new one for the next
// call. The result is 1 for written, 0 for not written and -1 for a range that is not tracked.
static int test_generations(uint64_t P, uint64_t size)
{
    uint64_t g0, g1, g2, g3, g4;
    vk_mem_changed(P, size, 0, &g0);
    // The exclusive or changes the byte whatever it held, so this is a real change to the page and
    // not a store of the same value.
    guest(P + 0x8000)[0] ^= 0x5A;
    if (vk_mem_changed(P + 0x8000, 4 * KiB, g0, &g1) != 1)
        return fail("a CPU write after a generation is not seen");
    // g1 was taken after the write above and nothing has been written since, so even the whole
    // pool must come back as unchanged.
    if (vk_mem_changed(P, size, g1, &g2) != 0)
        return fail("no write since the last generation is reported as written");
    // No byte is stored here; the report alone must make the range count as written.
    vk_guest_written(P + 0x9000, 4);
    if (vk_mem_changed(P + 0x9000, 4 * KiB, g2, &g3) != 1)
        return fail("an explicit guest_written range is not seen");
    // This address belongs to no pool, and the answer must be -1: a 0 would tell a caller that the
    // contents are known to be unchanged.
    if (vk_mem_changed(0x7010000000ull, 4 * KiB, 0, &g4) != -1)
        return fail("the kernel region is reported as tracked");
    printf("probe-vkmem: write watch: CPU writes reported page-exact; generations see CPU and "
           "explicit writes\n");
    return 1;
}

// --- 12. ReadFile into watched memory ------------------------------------------------------------

static int read_into_watched(const char *path, const uint8_t *data, int unbuffered, uint64_t at)
{
    // 8 KiB at a page-aligned address and file offset 0 meets the alignment that unbuffered reads
    // commonly demand, and covers exactly 2 pages.
    const uint64_t n = 8 * KiB;
    const char *how = unbuffered ? "unbuffered" : "buffered";
    PlatFile f = unbuffered ? plat_file_open_unbuffered(path) : plat_file_open(path);
    if (!f)
        return fail("temp file open");
    // Empties the watch for this range, so the count after the read belongs to the read.
    watched_pages(at, n);
    uint64_t t0 = plat_now_ns();
    int64_t got = plat_file_pread(f, guest(at), (uint32_t)n, 0);
    uint64_t us = (plat_now_ns() - t0) / 1000;
    plat_file_close(f);
    if (got != (int64_t)n || memcmp(guest(at), data, n) != 0)
        return fail("ReadFile (%s) result", how);
    // The page count is kept for the final line and printed. The check itself is the comparison
    // above, so a read that the watch misses does not fail the probe.
    unsigned long long seen = watched_pages(at, n);
    totals.read_pages[unbuffered] = seen;
    printf(
        "probe-vkmem: ReadFile %s of 8 KiB into a watched page: %llu us, write watch saw %llu of "
        "2 pages\n",
        how, (unsigned long long)us, seen);
    return 1;
}

static int test_read_file(uint64_t P)
{
    char dir[4096], path[4200];
    if (!plat_temp_dir(dir, sizeof dir))
        return fail("temp directory");
    // The process number keeps two probes that run at once from sharing a file. path has 104 bytes
    // more than dir, which leaves ample room for the name.
    snprintf(path, sizeof path, "%s/tvk-%u.tmp", dir, (unsigned)plat_process_id());
    uint8_t data[8 * KiB];
    fill_test_bytes(data, sizeof data);
    if (!plat_file_write(path, data, sizeof data))
        return fail("temp file write");
    // The two reads go to neighbouring ranges, 0x38000 and 0x3A000, which do not overlap, so the
    // second cannot pass on bytes left by the first. The file is deleted whether or not they
    // succeed.
    int ok = read_into_watched(path, data, 0, P + 0x38000) &&
             read_into_watched(path, data, 1, P + 0x3A000);
    plat_file_delete(path);
    return ok && passed(2);
}

// --- 13. the virtual pool
// --------------------------------------------------------------------------

// A failure line of a range that must resolve ends in the resolved offset (or avail, where the
// avail is checked) between before and after.
typedef struct Resolution {
    uint64_t offset, size; // from the virtual pool's address
    int resolves;
    uint64_t want_offset, want_avail; // when it resolves; avail 0: any
    const char *before, *after;
} Resolution;

static int check_resolution(uint64_t V, const VkMemSpan &physical, const Resolution &r)
{
    VkMemSpan s;
    int ok = vk_mem_resolve(V + r.offset, r.size, &s);
    // A range that must not resolve has its whole message in before; the other fields are not
    // looked at.
    if (!r.resolves) {
        if (ok)
            return fail("%s", r.before);
        return 1;
    }
    // The buffer must be the physical pool's own, which shows that the virtual range is an alias
    // of that pool and not a copy.
    if (!ok || s.buffer != physical.buffer || s.offset != r.want_offset ||
        (r.want_avail && s.avail != r.want_avail))
        return fail("%s%#llx%s", r.before, (unsigned long long)(r.want_avail ? s.avail : s.offset),
                    r.after);
    return 1;
}

// A GPU fill through the virtual page, read back through the physical pool's own buffer.
static int fill_through_alias(const VkMemSpan &page5, const VkMemSpan &physical)
{
    VkCommandBuffer cb = vk_upload_begin();
    rc_vkCmdFillBuffer(cb, page5.buffer, page5.offset + 256, 256, 0xA5C3A5C3u);
    // Makes the fill visible to the copy that copy_wait puts in a later batch. Without it the copy
    // could read the bytes from before the fill, as the two reach the memory through different
    // pools.
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    vk_upload_end();
    Staging dst = staging_new(256);
    copy_wait(physical.buffer, physical.offset + 256, dst.buffer, 0, 256);
    vmaInvalidateAllocation(vk_ctx()->vma, dst.alloc, 0, VK_WHOLE_SIZE);
    int words_ok = 1;
    // 64 words of 4 bytes cover the 256 bytes that were filled. The results are gathered in
    // words_ok instead of returning at once, so that the staging buffer is freed in either case.
    for (int i = 0; i < 64; i++) {
        uint32_t w;
        memcpy(&w, dst.data + 4 * i, 4);
        words_ok &= w == 0xA5C3A5C3u;
    }
    staging_free(&dst);
    return words_ok ? 1 : fail("a GPU fill through virtual page 5 is not in physical page 0");
}

static int test_virtual(void)
{
    pool_t *phys = &pools[POOL_PHYSICAL], *virt = &pools[POOL_VIRTUAL];
    if (!vk_pool_init(phys) || !vk_pool_init(virt))
        return fail("vk_pool_init of physical / virtual pools");
    uint64_t phys_obj = (uint64_t)(uintptr_t)phys;
    // A request gives the pool, the offset in it, the offset in the virtual pool and the size. The
    // first puts virtual pages 0 and 1, of 64 KiB each, on physical 0x20000 to 0x3FFFF; the second
    // puts virtual page 5 on physical 0. Pages 2 to 4 stay unmapped.
    nvn_mapping_t map[2] = {{phys_obj, 0x20000, 0, 0x20000, 0, 0},
                            {phys_obj, 0, 0x50000, 0x10000, 0, 0}};
    if (!vk_pool_map_virtual(virt, 2, map))
        return fail("MapVirtual of 2 requests");
    VkMemSpan physical;
    if (!vk_mem_resolve(phys->mem, phys->size, &physical) || physical.offset != 0 ||
        !physical.alloc)
        return fail("resolve of the physical pool");
    // The third row starts 0x8000 into a mapping of 0x20000 bytes, so 0x18000 are left. The fourth
    // starts in mapped page 1 and ends in page 2, so it must be refused as a whole.
    static const Resolution TABLE[] = {
        {8, 4, 1, 0x20008, 0, "virtual page 0 -> ", ""},
        {0x10010, 16, 1, 0x30010, 0, "virtual page 1 -> ", ""},
        {0x8000, 0x18000, 1, 0x28000, 0x18000, "contiguous pages 0-1 (avail ", ")"},
        {0x18000, 0x10000, 0, 0, 0, "a range into unmapped page 2 resolved", ""},
        {0x20000, 4, 0, 0, 0, "unmapped page 2 resolved", ""},
    };
    uint64_t V = virt->mem;
    for (const Resolution &r : TABLE)
        if (!check_resolution(V, physical, r))
            return 0;
    VkMemSpan page5;
    if (!vk_mem_resolve(V + 0x50000, 0x10000, &page5) || page5.offset != 0 ||
        page5.alloc_offset != 0)
        return fail("virtual page 5 -> %#llx", (unsigned long long)page5.offset);
    if (!fill_through_alias(page5, physical))
        return 0;
    // A request whose pool is 0 removes the mapping; this one covers virtual page 0 alone.
    nvn_mapping_t unmap = {0, 0, 0, 0x10000, 0, 0};
    if (!vk_pool_map_virtual(virt, 1, &unmap))
        return fail("MapVirtual unmap");
    VkMemSpan s;
    if (vk_mem_resolve(V + 8, 4, &s))
        return fail("unmapped page 0 still resolves");
    // Pages 0 and 1 came from a single request, so removing one must split that mapping and leave
    // page 1 at 0x20000 + 0x10000 = 0x30000.
    if (!vk_mem_resolve(V + 0x10000, 4, &s) || s.offset != 0x30000)
        return fail("page 1 lost by unmapping page 0");
    printf("probe-vkmem: virtual pool: 3 pages mapped, 1 unmapped, resolution and a GPU write "
           "through the alias correct\n");
    return passed(12);
}

// --- texture checks ------------------------------------------------------------------------------

enum { MAX_LEVELS = 3 };

// The CPU's reference texels of each level of a texture, tightly packed.
typedef struct LevelRefs {
    // fill_storage indexes this by level without a bounds check, so a test texture may not have
    // more than MAX_LEVELS levels.
    std::vector<uint8_t> level[MAX_LEVELS];
} LevelRefs;

// Builds a flat texture at byte off of a pool. The layout is derived from the descriptor and so
// comes after it, and the address follows from the pool's. The record keeps the pool's address, so
// the pool must outlive it.
static tex_t tex_record(int format, uint32_t width, uint32_t height, uint32_t levels,
                        const pool_t *pool, int64_t off, uint64_t serial)
{
    tex_t t = {};
    t.magic = NVN_TAG_TEXTURE;
    t.d = texdesc(NVN_TEXTURE_TARGET_2D, format, width, height, 1, levels);
    nvn_tex_layout(&t.d, &t.L);
    t.pool = (uint64_t)(uintptr_t)pool;
    t.off = off;
    t.mem = pool->mem + (uint64_t)off;
    t.serial = serial;
    return t;
}

// New test bytes for every level, written into the texture's storage by the reference layout.
static int fill_storage(const tex_t *t, LevelRefs *refs)
{
    for (uint32_t level = 0; level < t->d.levels; level++) {
        LevelGeom g;
        if (!level_geom(&t->d, level, 0, &g))
            return fail("geometry of level %u", level);
        std::vector<uint8_t> &ref = refs->level[level];
        ref.resize((size_t)g.row_bytes * g.rows);
        fill_test_bytes(ref.data(), ref.size());
        // The reference writes straight into guest memory, as a CPU would, so the write watch sees
        // it and an image made earlier becomes out of date. One slice at layer 0 is written, which
        // fits the 2D textures of tex_record.
        ref_swizzle(ref.data(), guest(t->mem + g.base), g.row_bytes, g.rows, 1, g.th, g.td);
    }
    return 1;
}

// The whole level read back, from the image (mode 1) or through ReadTexels (mode 0), against
// the level's reference.
static int read_back(const tex_t *t, uint32_t level, const LevelRefs *refs, int mode,
                     const char *label)
{
    LevelGeom g;
    if (!level_geom(&t->d, level, 0, &g))
        return fail("geometry of level %u", level);
    view_t v = {};
    // The view narrows the texture to the one level, and the region is that level's size in
    // texels, never below 1. For level 2 of the 200 x 120 texture this is 50 x 30.
    v.set_levels = 1;
    v.base_level = (uint8_t)level;
    v.nlevels = 1;
    NVNcopyRegion r = {0,
                       0,
                       0,
                       (int32_t)(t->d.width >> level ? t->d.width >> level : 1),
                       (int32_t)(t->d.height >> level ? t->d.height >> level : 1),
                       1};
    // Taken from the geometry, in rows of elements, so that it holds for compressed formats too:
    // the 64 x 48 BC1 texture has 12 rows of 16 * 8 = 128 bytes, 1536 in all.
    uint64_t row = g.row_bytes, img = (uint64_t)g.row_bytes * g.rows;
    std::vector<uint8_t> got(img);
    if (mode == 1) {
        if (!vk_texture_read_image(t, &v, &r, got.data(), row, img))
            return fail("%s level %u failed against the CPU reference", label, level);
    } else {
        vk_read_texels(t, &v, &r, got.data(), row, img);
    }
    if (got != refs->level[level])
        return fail("%s level %u differs from the CPU reference", label, level);
    return passed(1);
}

static int read_back_levels(const tex_t *t, const LevelRefs *refs, const char *label)
{
    for (uint32_t level = 0; level < t->d.levels; level++)
        if (!read_back(t, level, refs, 1, label))
            return 0;
    return 1;
}

static uint64_t reuploads(void)
{
    uint64_t n = 0;
    vk_texture_stats(NULL, NULL, &n);
    return n;
}

static int test_rgba8(tex_t *A, LevelRefs *refs)
{
    if (!fill_storage(A, refs))
        return 0;
    const VkTexImage *img = vk_texture_get(A);
    // In an ordinary pool the image is mirrored: it has contents of its own, filled from the guest
    // storage, and has to be uploaded again when that storage changes.
    if (!img || !img->mirrored || img->levels != 3 || img->format != VK_FORMAT_R8G8B8A8_UNORM)
        return fail("RGBA8 texture image");
    if (!read_back_levels(A, refs, "RGBA8"))
        return 0;
    uint64_t before = reuploads();
    if (!fill_storage(A, refs) || !read_back_levels(A, refs, "RGBA8 rewritten"))
        return 0;
    uint64_t after = reuploads();
    // All three levels were rewritten and read back one by one, yet one re-upload is wanted: the
    // first read must refresh the whole image, and the other two must find it current.
    if (after != before + 1)
        return fail("storage rewritten: %llu re-uploads (want 1)",
                    (unsigned long long)(after - before));
    return read_back(A, 1, refs, 0, "RGBA8 ReadTexels from storage") && passed(2);
}

static int test_bc1(tex_t *B)
{
    LevelRefs refs;
    if (!fill_storage(B, &refs))
        return 0;
    const VkTexImage *img = vk_texture_get(B);
    if (!img || img->format != VK_FORMAT_BC1_RGBA_UNORM_BLOCK)
        return fail("BC1 texture image");
    return read_back(B, 0, &refs, 1, "BC1") && passed(1);
}

static int test_physical_texture(tex_t *C)
{
    const VkTexImage *img = vk_texture_get(C);
    // In a physical pool the image is not mirrored but bound to the pool's memory, so there is no
    // second copy to keep up to date.
    if (!img || img->mirrored || !img->bound)
        return fail("texture in a physical pool (mirrored %d, bound %d)", img ? img->mirrored : -1,
                    img ? img->bound : -1);
    LevelRefs refs;
    // 64 x 64 texels of 4 bytes are 16 KiB, in rows of 256 bytes. This time the reference goes in
    // through vk_write_texels and not through the storage.
    refs.level[0].resize(16 * KiB);
    fill_test_bytes(refs.level[0].data(), refs.level[0].size());
    NVNcopyRegion r = {0, 0, 0, 64, 64, 1};
    vk_write_texels(C, NULL, &r, refs.level[0].data(), 256, 16 * KiB);
    return read_back(C, 0, &refs, 0, "physical-pool RGBA8 WriteTexels") && passed(1);
}

// A slot registered with a texture that is then released follows the live texture made at its
// storage.
static int test_slot_redirect(tex_t *B, tex_t *D)
{
    // The order is the test: the slot is given B, B is released, and then D is made at the same
    // pool offset, 0x40000. Looking up the slot must now give D's image.
    vk_texture_register(5, B, NULL);
    vk_texture_release(B);
    const VkTexImage *live = vk_texture_get(D);
    const VkTexImage *slot = vk_texture_by_id(5, NULL, NULL);
    if (!live || !slot || slot->image != live->image)
        return fail("slot 5 does not follow the live texture at its storage");
    return passed(1);
}

static int test_sampler_slots(void)
{
    samp_par p = {};
    p.minf = 5;
    p.magf = 1;
    p.ws = p.wt = p.wr = 1;
    p.lod_max = 1000;
    p.aniso = 16;
    vk_sampler_register(0, &p);
    VkSampler s = vk_sampler_by_id(0);
    // Equal parameters must lead to the same sampler object, whether by slot or directly, and slot
    // 1, which was never registered, must give none.
    if (!s || s != vk_sampler_for(&p) || vk_sampler_by_id(1))
        return fail("sampler slots");
    return passed(1);
}

static int test_textures(void)
{
    pool_t *tp = &pools[POOL_TEXTURE], *pp = &pools[POOL_PHYSICAL];
    tex_t A = tex_record(NVN_FORMAT_RGBA8, 200, 120, 3, tp, 0, 1);
    tex_t B = tex_record(NVN_FORMAT_RGBA_DXT1, 64, 48, 1, tp, 0x40000, 2);
    tex_t C = tex_record(NVN_FORMAT_RGBA8, 64, 64, 1, pp, 0, 3);
    tex_t D = tex_record(NVN_FORMAT_RGBA8, 16, 12, 1, tp, 0x40000, 4);
    LevelRefs refs;
    // B is released inside test_slot_redirect, which is why the clean-up below covers A, D and C
    // only. B and D share an offset on purpose.
    int ok = test_rgba8(&A, &refs) && test_bc1(&B) && test_physical_texture(&C) &&
             test_slot_redirect(&B, &D) && test_sampler_slots();
    vk_texture_release(&A);
    vk_texture_release(&D);
    vk_texture_release(&C);
    if (!ok)
        return 0;
    uint64_t images = 0, uploads = 0, re = 0;
    vk_texture_stats(&images, &uploads, &re);
    printf("probe-vkmem: textures: RGBA8 3 levels and BC1 equal to the CPU reference after upload, "
           "re-upload after CPU writes, physical-pool alias WriteTexels/ReadTexels, slot redirect, "
           "samplers (%llu images, %llu uploads, %llu re-uploads)\n",
           (unsigned long long)images, (unsigned long long)uploads, (unsigned long long)re);
    return 1;
}

// A texture the GPU wrote, then a texture of another shape over the same storage: the first is
// refused as the source of the second's content, once.
static int test_stale_refusal(void)
{
    pool_t *tp = &pools[POOL_TEXTURE];
    std::vector<uint8_t> G(16 * KiB);
    fill_test_bytes(G.data(), G.size());
    // z and zz share their storage and differ in shape only by the number of levels, 1 against 2.
    tex_t z = tex_record(NVN_FORMAT_RGBA8, 64, 64, 1, tp, 0xA0000, 30);
    tex_t zz = tex_record(NVN_FORMAT_RGBA8, 64, 64, 2, tp, 0xA0000, 31);
    LevelRefs refs;
    int ok = fill_storage(&zz, &refs);
    // From here on a failure clears ok and the later steps are skipped, so control still reaches
    // the two releases at the end.
    if (ok && !vk_texture_get(&z))
        ok = fail("stale test: texture z");
    NVNcopyRegion r = {0, 0, 0, 64, 64, 1};
    // Gives z contents that come from the GPU side, which is what would make it a candidate source
    // for zz.
    if (ok && !vk_texture_restore(&z, NULL, &r, G.data(), 1))
        ok = fail("stale test: GPU content of z");
    uint64_t before = vk_texture_stale_refusals();
    if (ok && !vk_texture_get(&zz))
        ok = fail("stale test: texture zz");
    // The counter runs on for the whole process, so the difference is what counts. It must be
    // exactly 1: 0 would mean that the stale source was not refused, and more that it was counted
    // repeatedly.
    uint64_t counted = vk_texture_stale_refusals() - before;
    if (ok && counted != 1)
        ok = fail("stale test: %llu refusals counted for one GPU-written source (want 1)",
                  (unsigned long long)counted);
    vk_texture_release(&z);
    vk_texture_release(&zz);
    if (!ok)
        return 0;
    printf("probe-vkmem: a GPU-written texture of another shape at the same storage is refused as "
           "an alias source and counted\n");
    return passed(2);
}

// --- 15. pool counts ---------------------------------------------------------------------------

static int test_pool_counts(void)
{
    VkMemStats st;
    vk_mem_stats(&st);
    // The CPU and texture pools are the two imported ones. This needs all four pools to be alive,
    // so it comes last among the GPU checks.
    if (st.imported_pools != 2 || st.physical_pools != 1 || st.virtual_pools != 1 ||
        st.import_failures != 0)
        return fail("pool counts %llu/%llu/%llu, %llu import failures",
                    (unsigned long long)st.imported_pools, (unsigned long long)st.physical_pools,
                    (unsigned long long)st.virtual_pools, (unsigned long long)st.import_failures);
    // The reverse of the order of POOLS: the virtual pool still has mappings into the physical
    // one, so it goes first.
    static const int ORDER[POOLS] = {POOL_VIRTUAL, POOL_PHYSICAL, POOL_TEXTURE, POOL_CPU};
    for (int k : ORDER)
        vk_pool_fini(&pools[k]);
    vk_mem_stats(&st);
    if (st.imported_pools || st.physical_pools || st.virtual_pools)
        return fail("pools left after fini");
    return passed(2);
}

// --- 7 to 15. the GPU part ---------------------------------------------------------------------

static int test_gpu(void)
{
    uint64_t heap = 0;
    if (mem_set_heap_size(16 * MiB, &heap) != MEM_OK || !heap)
        return fail("SetHeapSize 16 MiB");
    pools_lay_out(heap);
    pool_t *cpu = &pools[POOL_CPU];
    if (!vk_pool_init(cpu))
        return fail("vk_pool_init of a CPU-visible pool at %#llx", (unsigned long long)cpu->mem);
    uint64_t P = cpu->mem;
    if (!test_import(P, cpu->size))
        return 0;
    if (!test_gpu_copy(P, cpu->size) || !test_cpu_writes(P, cpu->size) ||
        !test_generations(P, cpu->size))
        return 0;
    // The three checks above return 1 without counting themselves, so their tally is added here.
    passed(7);
    if (!test_read_file(P) || !test_virtual())
        return 0;
    // The texture pool is made only now, after the write watch checks on the CPU pool have run.
    if (!vk_pool_init(&pools[POOL_TEXTURE]))
        return fail("vk_pool_init of the texture pool");
    passed(1);
    return test_textures() && test_stale_refusal() && test_pool_counts();
}

// --- the mode ----------------------------------------------------------------------------------

static int cpu_part(void)
{
    return swizzle_cases() && level_cases() && box_cases() && astc_cases();
}

// Returns 0 when the probe passes and 1 when it fails, the opposite of the checks it calls,
// because the result is meant for the caller of the mode.
int probe_vkmem(void)
{
    random_state = 0x9E3779B97F4A7C15ull;
    memset(&totals, 0, sizeof totals);
    if (!cpu_part())
        return 1;
    if (!vk_init()) {
        printf("probe-vkmem: FAIL vk_init\n");
        return 1;
    }
    printf("probe-vkmem: GPU %s\n", vk_ctx()->props.deviceName);
    if (!format_census()) {
        // No pool has been made at this point, so the memory layer needs no shutdown of its own.
        vk_shutdown();
        return 1;
    }
    int ok = test_gpu();
    // The memory layer goes before the device, since its buffers belong to that device. Both are
    // shut down even when a check has failed.
    vk_mem_shutdown();
    vk_shutdown();
    // Read after the shutdown, so that validation errors raised while objects are destroyed count
    // too. A single one fails the probe even if each check passed.
    long errors = vk_validation_errors_total();
    if (!ok || errors) {
        printf("probe-vkmem: FAILED (%s, %ld validation errors)\n",
               ok ? "GPU checks passed" : "a GPU check failed", errors);
        return 1;
    }
    printf("probe-vkmem: passed (%u deswizzle cases, %u astc blocks, %u formats mapped, %u GPU "
           "checks, GPU writes seen by write watch %llu/32 pages, ReadFile seen %llu/2 buffered "
           "and %llu/2 unbuffered, 0 validation errors)\n",
           totals.cases, totals.astc_blocks, totals.mapped, totals.gpu_checks, totals.gpu_pages,
           totals.read_pages[0], totals.read_pages[1]);
    return 0;
}
