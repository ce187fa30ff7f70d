// ASTC decoding on the CPU: two-dimensional LDR blocks to RGBA8, by the decoding procedure of the
// Khronos ASTC format (block modes, integer sequences, endpoint modes, weight infill, partition
// hash), in its unorm8 decode mode: endpoints widen to 16 bits and a texel keeps the top 8 bits
// of its interpolated value. It is the reference the GPU decoder (the compute shader of vk_astc)
// must equal bit for bit, so both follow the same steps in the same integer arithmetic.
//
// Everything here is re-entrant: the tables are constant and a block decodes on the stack.
#include <string.h>

#include "runtime/tex.h"

enum {
    BLOCK_BYTES = 16,
    MIN_FOOTPRINT = 4,
    MAX_FOOTPRINT = 12,
    MAX_TEXELS = MAX_FOOTPRINT * MAX_FOOTPRINT,
    MAX_WEIGHTS = 64,
    MIN_WEIGHT_BITS = 24,
    MAX_WEIGHT_BITS = 96,
    MAX_COLOR_VALUES = 18,
    LEVELS = ASTC_QUANT_256 + 1,
    WEIGHT_LEVELS = ASTC_QUANT_32 + 1,
    VOID_EXTENT = 0x1FC, // the low 9 bits of a void-extent block
    SMALL_BLOCK = 31,    // blocks of fewer texels double their coordinates for the partition hash
};

// A block as one 128-bit little-endian value.
struct Bits128 {
    uint64_t lo, hi;
};

typedef unsigned __int128 u128;

static u128 wide(Bits128 v)
{
    return (u128)v.hi << 64 | v.lo;
}

static uint32_t bits_at(Bits128 v, uint32_t pos, uint32_t n)
{
    return (uint32_t)(wide(v) >> pos) & ((1u << n) - 1);
}

static uint64_t bitrev64(uint64_t x)
{
    x = (x >> 1 & 0x5555555555555555ull) | (x & 0x5555555555555555ull) << 1;
    x = (x >> 2 & 0x3333333333333333ull) | (x & 0x3333333333333333ull) << 2;
    x = (x >> 4 & 0x0F0F0F0F0F0F0F0Full) | (x & 0x0F0F0F0F0F0F0F0Full) << 4;
    return __builtin_bswap64(x);
}

// --- quantisation levels --------------------------------------------------------------------

struct Level {
    uint8_t bits, trits, quints;
};

static constexpr Level LEVEL[LEVELS] = {
    {1, 0, 0}, {0, 1, 0}, {2, 0, 0}, {0, 0, 1}, {1, 1, 0}, {3, 0, 0}, {1, 0, 1},
    {2, 1, 0}, {4, 0, 0}, {2, 0, 1}, {3, 1, 0}, {5, 0, 0}, {3, 0, 1}, {4, 1, 0},
    {6, 0, 0}, {4, 0, 1}, {5, 1, 0}, {7, 0, 0}, {5, 0, 1}, {6, 1, 0}, {8, 0, 0},
};

// Bits of an integer sequence of count values at that level: trits take 8 bits per 5 values,
// quints 7 per 3, the last group only what its values need.
static constexpr uint32_t ise_bitcount(uint32_t count, int level)
{
    const Level &l = LEVEL[level];
    return count * l.bits + (l.trits ? (8 * count + 4) / 5 : 0) +
           (l.quints ? (7 * count + 2) / 3 : 0);
}

static constexpr uint32_t level_values(int level)
{
    return (1u << LEVEL[level].bits) * (LEVEL[level].trits ? 3 : LEVEL[level].quints ? 5 : 1);
}

// The five trits packed in 8 bits, as the format spreads them (2 bits each in the result).
static constexpr uint32_t trits_of(uint32_t t)
{
    uint32_t c, t3, t4;
    if ((t >> 2 & 7) == 7) {
        c = (t >> 5 & 7) << 2 | (t & 3);
        t4 = t3 = 2;
    } else {
        c = t & 0x1F;
        if ((t >> 5 & 3) == 3) {
            t4 = 2;
            t3 = t >> 7 & 1;
        } else {
            t4 = t >> 7 & 1;
            t3 = t >> 5 & 3;
        }
    }
    uint32_t t0, t1, t2;
    if ((c & 3) == 3) {
        t2 = 2;
        t1 = c >> 4 & 1;
        t0 = (c >> 3 & 1) << 1 | ((c >> 2 & 1) & ~(c >> 3) & 1);
    } else if ((c >> 2 & 3) == 3) {
        t2 = t1 = 2;
        t0 = c & 3;
    } else {
        t2 = c >> 4 & 1;
        t1 = c >> 2 & 3;
        t0 = (c >> 1 & 1) << 1 | ((c & 1) & ~(c >> 1) & 1);
    }
    return t0 | t1 << 2 | t2 << 4 | t3 << 6 | t4 << 8;
}

