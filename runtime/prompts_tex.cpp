// The textures of menu layout files: footer scan, RGBA8, BC1 and BC3 decoding, encoding of the
// elements that drawing changed, and block copies between files.
//
// Every element offset is checked against the texture's size field and the file length before
// bytes are read, written or copied: the files come from disk and a footer may lie.
#include "runtime/prompts_tex.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "core/rt_core.h"
#include "runtime/platform/platform.h"
#include "runtime/tex.h"

// Turns a layout file held in memory into textures that can be drawn on, and puts the result back
// into the same bytes. vrell_read loads the file and textures finds each footer; tex_decode then
// fills px and a zeroed dirty map, drawing changes px and reports it through tex_touch, and
// tex_encode rewrites the marked elements in the blob. tex_encode does no bounds checks of its
// own, so it needs a tex_decode that returned 1. copy_rect works on the encoded bytes and leaves
// px alone, so a later tex_encode overwrites copied elements that are marked dirty. tex_offset
// gives the place of an element on all these paths.
enum : uint64_t {
    GOB_WIDTH = 64, // bytes
    GOB_ROWS = 8,
    USED_ALIGN = 4096,
};

static const char FOOTER_MAGIC[4] = {'Q', 'O', 'F', 'T'};
// Where the fields lie in a footer.
enum { F_SIZE = 0, F_WIDTH = 8, F_HEIGHT = 12, F_FORMAT = 24, F_MAGIC = 36 };

typedef struct TexFormat {
    uint32_t code;
    int kind, bpe, blk;
} TexFormat;

static const TexFormat FORMATS[] = {
    {NVN_FORMAT_RGBA8, K_RGBA8, 4, 1},
    {NVN_FORMAT_RGBA_DXT1, K_BC1, 8, 4},
    {NVN_FORMAT_RGBA_DXT5, K_BC3, 16, 4},
};

[[noreturn]] static void out_of_memory(void)
{
    rt_fatal("prompts_keys: out of memory");
}

void *prompts_calloc(size_t n, size_t size)
{
    // A zero count still asks for one element, because calloc may return NULL for an empty request
    // and that would look like running out of memory.
    void *p = calloc(n ? n : 1, size);
    if (!p)
        out_of_memory();
    return p;
}

Pix pix_new(int w, int h)
{
    Pix p = {w, h, NULL};
    // Sides below 1 count as 1 for the allocation, while w and h keep the values passed in.
    p.p = (Rgba *)prompts_calloc((size_t)(w > 1 ? w : 1) * (size_t)(h > 1 ? h : 1), sizeof(Rgba));
    return p;
}

void pix_free(Pix *p)
{
    free(p->p);
    *p = {0, 0, NULL};
}

// The host is little-endian, as the files are.
uint32_t prompts_u32(const uint8_t *p)
{
    uint32_t v;
    // memcpy because the scan tries every byte position, so a field may lie at any alignment.
    memcpy(&v, p, sizeof v);
    return v;
}

uint16_t prompts_u16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

static uint64_t ceil_div(uint64_t a, uint64_t b)
{
    return (a + b - 1) / b;
}

// 128 bits because data_bytes can reach 2^64: an RGBA8 footer with both counts clamped gives 2^33
// row bytes x 2^28 GOB rows x 8, which would wrap to 0 in 64 bits and pass as a tiny texture.
static unsigned __int128 round_up(unsigned __int128 a, uint64_t b)
{
    return (a + b - 1) / b * b;
}

static const TexFormat *format_of(uint32_t code)
{
    for (const TexFormat &f : FORMATS)
        if (f.code == code)
            return &f;
    return NULL;
}

// Block heights follow the element rows as the game's texture tool chose them.
static int block_height(uint64_t hb)
{
    // Compares one and a half times the rows with the limits, so the height steps up at 11, 22, 43
    // and 86 rows. 85 rows give 127 and a height of 8; 86 give 129 and 16.
    uint64_t t = hb + hb / 2;
    return t > 127 ? 16 : t > 63 ? 8 : t > 31 ? 4 : t >= 16 ? 2 : 1;
}