// The three quints packed in 7 bits (3 bits each in the result).
static constexpr uint32_t quints_of(uint32_t q)
{
    uint32_t q0, q1, q2;
    if ((q >> 1 & 3) == 3 && (q >> 5 & 3) == 0) {
        uint32_t q0b = q & 1;
        q2 = q0b << 2 | ((q >> 4 & 1) & ~q0b & 1) << 1 | ((q >> 3 & 1) & ~q0b & 1);
        q1 = q0 = 4;
    } else {
        uint32_t c;
        if ((q >> 1 & 3) == 3) {
            q2 = 4;
            c = (q >> 3 & 3) << 3 | (~(q >> 5) & 3) << 1 | (q & 1);
        } else {
            q2 = q >> 5 & 3;
            c = q & 0x1F;
        }
        if ((c & 7) == 5) {
            q1 = 4;
            q0 = c >> 3 & 3;
        } else {
            q1 = c >> 3 & 3;
            q0 = c & 7;
        }
    }
    return q0 | q1 << 3 | q2 << 6;
}

template <int N, uint32_t (*F)(uint32_t)>
struct Unpacked {
    uint16_t v[N];
    constexpr Unpacked() : v()
    {
        for (int i = 0; i < N; i++)
            v[i] = (uint16_t)F((uint32_t)i);
    }
};
static constexpr Unpacked<256, trits_of> TRITS;
static constexpr Unpacked<128, quints_of> QUINTS;

// --- unquantisation ----------------------------------------------------------------------------

// v's n low bits repeated from the top down to fill `to` bits.
static constexpr uint32_t replicate(uint32_t v, uint32_t n, uint32_t to)
{
    uint32_t r = 0;
    for (int shift = (int)to - (int)n; shift > -(int)n; shift -= (int)n)
        r |= shift >= 0 ? v << shift : v >> -shift;
    return r & ((1u << to) - 1);
}

// The format's bit patterns for the B term of trit and quint unquantisation: letters name the
// bits of the value's bit part ('a' its lowest), '0' a zero bit; the first character is the top.
static constexpr uint32_t pattern(const char *p, uint32_t m)
{
    uint32_t r = 0;
    for (; *p; p++)
        r = r << 1 | (*p == '0' ? 0 : m >> (*p - 'a') & 1);
    return r;
}

struct Scheme {
    const char *b; // the B pattern
    uint32_t c;    // the C multiplier
};

// By level (the comments give its number of values), for the levels with trits or quints and
// at least one bit.
static constexpr Scheme COLOR_SCHEME[LEVELS] = {
    {},                 // 2
    {},                 // 3
    {},                 // 4
    {},                 // 5
    {"000000000", 204}, // 6
    {},                 // 8
    {"000000000", 113}, // 10
    {"b000b0bb0", 93},  // 12
    {},                 // 16
    {"b0000bb00", 54},  // 20
    {"cb000cbcb", 44},  // 24
    {},                 // 32
    {"cb0000cbc", 26},  // 40
    {"dcb000dcb", 22},  // 48
    {},                 // 64
    {"dcb0000dc", 13},  // 80
    {"edcb000ed", 11},  // 96
    {},                 // 128
    {"edcb0000e", 6},   // 160
    {"fedcb000f", 5},   // 192
    {},                 // 256
};
static constexpr Scheme WEIGHT_SCHEME[WEIGHT_LEVELS] = {
    {},              // 2
    {},              // 3
    {},              // 4
    {},              // 5
    {"0000000", 50}, // 6
    {},              // 8
    {"0000000", 28}, // 10
    {"b000b0b", 23}, // 12
    {},              // 16
    {"b0000b0", 13}, // 20
    {"cb000cb", 11}, // 24
    {},              // 32
};

// A colour value to 0..255: bits alone by replication, with a trit or quint by the format's
// scrambling (the digit d above the bits m).
static constexpr uint32_t unquant_color(int level, uint32_t v)
{
    const Level &l = LEVEL[level];
    if (!l.trits && !l.quints)
        return replicate(v, l.bits, 8);
    uint32_t m = v & ((1u << l.bits) - 1), d = v >> l.bits;
    uint32_t a = m & 1 ? 0x1FF : 0;
    uint32_t t = (d * COLOR_SCHEME[level].c + pattern(COLOR_SCHEME[level].b, m)) ^ a;
    return (a & 0x80) | t >> 2;
}

// A weight to 0..64: to 0..63 as a colour value is to 0..255, then values above 32 move up one.
static constexpr uint32_t unquant_weight(int level, uint32_t v)
{
    const Level &l = LEVEL[level];
    constexpr uint32_t TRIT_ONLY[3] = {0, 32, 63}, QUINT_ONLY[5] = {0, 16, 32, 47, 63};
    uint32_t r;
    if (!l.bits)
        r = l.trits ? TRIT_ONLY[v] : QUINT_ONLY[v];
    else if (!l.trits && !l.quints)
        r = replicate(v, l.bits, 6);
    else {
        uint32_t m = v & ((1u << l.bits) - 1), d = v >> l.bits;
        uint32_t a = m & 1 ? 0x7F : 0;
        uint32_t t = (d * WEIGHT_SCHEME[level].c + pattern(WEIGHT_SCHEME[level].b, m)) ^ a;
        r = (a & 0x20) | t >> 2;
    }
    return r > 32 ? r + 1 : r;
}

// All tables of a kind back to back, with the offset of each level's table.
template <int FIRST, int LAST, uint32_t (*F)(int, uint32_t)>
struct UnquantTables {
    uint16_t at[LEVELS];
    uint8_t v[1200];
    constexpr UnquantTables() : at(), v()
    {
        uint32_t n = 0;
        for (int level = FIRST; level <= LAST; level++) {
            at[level] = (uint16_t)n;
            for (uint32_t i = 0; i < level_values(level); i++)
                v[n++] = (uint8_t)F(level, i);
        }
    }
};
static constexpr UnquantTables<ASTC_QUANT_2, ASTC_QUANT_32, unquant_weight> WEIGHT_TABLES;
static constexpr UnquantTables<ASTC_QUANT_6, ASTC_QUANT_256, unquant_color> COLOR_TABLES;

const uint8_t *astc_weight_table(int level, uint32_t *count)
{
    if (level < ASTC_QUANT_2 || level > ASTC_QUANT_32)
        return NULL;
    *count = level_values(level);
    return WEIGHT_TABLES.v + WEIGHT_TABLES.at[level];
}

const uint8_t *astc_color_table(int level, uint32_t *count)
{
    if (level < ASTC_QUANT_6 || level > ASTC_QUANT_256)
        return NULL;
    *count = level_values(level);
    return COLOR_TABLES.v + COLOR_TABLES.at[level];
}

// The highest colour level whose sequence of 2 * pairs values fits in the bits, else 0xFF.
struct ColorLevels {
    uint8_t v[MAX_COLOR_VALUES / 2 + 1][128];
    constexpr ColorLevels() : v()
    {
        for (uint32_t pairs = 0; pairs <= MAX_COLOR_VALUES / 2; pairs++)
            for (uint32_t bits = 0; bits < 128; bits++) {
                v[pairs][bits] = 0xFF;
                for (int level = ASTC_QUANT_256; level >= ASTC_QUANT_6; level--)
                    if (ise_bitcount(2 * pairs, level) <= bits) {
                        v[pairs][bits] = (uint8_t)level;
                        break;
                    }
            }
    }
};
static constexpr ColorLevels COLOR_LEVEL;

// --- integer sequences -------------------------------------------------------------------------

// count values of the level from bit pos of v. A trit or quint group that the sequence leaves
// short reads only the bits of the values it has; the digits of the others are zero.
static void ise_decode(Bits128 v, uint32_t pos, uint32_t count, int level, uint8_t *out)
{
    const uint32_t n = LEVEL[level].bits, mask = (1u << n) - 1;
    u128 x = wide(v) >> pos;
    auto take = [&x](uint32_t bits) {
        uint32_t r = (uint32_t)x & ((1u << bits) - 1);
        x >>= bits;
        return r;
    };
    if (LEVEL[level].trits) {
        static const uint8_t digit_bits[5] = {2, 2, 1, 2, 1}, digit_at[5] = {0, 2, 4, 5, 7};
        for (uint32_t i = 0; i < count; i += 5) {
            uint32_t k = count - i < 5 ? count - i : 5, t = 0, m[5];
            for (uint32_t j = 0; j < k; j++) {
                m[j] = take(n);
                t |= take(digit_bits[j]) << digit_at[j];
            }
            uint32_t digits = TRITS.v[t];
            for (uint32_t j = 0; j < k; j++)
                out[i + j] = (uint8_t)((digits >> (2 * j) & 3) << n | m[j]);
        }
    } else if (LEVEL[level].quints) {
        static const uint8_t digit_bits[3] = {3, 2, 2}, digit_at[3] = {0, 3, 5};
        for (uint32_t i = 0; i < count; i += 3) {
            uint32_t k = count - i < 3 ? count - i : 3, q = 0, m[3];
            for (uint32_t j = 0; j < k; j++) {
                m[j] = take(n);
                q |= take(digit_bits[j]) << digit_at[j];
            }
            uint32_t digits = QUINTS.v[q];
            for (uint32_t j = 0; j < k; j++)
                out[i + j] = (uint8_t)((digits >> (3 * j) & 7) << n | m[j]);
        }
    } else {
        for (uint32_t i = 0; i < count; i++, x >>= n)
            out[i] = (uint8_t)((uint32_t)x & mask);
    }
}