// Element counts of footers too large for any texture still compare as larger than every
// rectangle, and their arithmetic stays clear of signed overflow.
static int clamp_count(uint64_t n)
{
    return n > INT32_MAX ? INT32_MAX : (int)n;
}

// The bytes of block-linear data a known format's texture needs.
static unsigned __int128 data_bytes(const Tex *t)
{
    // Rows are padded to whole GOBs and the GOB rows to whole blocks. RGBA8 at 100x100: 400 row
    // bytes become 448, 100 rows make 13 GOB rows, padded to 16 for block height 16, so 448 x 16 x
    // 8 = 57344 bytes.
    uint64_t gob_rows = ceil_div((uint64_t)t->hb, GOB_ROWS);
    unsigned __int128 row_bytes = round_up((unsigned __int128)t->wb * (uint64_t)t->bpe, GOB_WIDTH);
    return round_up(gob_rows, (uint64_t)t->bh) * row_bytes * GOB_ROWS;
}

// Reads the footer that ends at end; 0 when it is skipped, -1 for an unknown format.
static int footer_read(const uint8_t *blob, uint64_t end, Tex *t)
{
    // end must be at least TEX_FOOTER_BYTES; textures ensures it by starting its scan at F_MAGIC.
    const uint8_t *f = blob + end - TEX_FOOTER_BYTES;
    *t = {};
    t->size = prompts_u32(f + F_SIZE);
    t->w = prompts_u32(f + F_WIDTH);
    t->h = prompts_u32(f + F_HEIGHT);
    t->fmt = prompts_u32(f + F_FORMAT);
    const TexFormat *fmt = format_of(t->fmt);
    unsigned __int128 data = t->size;
    if (fmt) {
        t->kind = fmt->kind;
        t->bpe = fmt->bpe;
        t->blk = fmt->blk;
        t->wb = clamp_count(ceil_div(t->w, (uint64_t)fmt->blk));
        t->hb = clamp_count(ceil_div(t->h, (uint64_t)fmt->blk));
        t->bh = block_height((uint64_t)t->hb);
        data = data_bytes(t);
    }
    // The size field may or may not include the footer. If it has room for data and footer, it is
    // the whole extent; otherwise the footer follows and the sum is padded. For 57344 data bytes,
    // a size of 61440 is taken as it is, and a size of 57344 becomes 57384, rounded up to 61440.
    // An unknown format has data equal to size, so it takes the second way.
    uint64_t used = data + TEX_FOOTER_BYTES <= t->size
                        ? t->size
                        : (uint64_t)round_up((uint64_t)t->size + TEX_FOOTER_BYTES, USED_ALIGN);
    // An extent longer than the bytes before end would put start ahead of the file, so such a
    // match counts as chance bytes and the scan goes on.
    if (!t->size || !t->w || !t->h || used > end)
        return 0;
    t->start = (int64_t)(end - used);
    return fmt ? 1 : -1;
}

int textures(const uint8_t *blob, uint64_t len, Tex *out, int max)
{
    int n = 0;
    // Without this, len - sizeof FOOTER_MAGIC below would wrap to a huge bound for a shorter file.
    if (len < sizeof FOOTER_MAGIC)
        return 0;
    for (uint64_t p = F_MAGIC; p <= len - sizeof FOOTER_MAGIC && n < max; p++) {
        if (memcmp(blob + p, FOOTER_MAGIC, sizeof FOOTER_MAGIC) != 0)
            continue;
        // A skipped footer does not advance n, so the next match reuses the same slot.
        int taken = footer_read(blob, p + sizeof FOOTER_MAGIC, &out[n]);
        if (taken < 0)
            return -1;
        n += taken;
    }
    return n;
}

uint64_t tex_offset(const Tex *t, int xi, int y)
{
    uint32_t row_bytes = (uint32_t)((uint64_t)t->wb * (uint64_t)t->bpe);
    // The block height goes in as its base-2 logarithm. block_height yields powers of two, so
    // counting trailing zeros gives it exactly: 16 becomes 4.
    return nvn_bl_offset((uint32_t)xi * (uint32_t)t->bpe, (uint32_t)y, 0, row_bytes,
                         (uint32_t)t->hb, (uint32_t)__builtin_ctz((unsigned)t->bh), 0);
}

// Whether the element at offset o lies inside the texture's size and the file.
static int element_fits(const Tex *t, uint64_t o, uint64_t len)
{
    uint64_t bpe = (uint64_t)t->bpe;
    return o + bpe <= t->size && (uint64_t)t->start + o + bpe <= len;
}

// --- palettes ------------------------------------------------------------------------------------

static Rgb rgb565(uint16_t c)
{
    int r5 = c >> 11, g6 = (c >> 5) & 63, b5 = c & 31;
    // The top bits are repeated in the low ones so that the full range is reached: 31 becomes 255
    // and 16 becomes 132.
    return {(r5 << 3) | (r5 >> 2), (g6 << 2) | (g6 >> 4), (b5 << 3) | (b5 >> 2)};
}

void bc1_palette(uint16_t c0, uint16_t c1, Rgb pal[4])
{
    Rgb p0 = rgb565(c0), p1 = rgb565(c1);
    pal[0] = p0;
    pal[1] = p1;
    // The order of the endpoints selects the mode: c0 above c1 gives four colours, anything else,
    // equality included, gives three and a black entry. The +1 rounds the thirds to nearest, so
    // 255 and 0 give 170 and 85.
    if (c0 > c1) {
        pal[2] = {(2 * p0.r + p1.r + 1) / 3, (2 * p0.g + p1.g + 1) / 3, (2 * p0.b + p1.b + 1) / 3};
        pal[3] = {(p0.r + 2 * p1.r + 1) / 3, (p0.g + 2 * p1.g + 1) / 3, (p0.b + 2 * p1.b + 1) / 3};
    } else {
        pal[2] = {(p0.r + p1.r) / 2, (p0.g + p1.g) / 2, (p0.b + p1.b) / 2};
        pal[3] = {0, 0, 0};
    }
}

void alpha_palette(int a0, int a1, int pal[8])
{
    pal[0] = a0;
    pal[1] = a1;
    // As with colours, the order selects the mode: six steps between the ends, or four steps plus
    // fixed 0 and 255. For 255 and 0, entry 2 is (6 x 255 + 3) / 7 = 219.
    if (a0 > a1) {
        for (int k = 2; k < 8; k++)
            pal[k] = ((8 - k) * a0 + (k - 1) * a1 + 3) / 7;
    } else {
        for (int k = 2; k < 6; k++)
            pal[k] = ((6 - k) * a0 + (k - 1) * a1 + 2) / 5;
        pal[6] = 0;
        pal[7] = 255;
    }
}

// --- decoding ------------------------------------------------------------------------------------

// The 16 pixels of a BC1 colour block. In a BC3 block the alpha half decides transparency, so
// its colour half takes the three-colour palette without making entry 3 transparent.
static void bc1_block(const uint8_t *b, int punch_through, Rgba out[16])
{
    uint16_t c0 = prompts_u16(b), c1 = prompts_u16(b + 2);
    uint32_t bits = prompts_u32(b + 4);
    Rgb pal[4];
    bc1_palette(c0, c1, pal);
    for (int i = 0; i < 16; i++) {
        // Two bits per pixel, row by row, with the first pixel in the lowest bits.
        int e = (int)(bits >> (2 * i)) & 3;
        uint8_t a = punch_through && c0 <= c1 && e == 3 ? 0 : 255;
        out[i] = {(uint8_t)pal[e].r, (uint8_t)pal[e].g, (uint8_t)pal[e].b, a};
    }
}