// --- block modes -------------------------------------------------------------------------------

struct BlockMode {
    uint8_t wx, wy; // weight grid; 0 for a reserved or impossible mode
    uint8_t dual;   // two weight planes
    uint8_t quant;  // weight level, ASTC_QUANT_2 .. ASTC_QUANT_32
    uint8_t wbits;  // bits of weight data
};

// The 11-bit block mode of a two-dimensional block, by the format's table.
static constexpr BlockMode block_mode_2d(uint32_t mode)
{
    uint32_t r = mode >> 4 & 1, h = mode >> 9 & 1, d = mode >> 10 & 1, a = mode >> 5 & 3;
    uint32_t wx = 0, wy = 0;
    if (mode & 3) {
        r |= (mode & 3) << 1;
        uint32_t b = mode >> 7 & 3;
        switch (mode >> 2 & 3) {
        case 0:
            wx = b + 4, wy = a + 2;
            break;
        case 1:
            wx = b + 8, wy = a + 2;
            break;
        case 2:
            wx = a + 2, wy = b + 8;
            break;
        default:
            if (mode & 0x100)
                wx = (b & 1) + 2, wy = a + 2;
            else
                wx = a + 2, wy = (b & 1) + 6;
        }
    } else {
        r |= (mode >> 2 & 3) << 1;
        if (!(mode >> 2 & 3))
            return BlockMode{};
        uint32_t b = mode >> 9 & 3;
        switch (mode >> 7 & 3) {
        case 0:
            wx = 12, wy = a + 2;
            break;
        case 1:
            wx = a + 2, wy = 12;
            break;
        case 2:
            wx = a + 6, wy = b + 6;
            d = h = 0;
            break;
        default:
            if (a >= 2)
                return BlockMode{};
            wx = a ? 10 : 6, wy = a ? 6 : 10;
        }
    }
    int quant = (int)(r - 2 + 6 * h);
    uint32_t count = wx * wy * (d + 1), bits = ise_bitcount(count, quant);
    if (count > MAX_WEIGHTS || bits < MIN_WEIGHT_BITS || bits > MAX_WEIGHT_BITS)
        return BlockMode{};
    return BlockMode{(uint8_t)wx, (uint8_t)wy, (uint8_t)d, (uint8_t)quant, (uint8_t)bits};
}

struct BlockModes {
    BlockMode v[2048];
    constexpr BlockModes() : v()
    {
        for (uint32_t m = 0; m < 2048; m++)
            v[m] = block_mode_2d(m);
    }
};
static constexpr BlockModes MODES;

// --- partitions --------------------------------------------------------------------------------

static uint32_t hash52(uint32_t p)
{
    p ^= p >> 15;
    p -= p << 17;
    p += p << 7;
    p += p << 4;
    p ^= p >> 5;
    p += p << 16;
    p ^= p >> 7;
    p ^= p >> 3;
    p ^= p << 6;
    p ^= p >> 17;
    return p;
}

// What the partition hash of a block needs for every texel: the eight coordinate multipliers of
// a two-dimensional block and the four offsets.
struct PartSel {
    int s[8];
    uint32_t r[4];
    uint32_t count;
};