static uint64_t alpha_bits(const uint8_t *b)
{
    // Sixteen 3-bit indexes fill 48 bits; they are gathered byte by byte because an 8-byte read
    // would run into the colour half.
    uint64_t v = 0;
    for (int i = 0; i < 6; i++)
        v |= (uint64_t)b[2 + i] << (8 * i);
    return v;
}

static void bc3_block(const uint8_t *b, Rgba out[16])
{
    int pal[8];
    alpha_palette(b[0], b[1], pal);
    uint64_t bits = alpha_bits(b);
    // The colour half goes first: bc1_block writes alpha 255 into every pixel, which the loop
    // below then replaces.
    bc1_block(b + 8, 0, out);
    for (int i = 0; i < 16; i++)
        out[i].a = (uint8_t)pal[(bits >> (3 * i)) & 7];
}

// Stores an element's pixels at element (bx, by); pixels past the picture's edge are dropped.
static void element_store(Pix *px, int blk, int bx, int by, const Rgba *pixels)
{
    for (int r = 0; r < blk; r++)
        for (int c = 0; c < blk; c++) {
            int x = bx * blk + c, y = by * blk + r;
            if (x < px->w && y < px->h)
                px->p[(size_t)y * (size_t)px->w + (size_t)x] = pixels[r * blk + c];
        }
}

static void element_decode(const Tex *t, const uint8_t *e, Rgba out[16])
{
    switch (t->kind) {
    case K_RGBA8:
        out[0] = {e[0], e[1], e[2], e[3]};
        break;
    case K_BC1:
        bc1_block(e, 1, out);
        break;
    default:
        bc3_block(e, out);
        break;
    }
}

// Call it on a texture that holds no pixels yet, since px and dirty are replaced without being
// freed.
int tex_decode(Tex *t, const uint8_t *blob, uint64_t len)
{
    // Checked before anything is allocated, so a footer with absurd dimensions cannot ask for a
    // huge picture.
    if (t->w > 4096 || t->h > 4096 ||
        t->size < (uint64_t)t->wb * (uint64_t)t->hb * (uint64_t)t->bpe ||
        (uint64_t)t->start + t->size > len)
        return 0;
    t->px = pix_new((int)t->w, (int)t->h);
    t->dirty = (uint8_t *)prompts_calloc((size_t)t->wb * (size_t)t->hb, 1);
    for (int by = 0; by < t->hb; by++)
        for (int bx = 0; bx < t->wb; bx++) {
            uint64_t o = tex_offset(t, bx, by);
            // The size test above counts elements without padding, but block-linear offsets reach
            // further: 100x100 RGBA8 has 40000 bytes of pixels spread over 57344. Each element
            // therefore needs its own check.
            if (!element_fits(t, o, len))
                return 0;
            Rgba pixels[16];
            element_decode(t, blob + t->start + o, pixels);
            element_store(&t->px, t->blk, bx, by, pixels);
        }
    return 1;
}

void tex_free(Tex *t)
{
    pix_free(&t->px);
    free(t->dirty);
    t->dirty = NULL;
}

void tex_touch(Tex *t, int x, int y, int w, int h)
{
    int x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
    // x1 and y1 are exclusive. With 4-pixel elements, x = 5 and w = 6 cover pixels 5 to 10 and
    // mark elements 1 and 2. An undecoded texture has a px of no width, so the call returns before
    // it uses dirty.
    int x1 = x + w < t->px.w ? x + w : t->px.w, y1 = y + h < t->px.h ? y + h : t->px.h;
    if (x0 >= x1 || y0 >= y1)
        return;
    for (int by = y0 / t->blk; by <= (y1 - 1) / t->blk; by++)
        memset(t->dirty + (size_t)by * (size_t)t->wb + (size_t)(x0 / t->blk), 1,
               (size_t)((x1 - 1) / t->blk - x0 / t->blk + 1));
}

// --- encoding ------------------------------------------------------------------------------------

static double rint_half_even(double v)
{
    // nearbyint follows the current rounding mode, which is half to even unless the process
    // changes it.
    return nearbyint(v);
}

static uint16_t quantise565(Rgb c)
{
    // The inverse of rgb565 for channels in 0..255: 132 x 31 / 255 is about 16.05 and returns to
    // 16. Larger values would spill into the neighbouring field.
    int r5 = (int)rint_half_even(c.r * 31 / 255.0);
    int g6 = (int)rint_half_even(c.g * 63 / 255.0);
    int b5 = (int)rint_half_even(c.b * 31 / 255.0);
    return (uint16_t)(r5 << 11 | g6 << 5 | b5);
}

static int channel(Rgb c, int i)
{
    return i == 0 ? c.r : i == 1 ? c.g : c.b;
}

// The principal axis of the weighted colours by power iteration from (1, 1, 1).
static void principal_axis(const Rgb px[16], const double wts[16], const double mean[3],
                           double axis[3])
{
    // Weighting by coverage keeps the colours hidden under transparent pixels from turning the
    // axis.
    double cov[3][3] = {};
    for (int i = 0; i < 16; i++)
        for (int a = 0; a < 3; a++)
            for (int b = 0; b < 3; b++)
                cov[a][b] += wts[i] * (channel(px[i], a) - mean[a]) * (channel(px[i], b) - mean[b]);
    axis[0] = axis[1] = axis[2] = 1;
    for (int round = 0; round < 8; round++) {
        double v[3], m = 0;
        for (int a = 0; a < 3; a++) {
            v[a] = cov[a][0] * axis[0] + cov[a][1] * axis[1] + cov[a][2] * axis[2];
            m = fabs(v[a]) > m ? fabs(v[a]) : m;
        }
        // A block of one colour has no covariance, so the axis stays (1, 1, 1) instead of being
        // divided by zero.
        if (m < 1e-9)
            return;
        // Scaling by the largest component keeps the numbers bounded from round to round.
        for (int a = 0; a < 3; a++)
            axis[a] = v[a] / m;
    }
}

// The candidates with the largest and the smallest projection on the axis (the first on ties).
static void endpoints(const Rgb px[16], const double wts[16], const double mean[3],
                      const double axis[3], Rgb *hi, Rgb *lo)
{
    // Pixels without weight are passed over, unless no pixel has any; then all are candidates, so
    // that hi and lo still get set.
    int any_weight = 0;
    for (int i = 0; i < 16; i++)
        any_weight |= wts[i] > 0;
    int first = 1;
    double dmax = 0, dmin = 0;
    for (int i = 0; i < 16; i++) {
        if (any_weight && !(wts[i] > 0))
            continue;
        double d = 0;
        for (int c = 0; c < 3; c++)
            d += axis[c] * (channel(px[i], c) - mean[c]);
        if (first || d > dmax)
            dmax = d, *hi = px[i];
        if (first || d < dmin)
            dmin = d, *lo = px[i];
        first = 0;
    }
}

static int nearest_colour(Rgb c, const Rgb pal[4])
{
    int best = 0, best_d = 0;
    for (int k = 0; k < 4; k++) {
        int dr = c.r - pal[k].r, dg = c.g - pal[k].g, db = c.b - pal[k].b;
        int d = dr * dr + dg * dg + db * db;
        // A strict comparison, so the lowest index wins a tie.
        if (k == 0 || d < best_d)
            best = k, best_d = d;
    }
    return best;
}