static void part_init(PartSel *ps, uint32_t index, uint32_t count)
{
    uint32_t seed = index + (count - 1) * 1024, rnum = hash52(seed);
    uint32_t sh1, sh2;
    if (seed & 1) {
        sh1 = seed & 2 ? 4 : 5;
        sh2 = count == 3 ? 6 : 5;
    } else {
        sh1 = count == 3 ? 6 : 5;
        sh2 = seed & 2 ? 4 : 5;
    }
    for (int i = 0; i < 8; i++) {
        uint32_t s = rnum >> (4 * i) & 0xF;
        ps->s[i] = (int)((s * s) >> (i & 1 ? sh2 : sh1));
    }
    ps->r[0] = rnum >> 14;
    ps->r[1] = rnum >> 10;
    ps->r[2] = rnum >> 6;
    ps->r[3] = rnum >> 2;
    ps->count = count;
}

// The partition of texel (x, y), in the coordinates the hash takes.
static uint32_t part_of(const PartSel *ps, uint32_t x, uint32_t y)
{
    uint32_t a = (ps->s[0] * x + ps->s[1] * y + ps->r[0]) & 0x3F;
    uint32_t b = (ps->s[2] * x + ps->s[3] * y + ps->r[1]) & 0x3F;
    uint32_t c = ps->count >= 3 ? (ps->s[4] * x + ps->s[5] * y + ps->r[2]) & 0x3F : 0;
    uint32_t d = ps->count >= 4 ? (ps->s[6] * x + ps->s[7] * y + ps->r[3]) & 0x3F : 0;
    if (a >= b && a >= c && a >= d)
        return 0;
    if (b >= c && b >= d)
        return 1;
    return c >= d ? 2 : 3;
}

// --- endpoints ---------------------------------------------------------------------------------