void bc1_encode(const Rgb px[16], const double wts[16], uint8_t out[8])
{
    double total = 0, mean[3] = {};
    for (int i = 0; i < 16; i++)
        total += wts[i];
    // A fully transparent block has no weight; dividing by 1 leaves its mean at 0.
    if (total == 0)
        total = 1;
    for (int i = 0; i < 16; i++)
        for (int c = 0; c < 3; c++)
            mean[c] += wts[i] * channel(px[i], c);
    for (int c = 0; c < 3; c++)
        mean[c] /= total;
    double axis[3];
    principal_axis(px, wts, mean, axis);
    Rgb hi = px[0], lo = px[0];
    endpoints(px, wts, mean, axis, &hi, &lo);
    uint16_t qa = quantise565(hi), qb = quantise565(lo);
    // The larger value goes first to select the four-colour palette, in which index 3 is a real
    // colour. Equal endpoints would select the other mode, so bits stays 0 and each pixel uses
    // entry 0. Either way the block has no transparent pixel, even in a BC1 texture.
    uint16_t c0 = qa > qb ? qa : qb, c1 = qa > qb ? qb : qa;
    uint32_t bits = 0;
    if (c0 != c1) {
        Rgb pal[4];
        bc1_palette(c0, c1, pal);
        for (int i = 0; i < 16; i++)
            bits |= (uint32_t)nearest_colour(px[i], pal) << (2 * i);
    }
    memcpy(out, &c0, 2);
    memcpy(out + 2, &c1, 2);
    memcpy(out + 4, &bits, 4);
}

static int nearest_alpha(int a, const int pal[8])
{
    int best = 0;
    for (int k = 1; k < 8; k++)
        if (abs(a - pal[k]) < abs(a - pal[best]))
            best = k;
    return best;
}

static void alpha_encode(const uint8_t alpha[16], uint8_t out[8])
{
    int hi = alpha[0], lo = alpha[0];
    for (int i = 1; i < 16; i++) {
        hi = alpha[i] > hi ? alpha[i] : hi;
        lo = alpha[i] < lo ? alpha[i] : lo;
    }
    uint64_t bits = 0;
    // Differing ends mean hi is above lo, which selects the eight-step palette. With equal ends,
    // index 0 already gives the exact value everywhere.
    if (hi != lo) {
        int pal[8];
        alpha_palette(hi, lo, pal);
        for (int i = 0; i < 16; i++)
            bits |= (uint64_t)nearest_alpha(alpha[i], pal) << (3 * i);
    }
    out[0] = (uint8_t)hi;
    out[1] = (uint8_t)lo;
    for (int i = 0; i < 6; i++)
        out[2 + i] = (uint8_t)(bits >> (8 * i));
}

// A compressed element from the 4x4 pixels at element (bx, by); pixels past the picture's edge
// repeat its last column and row.
static void block_encode(const Tex *t, int bx, int by, uint8_t *e)
{
    Rgb rgb[16];
    uint8_t alpha[16];
    double wts[16];
    for (int i = 0; i < 16; i++) {
        int x = bx * 4 + i % 4, y = by * 4 + i / 4;
        // In a picture 10 pixels wide the third element reads columns 8, 9, 9, 9, so the unseen
        // pixels bring no foreign colour into the fit.
        x = x < t->px.w - 1 ? x : t->px.w - 1;
        y = y < t->px.h - 1 ? y : t->px.h - 1;
        Rgba p = t->px.p[(size_t)y * (size_t)t->px.w + (size_t)x];
        rgb[i] = {p.r, p.g, p.b};
        alpha[i] = p.a;
        wts[i] = p.a / 255.0;
    }
    if (t->kind == K_BC3) {
        // A BC3 element is 8 bytes of alpha followed by 8 of colour, the order bc3_block reads.
        alpha_encode(alpha, e);
        e += 8;
    }
    bc1_encode(rgb, wts, e);
}

void tex_encode(const Tex *t, uint8_t *blob)
{
    // tex_decode checked every element's place against the size field and the file.
    for (int by = 0; by < t->hb; by++)
        for (int bx = 0; bx < t->wb; bx++) {
            // Compression loses detail, so untouched elements keep their original bytes instead of
            // being encoded again.
            if (!t->dirty[(size_t)by * (size_t)t->wb + (size_t)bx])
                continue;
            uint8_t *e = blob + t->start + tex_offset(t, bx, by);
            if (t->kind == K_RGBA8)
                memcpy(e, &t->px.p[(size_t)by * (size_t)t->px.w + (size_t)bx], 4);
            else
                block_encode(t, bx, by, e);
        }
}

// --- block copies --------------------------------------------------------------------------------

static int copy_allowed(const Tex *d, const Tex *s, int sx, int sy, int dx, int dy, int w, int h)
{
    // Equal size, dimensions and format give both textures the same element grid and block height,
    // so the one blk and bpe hold for both.
    if (d->size != s->size || d->w != s->w || d->h != s->h || d->fmt != s->fmt || w <= 0 ||
        h <= 0 || sx < 0 || sy < 0 || dx < 0 || dy < 0)
        return 0;
    int blk = d->blk;
    if (sx % blk || sy % blk || dx % blk || dy % blk || w % blk || h % blk)
        return 0;
    // The limits are whole elements, so a rectangle may include the padding at the edge: a BC
    // texture 10 pixels wide accepts copies up to 12. 64-bit sums keep dx + w from overflowing.
    int64_t across = (int64_t)blk * d->wb, down = (int64_t)blk * d->hb;
    return across >= (int64_t)dx + w && across >= (int64_t)sx + w && down >= (int64_t)dy + h &&
           down >= (int64_t)sy + h;
}

int copy_rect(Vrell *dst, int dti, const Vrell *src, int sti, int sx, int sy, int dx, int dy, int w,
              int h)
{
    const Tex *d = &dst->t[dti], *s = &src->t[sti];
    if (!copy_allowed(d, s, sx, sy, dx, dy, w, h))
        return 0;
    int blk = d->blk;
    for (int i = 0; i < h / blk; i++)
        for (int j = 0; j < w / blk; j++) {
            // Neighbouring elements need not be adjacent in block-linear data, so each one is
            // placed and checked by itself rather than copied by rows.
            uint64_t os = tex_offset(s, sx / blk + j, sy / blk + i);
            uint64_t od = tex_offset(d, dx / blk + j, dy / blk + i);
            if (!element_fits(s, os, src->size) || !element_fits(d, od, dst->size))
                return 0;
            memcpy(dst->blob + d->start + od, src->blob + s->start + os, (size_t)d->bpe);
        }
    return 1;
}

// --- files ---------------------------------------------------------------------------------------

int vrell_read(Vrell *w, const char *path)
{
    *w = {};
    size_t size = 0;
    w->blob = (uint8_t *)plat_file_read(path, &size);
    if (!w->blob)
        return 0;
    w->size = size;
    int n = textures(w->blob, w->size, w->t, MAX_TEX);
    // An unknown format gives -1, which is stored as no textures; the blob stays for vrell_free.
    w->n = n > 0 ? n : 0;
    return n > 0;
}

int vrell_same(const Vrell *a, const Vrell *b)
{
    // Compares the layout and not the contents: files with different pictures still match when
    // their textures lie at the same places.
    if (a->size != b->size || a->n != b->n)
        return 0;
    for (int i = 0; i < a->n; i++) {
        const Tex *x = &a->t[i], *y = &b->t[i];
        if (x->w != y->w || x->h != y->h || x->fmt != y->fmt || x->size != y->size ||
            x->start != y->start)
            return 0;
    }
    return 1;
}

void vrell_free(Vrell *w)
{
    // Runs over all slots, not just n; the unused ones hold null pointers, which free ignores. w
    // must therefore have been through vrell_read or been zeroed.
    for (Tex &t : w->t)
        tex_free(&t);
    free(w->blob);
    *w = {};
}