static int clamp255(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// The format's bit transfer between a value and its signed offset.
static void bit_transfer_signed(int *a, int *b)
{
    *b = (*b >> 1) | (*a & 0x80);
    *a = (*a >> 1) & 0x3F;
    if (*a & 0x20)
        *a -= 0x40;
}

static void set4(int *e, int r, int g, int b, int a)
{
    e[0] = r, e[1] = g, e[2] = b, e[3] = a;
}

// Blue contraction undone: red and green move halfway towards blue.
static void blue_contract(int *e, int r, int g, int b, int a)
{
    set4(e, (r + b) >> 1, (g + b) >> 1, b, a);
}

// The two 8-bit RGBA endpoints of a partition from its colour values; false for the HDR modes,
// which this LDR decoder does not decode.
static bool unpack_endpoints(uint32_t cem, const int *v, int *e0, int *e1)
{
    int t[8];
    memcpy(t, v, sizeof t);
    switch (cem) {
    case 0: // luminance
        set4(e0, t[0], t[0], t[0], 0xFF);
        set4(e1, t[1], t[1], t[1], 0xFF);
        break;
    case 1: { // luminance, base and offset
        int l0 = (t[0] >> 2) | (t[1] & 0xC0), l1 = l0 + (t[1] & 0x3F);
        if (l1 > 0xFF)
            l1 = 0xFF;
        set4(e0, l0, l0, l0, 0xFF);
        set4(e1, l1, l1, l1, 0xFF);
        break;
    }
    case 4: // luminance and alpha
        set4(e0, t[0], t[0], t[0], t[2]);
        set4(e1, t[1], t[1], t[1], t[3]);
        break;
    case 5: // luminance and alpha, base and offset
        bit_transfer_signed(&t[1], &t[0]);
        bit_transfer_signed(&t[3], &t[2]);
        set4(e0, t[0], t[0], t[0], t[2]);
        set4(e1, t[0] + t[1], t[0] + t[1], t[0] + t[1], t[2] + t[3]);
        break;
    case 6: // RGB and scale
        set4(e0, t[0] * t[3] >> 8, t[1] * t[3] >> 8, t[2] * t[3] >> 8, 0xFF);
        set4(e1, t[0], t[1], t[2], 0xFF);
        break;
    case 8:    // RGB
    case 12: { // RGBA
        int a0 = cem == 12 ? t[6] : 0xFF, a1 = cem == 12 ? t[7] : 0xFF;
        if (t[1] + t[3] + t[5] >= t[0] + t[2] + t[4]) {
            set4(e0, t[0], t[2], t[4], a0);
            set4(e1, t[1], t[3], t[5], a1);
        } else {
            blue_contract(e0, t[1], t[3], t[5], a1);
            blue_contract(e1, t[0], t[2], t[4], a0);
        }
        break;
    }
    case 9:    // RGB, base and offset
    case 13: { // RGBA, base and offset
        bit_transfer_signed(&t[1], &t[0]);
        bit_transfer_signed(&t[3], &t[2]);
        bit_transfer_signed(&t[5], &t[4]);
        int a0 = 0xFF, a1 = 0xFF;
        if (cem == 13) {
            bit_transfer_signed(&t[7], &t[6]);
            a0 = t[6], a1 = t[6] + t[7];
        }
        if (t[1] + t[3] + t[5] >= 0) {
            set4(e0, t[0], t[2], t[4], a0);
            set4(e1, t[0] + t[1], t[2] + t[3], t[4] + t[5], a1);
        } else {
            blue_contract(e0, t[0] + t[1], t[2] + t[3], t[4] + t[5], a1);
            blue_contract(e1, t[0], t[2], t[4], a0);
        }
        break;
    }
    case 10: // RGB and scale, two alphas
        set4(e0, t[0] * t[3] >> 8, t[1] * t[3] >> 8, t[2] * t[3] >> 8, t[4]);
        set4(e1, t[0], t[1], t[2], t[5]);
        break;
    default: // 2, 3, 7, 11, 14, 15: HDR
        return false;
    }
    for (int c = 0; c < 4; c++) {
        e0[c] = clamp255(e0[c]);
        e1[c] = clamp255(e1[c]);
    }
    return true;
}

// --- texels ------------------------------------------------------------------------------------

static void fill_error(uint8_t *out, uint32_t bw, uint32_t bh, size_t stride)
{
    static const uint8_t MAGENTA[4] = {255, 0, 255, 255};
    for (uint32_t y = 0; y < bh; y++)
        for (uint32_t x = 0; x < bw; x++)
            memcpy(out + y * stride + 4 * x, MAGENTA, 4);
}

// The weight grid spread over the block's texels by the format's bilinear infill. A grid of the
// block's own size maps each texel onto its own grid point with no fraction, for every footprint
// of 4 to 12, so it is the grid itself.
static void infill(const uint8_t *grid, uint32_t wx, uint32_t wy, uint32_t bw, uint32_t bh,
                   uint8_t *out)
{
    if (wx == bw && wy == bh) {
        memcpy(out, grid, bw * bh);
        return;
    }
    uint32_t ds = (1024 + bw / 2) / (bw - 1), dt = (1024 + bh / 2) / (bh - 1);
    uint8_t js[MAX_FOOTPRINT], fs[MAX_FOOTPRINT];
    for (uint32_t s = 0; s < bw; s++) {
        uint32_t g = (ds * s * (wx - 1) + 32) >> 6;
        js[s] = (uint8_t)(g >> 4), fs[s] = (uint8_t)(g & 15);
    }
    for (uint32_t t = 0; t < bh; t++) {
        uint32_t g = (dt * t * (wy - 1) + 32) >> 6, jt = g >> 4, ft = g & 15;
        const uint8_t *row = grid + jt * wx;
        for (uint32_t s = 0; s < bw; s++) {
            const uint8_t *p = row + js[s];
            uint32_t w11 = (fs[s] * ft + 8) >> 4, w10 = ft - w11, w01 = fs[s] - w11;
            uint32_t w00 = 16 - fs[s] - ft + w11;
            out[t * bw + s] =
                (uint8_t)((p[0] * w00 + p[1] * w01 + p[wx] * w10 + p[wx + 1] * w11 + 8) >> 4);
        }
    }
}

// One block's decoded state before its texels are written.
struct Block {
    uint32_t parts, dual, ccs;
    uint16_t e0[4][4], e1[4][4]; // 16-bit endpoints per partition and channel
    uint8_t w[2][MAX_TEXELS];    // weights 0..64 per plane and texel
    uint8_t part[MAX_TEXELS];
};

// The weights of both planes at every texel.
static void decode_weights(Bits128 v, const BlockMode &bm, uint32_t bw, uint32_t bh, Block *b)
{
    Bits128 rev = {bitrev64(v.hi), bitrev64(v.lo)};
    uint32_t count = bm.wx * bm.wy * (bm.dual + 1u);
    uint8_t raw[MAX_WEIGHTS];
    ise_decode(rev, 0, count, bm.quant, raw);
    const uint8_t *table = WEIGHT_TABLES.v + WEIGHT_TABLES.at[bm.quant];
    // Infill reads one past the grid's last column and row with a factor of zero.
    uint8_t grid[2][MAX_WEIGHTS + MAX_FOOTPRINT + 1] = {};
    uint32_t planes = bm.dual + 1u;
    for (uint32_t i = 0; i < count; i++)
        grid[i % planes][i / planes] = table[raw[i]];
    for (uint32_t p = 0; p < planes; p++)
        infill(grid[p], bm.wx, bm.wy, bw, bh, b->w[p]);
}

static void assign_partitions(uint32_t index, uint32_t bw, uint32_t bh, Block *b)
{
    PartSel ps;
    part_init(&ps, index, b->parts);
    uint32_t scale = bw * bh < SMALL_BLOCK ? 2 : 1;
    for (uint32_t y = 0; y < bh; y++)
        for (uint32_t x = 0; x < bw; x++)
            b->part[y * bw + x] = (uint8_t)part_of(&ps, x * scale, y * scale);
}

// Endpoints widen to 16 bits: by replication, or for sRGB formats with 0x80 below on all four
// channels.
static void widen_endpoints(const int *e0, const int *e1, bool srgb, uint16_t *w0, uint16_t *w1)
{
    for (int c = 0; c < 4; c++) {
        uint32_t low0 = srgb ? 0x80 : (uint32_t)e0[c];
        uint32_t low1 = srgb ? 0x80 : (uint32_t)e1[c];
        w0[c] = (uint16_t)((uint32_t)e0[c] << 8 | low0);
        w1[c] = (uint16_t)((uint32_t)e1[c] << 8 | low1);
    }
}

static void write_texels(const Block *b, uint32_t bw, uint32_t cw, uint32_t ch, uint8_t *out,
                         size_t stride)
{
    const uint8_t *plane[4];
    for (uint32_t c = 0; c < 4; c++)
        plane[c] = b->w[b->dual && c == b->ccs];
    for (uint32_t y = 0; y < ch; y++) {
        uint8_t *row = out + y * stride;
        for (uint32_t x = 0; x < cw; x++) {
            uint32_t t = y * bw + x;
            const uint16_t *e0 = b->e0[b->part[t]], *e1 = b->e1[b->part[t]];
            // The top byte of (e0 * (64 - w) + e1 * w + 32) >> 6.
            for (uint32_t c = 0; c < 4; c++) {
                uint32_t w = plane[c][t];
                row[4 * x + c] = (uint8_t)((e0[c] * (64 - w) + e1[c] * w + 32) >> 14);
            }
        }
    }
}

// A void-extent block: one colour, the top byte of each 16-bit channel.
static bool decode_void_extent(Bits128 v, uint32_t cw, uint32_t ch, uint8_t *out, size_t stride)
{
    if (v.lo >> 9 & 1 || (v.lo >> 10 & 3) != 3)
        return false;
    uint32_t s0 = bits_at(v, 12, 13), s1 = bits_at(v, 25, 13);
    uint32_t t0 = bits_at(v, 38, 13), t1 = bits_at(v, 51, 13);
    bool all_ones = s0 == 0x1FFF && s1 == 0x1FFF && t0 == 0x1FFF && t1 == 0x1FFF;
    if ((s0 >= s1 || t0 >= t1) && !all_ones)
        return false;
    uint8_t colour[4];
    for (int c = 0; c < 4; c++)
        colour[c] = (uint8_t)(v.hi >> (16 * c + 8));
    for (uint32_t y = 0; y < ch; y++)
        for (uint32_t x = 0; x < cw; x++)
            memcpy(out + y * stride + 4 * x, colour, 4);
    return true;
}

// The colour endpoint modes of every partition and where the configuration ends below the
// weights; false when the block cannot hold them.
static bool decode_config(Bits128 v, const BlockMode &bm, uint32_t *cem, uint32_t *color_at,
                          uint32_t *color_end, Block *b)
{
    uint32_t below = 128 - bm.wbits;
    if (b->parts == 1) {
        cem[0] = bits_at(v, 13, 4);
        *color_at = 17;
    } else {
        uint32_t enc = bits_at(v, 23, 6);
        *color_at = 29;
        if (!(enc & 3)) {
            for (uint32_t i = 0; i < b->parts; i++)
                cem[i] = enc >> 2;
        } else {
            uint32_t extra = 3 * b->parts - 4;
            below -= extra;
            enc |= bits_at(v, below, extra) << 6;
            uint32_t base = (enc & 3) - 1;
            for (uint32_t i = 0; i < b->parts; i++)
                cem[i] = ((enc >> (2 + i) & 1) + base) << 2 | (enc >> (2 + b->parts + 2 * i) & 3);
        }
    }
    if (b->dual) {
        below -= 2;
        b->ccs = bits_at(v, below, 2);
    }
    *color_end = below;
    return below >= *color_at;
}

// Decodes a legal non-void-extent block's endpoints, weights and partitions; false when the
// block is illegal.
static bool decode_symbols(Bits128 v, uint32_t bw, uint32_t bh, bool srgb, Block *b)
{
    const BlockMode &bm = MODES.v[v.lo & 0x7FF];
    if (!bm.wx || bm.wx > bw || bm.wy > bh)
        return false;
    b->parts = (uint32_t)(v.lo >> 11 & 3) + 1;
    b->dual = bm.dual;
    b->ccs = 0;
    if (b->dual && b->parts == 4)
        return false;
    uint32_t cem[4], color_at, color_end;
    if (!decode_config(v, bm, cem, &color_at, &color_end, b))
        return false;
    uint32_t values = 0;
    for (uint32_t i = 0; i < b->parts; i++)
        values += ((cem[i] >> 2) + 1) * 2;
    if (values > MAX_COLOR_VALUES)
        return false;
    uint32_t level = COLOR_LEVEL.v[values / 2][color_end - color_at];
    if (level == 0xFF)
        return false;
    uint8_t raw[MAX_COLOR_VALUES];
    ise_decode(v, color_at, values, (int)level, raw);
    const uint8_t *table = COLOR_TABLES.v + COLOR_TABLES.at[level];
    int colour[MAX_COLOR_VALUES + 8] = {};
    for (uint32_t i = 0; i < values; i++)
        colour[i] = table[raw[i]];
    static const int MAGENTA[4] = {255, 0, 255, 255};
    for (uint32_t i = 0, at = 0; i < b->parts; at += ((cem[i] >> 2) + 1) * 2, i++) {
        int e0[4], e1[4];
        if (!unpack_endpoints(cem[i], colour + at, e0, e1)) {
            memcpy(e0, MAGENTA, sizeof e0);
            memcpy(e1, MAGENTA, sizeof e1);
        }
        widen_endpoints(e0, e1, srgb, b->e0[i], b->e1[i]);
    }
    decode_weights(v, bm, bw, bh, b);
    if (b->parts > 1)
        assign_partitions(bits_at(v, 13, 10), bw, bh, b);
    else
        memset(b->part, 0, bw * bh);
    return true;
}

// The block's texels inside cw x ch at out, rows stride bytes apart.
static bool decode_block_into(const uint8_t *block, uint32_t bw, uint32_t bh, bool srgb,
                              uint32_t cw, uint32_t ch, uint8_t *out, size_t stride)
{
    Bits128 v;
    memcpy(&v.lo, block, 8);
    memcpy(&v.hi, block + 8, 8);
    bool ok;
    if ((v.lo & 0x1FF) == VOID_EXTENT) {
        ok = decode_void_extent(v, cw, ch, out, stride);
    } else {
        Block b;
        ok = decode_symbols(v, bw, bh, srgb, &b);
        if (ok)
            write_texels(&b, bw, cw, ch, out, stride);
    }
    if (!ok)
        fill_error(out, cw, ch, stride);
    return ok;
}

static bool footprint_ok(uint32_t bw, uint32_t bh)
{
    return bw >= MIN_FOOTPRINT && bw <= MAX_FOOTPRINT && bh >= MIN_FOOTPRINT && bh <= MAX_FOOTPRINT;
}

bool astc_decode_block(const uint8_t *block, uint32_t bw, uint32_t bh, bool srgb, uint8_t *out)
{
    if (!footprint_ok(bw, bh))
        return false;
    return decode_block_into(block, bw, bh, srgb, bw, bh, out, 4 * (size_t)bw);
}

void astc_decode_rows(const uint8_t *blocks, uint32_t width, uint32_t height, uint32_t bw,
                      uint32_t bh, bool srgb, uint8_t *rgba_out, uint32_t first, uint32_t end)
{
    uint32_t bx = (width + bw - 1) / bw;
    size_t stride = 4 * (size_t)width;
    for (uint32_t j = first; j < end; j++) {
        uint32_t ch = height - j * bh < bh ? height - j * bh : bh;
        for (uint32_t i = 0; i < bx; i++) {
            uint32_t cw = width - i * bw < bw ? width - i * bw : bw;
            const uint8_t *block = blocks + ((size_t)j * bx + i) * BLOCK_BYTES;
            decode_block_into(block, bw, bh, srgb, cw, ch,
                              rgba_out + (size_t)j * bh * stride + 4 * (size_t)i * bw, stride);
        }
    }
}

void astc_decode_ldr(const uint8_t *blocks, uint32_t width, uint32_t height, uint32_t bw,
                     uint32_t bh, bool srgb, uint8_t *rgba_out)
{
    if (footprint_ok(bw, bh))
        astc_decode_rows(blocks, width, height, bw, bh, srgb, rgba_out, 0, (height + bh - 1) / bh);
}
