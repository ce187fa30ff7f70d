// ASTC blocks to RGBA8 texels, the same texels as the CPU decoder (runtime/tex_astc.cpp), step
// for step in the same integer arithmetic. A workgroup of 64 invocations takes k blocks of one
// block row (k = 64 / texels per block, 1 for footprints of more than 64 texels): invocation i
// of the first k decodes the mode, endpoints and partition index of block i into shared memory,
// one invocation per weight decodes the weights, then every invocation makes its texels.
#version 450

layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) readonly buffer Blocks { uvec4 blocks[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Texels { uint texels[]; };
// Byte tables as words: 12 offsets of the weight tables (QUANT_2 .. QUANT_32), 16 of the colour
// tables (QUANT_6 .. QUANT_192), then the tables.
layout(std430, set = 0, binding = 2) readonly buffer Tables { uint tables[]; };

layout(push_constant) uniform Push {
    uint in_base;  // first block of the region, in 16-byte units
    uint out_base; // first texel of the region, in 4-byte units
    uint width;    // texels of the region
    uint height;
    uint bw; // footprint
    uint bh;
    uint bx;     // blocks across
    uint bslice; // blocks per slice
    uint srgb;
} pc;

const uint QUANT_6 = 4u;
const uint QUANT_256 = 20u;
const uint MAX_WEIGHTS = 64u;
const uint GRID = 96u; // weights per block slot, with room for the infill's reads past the grid

const uint BLOCK_ERROR = 0u;
const uint BLOCK_CONSTANT = 1u;
const uint BLOCK_NORMAL = 2u;
const uint MAGENTA = 0xFFFF00FFu;

// Per level: its bits, 0x10 with a trit, 0x20 with a quint.
const uint LEVEL[21] = uint[](1u, 0x10u, 2u, 0x20u, 0x11u, 3u, 0x21u, 0x12u, 4u, 0x22u, 0x13u,
                              5u, 0x23u, 0x14u, 6u, 0x24u, 0x15u, 7u, 0x25u, 0x16u, 8u);

shared uvec4 s_block[4];  // the block bits, for the weight decoders
shared uint s_status[4];  // BLOCK_ERROR, BLOCK_CONSTANT or BLOCK_NORMAL
shared uint s_colour[4];  // the colour of a constant block
shared uint s_mode[4];    // wx | wy << 4 | dual << 8 | quant << 9, as block_mode packs it
shared uint s_split[4];  // partitions | ccs << 4 | partition index << 8
shared uvec4 s_e0[16];    // 16-bit endpoints by slot * 4 + partition
shared uvec4 s_e1[16];
shared uint s_w[4 * GRID]; // unquantised weights, in the order the block stores them

// --- bits ----------------------------------------------------------------------------------------

uint bits_at(uvec4 v, uint pos, uint n)
{
    if (n == 0u || pos >= 128u)
        return 0u;
    uint word = pos >> 5u, shift = pos & 31u;
    uint r = v[word] >> shift;
    if (shift != 0u && word < 3u)
        r |= v[word + 1u] << (32u - shift);
    return n >= 32u ? r : r & ((1u << n) - 1u);
}

uvec4 reversed(uvec4 v)
{
    return uvec4(bitfieldReverse(v.w), bitfieldReverse(v.z), bitfieldReverse(v.y),
                 bitfieldReverse(v.x));
}

uint table_byte(uint offset)
{
    return tables[offset >> 2u] >> ((offset & 3u) * 8u) & 0xFFu;
}

// --- integer sequences ---------------------------------------------------------------------------

uint ise_bitcount(uint count, uint level)
{
    uint l = LEVEL[level], r = count * (l & 15u);
    if ((l & 0x10u) != 0u)
        r += (8u * count + 4u) / 5u;
    if ((l & 0x20u) != 0u)
        r += (7u * count + 2u) / 3u;
    return r;
}

uint trits_of(uint t)
{
    uint c, t3, t4;
    if ((t >> 2u & 7u) == 7u) {
        c = (t >> 5u & 7u) << 2u | (t & 3u);
        t4 = 2u;
        t3 = 2u;
    } else {
        c = t & 0x1Fu;
        if ((t >> 5u & 3u) == 3u) {
            t4 = 2u;
            t3 = t >> 7u & 1u;
        } else {
            t4 = t >> 7u & 1u;
            t3 = t >> 5u & 3u;
        }
    }
    uint t0, t1, t2;
    if ((c & 3u) == 3u) {
        t2 = 2u;
        t1 = c >> 4u & 1u;
        t0 = (c >> 3u & 1u) << 1u | ((c >> 2u & 1u) & ~(c >> 3u) & 1u);
    } else if ((c >> 2u & 3u) == 3u) {
        t2 = 2u;
        t1 = 2u;
        t0 = c & 3u;
    } else {
        t2 = c >> 4u & 1u;
        t1 = c >> 2u & 3u;
        t0 = (c >> 1u & 1u) << 1u | ((c & 1u) & ~(c >> 1u) & 1u);
    }
    return t0 | t1 << 2u | t2 << 4u | t3 << 6u | t4 << 8u;
}

uint quints_of(uint q)
{
    uint q0, q1, q2;
    if ((q >> 1u & 3u) == 3u && (q >> 5u & 3u) == 0u) {
        uint q0b = q & 1u;
        q2 = q0b << 2u | ((q >> 4u & 1u) & ~q0b & 1u) << 1u | ((q >> 3u & 1u) & ~q0b & 1u);
        q1 = 4u;
        q0 = 4u;
    } else {
        uint c;
        if ((q >> 1u & 3u) == 3u) {
            q2 = 4u;
            c = (q >> 3u & 3u) << 3u | (~(q >> 5u) & 3u) << 1u | (q & 1u);
        } else {
            q2 = q >> 5u & 3u;
            c = q & 0x1Fu;
        }
        if ((c & 7u) == 5u) {
            q1 = 4u;
            q0 = c >> 3u & 3u;
        } else {
            q1 = c >> 3u & 3u;
            q0 = c & 7u;
        }
    }
    return q0 | q1 << 3u | q2 << 6u;
}

// Value i of a sequence of count values at that level from bit pos, as the sequence holds it
// (its trit or quint above its bits). A short last group has only the digit bits of the values
// it holds; the others read as zero.
uint ise_value(uvec4 v, uint pos, uint i, uint count, uint level)
{
    uint l = LEVEL[level], n = l & 15u;
    if ((l & 0x10u) != 0u) {
        uint g = i / 5u, j = i - 5u * g, base = pos + g * (5u * n + 8u);
        uint k = min(5u, count - 5u * g);
        uint t = bits_at(v, base + n, 2u);
        if (k > 1u)
            t |= bits_at(v, base + 2u * n + 2u, 2u) << 2u;
        if (k > 2u)
            t |= bits_at(v, base + 3u * n + 4u, 1u) << 4u;
        if (k > 3u)
            t |= bits_at(v, base + 4u * n + 5u, 2u) << 5u;
        if (k > 4u)
            t |= bits_at(v, base + 5u * n + 7u, 1u) << 7u;
        uint at = j == 0u ? 0u : j == 1u ? n + 2u : j == 2u ? 2u * n + 4u
                : j == 3u ? 3u * n + 5u : 4u * n + 7u;
        return (trits_of(t) >> (2u * j) & 3u) << n | bits_at(v, base + at, n);
    }
    if ((l & 0x20u) != 0u) {
        uint g = i / 3u, j = i - 3u * g, base = pos + g * (3u * n + 7u);
        uint k = min(3u, count - 3u * g);
        uint q = bits_at(v, base + n, 3u);
        if (k > 1u)
            q |= bits_at(v, base + 2u * n + 3u, 2u) << 3u;
        if (k > 2u)
            q |= bits_at(v, base + 3u * n + 5u, 2u) << 5u;
        uint at = j == 0u ? 0u : j == 1u ? n + 3u : 2u * n + 5u;
        return (quints_of(q) >> (3u * j) & 7u) << n | bits_at(v, base + at, n);
    }
    return bits_at(v, pos + i * n, n);
}

// --- block modes ---------------------------------------------------------------------------------

// wx | wy << 4 | dual << 8 | quant << 9 | weight bits << 13; 0 for a reserved or impossible mode.
uint block_mode(uint mode)
{
    uint r = mode >> 4u & 1u, h = mode >> 9u & 1u, d = mode >> 10u & 1u, a = mode >> 5u & 3u;
    uint wx, wy;
    if ((mode & 3u) != 0u) {
        r |= (mode & 3u) << 1u;
        uint b = mode >> 7u & 3u;
        uint kind = mode >> 2u & 3u;
        if (kind == 0u) {
            wx = b + 4u;
            wy = a + 2u;
        } else if (kind == 1u) {
            wx = b + 8u;
            wy = a + 2u;
        } else if (kind == 2u) {
            wx = a + 2u;
            wy = b + 8u;
        } else if ((mode & 0x100u) != 0u) {
            wx = (b & 1u) + 2u;
            wy = a + 2u;
        } else {
            wx = a + 2u;
            wy = (b & 1u) + 6u;
        }
    } else {
        r |= (mode >> 2u & 3u) << 1u;
        if ((mode >> 2u & 3u) == 0u)
            return 0u;
        uint b = mode >> 9u & 3u;
        uint kind = mode >> 7u & 3u;
        if (kind == 0u) {
            wx = 12u;
            wy = a + 2u;
        } else if (kind == 1u) {
            wx = a + 2u;
            wy = 12u;
        } else if (kind == 2u) {
            wx = a + 6u;
            wy = b + 6u;
            d = 0u;
            h = 0u;
        } else {
            if (a >= 2u)
                return 0u;
            wx = a != 0u ? 10u : 6u;
            wy = a != 0u ? 6u : 10u;
        }
    }
    uint quant = r - 2u + 6u * h;
    uint count = wx * wy * (d + 1u), bits = ise_bitcount(count, quant);
    if (count > MAX_WEIGHTS || bits < 24u || bits > 96u)
        return 0u;
    return wx | wy << 4u | d << 8u | quant << 9u | bits << 13u;
}

// --- endpoints -----------------------------------------------------------------------------------

void bit_transfer_signed(inout int a, inout int b)
{
    b = (b >> 1) | (a & 0x80);
    a = (a >> 1) & 0x3F;
    if ((a & 0x20) != 0)
        a -= 0x40;
}

ivec4 blue_contract(int r, int g, int b, int a)
{
    return ivec4((r + b) >> 1, (g + b) >> 1, b, a);
}

// The 8-bit endpoints of a partition; false for the HDR modes.
bool unpack_endpoints(uint cem, int v[8], out ivec4 e0, out ivec4 e1)
{
    if (cem == 0u) {
        e0 = ivec4(v[0], v[0], v[0], 0xFF);
        e1 = ivec4(v[1], v[1], v[1], 0xFF);
    } else if (cem == 1u) {
        int l0 = (v[0] >> 2) | (v[1] & 0xC0), l1 = min(l0 + (v[1] & 0x3F), 0xFF);
        e0 = ivec4(l0, l0, l0, 0xFF);
        e1 = ivec4(l1, l1, l1, 0xFF);
    } else if (cem == 4u) {
        e0 = ivec4(v[0], v[0], v[0], v[2]);
        e1 = ivec4(v[1], v[1], v[1], v[3]);
    } else if (cem == 5u) {
        bit_transfer_signed(v[1], v[0]);
        bit_transfer_signed(v[3], v[2]);
        e0 = ivec4(v[0], v[0], v[0], v[2]);
        e1 = ivec4(v[0] + v[1], v[0] + v[1], v[0] + v[1], v[2] + v[3]);
    } else if (cem == 6u) {
        e0 = ivec4(v[0] * v[3] >> 8, v[1] * v[3] >> 8, v[2] * v[3] >> 8, 0xFF);
        e1 = ivec4(v[0], v[1], v[2], 0xFF);
    } else if (cem == 8u || cem == 12u) {
        int a0 = cem == 12u ? v[6] : 0xFF, a1 = cem == 12u ? v[7] : 0xFF;
        if (v[1] + v[3] + v[5] >= v[0] + v[2] + v[4]) {
            e0 = ivec4(v[0], v[2], v[4], a0);
            e1 = ivec4(v[1], v[3], v[5], a1);
        } else {
            e0 = blue_contract(v[1], v[3], v[5], a1);
            e1 = blue_contract(v[0], v[2], v[4], a0);
        }
    } else if (cem == 9u || cem == 13u) {
        bit_transfer_signed(v[1], v[0]);
        bit_transfer_signed(v[3], v[2]);
        bit_transfer_signed(v[5], v[4]);
        int a0 = 0xFF, a1 = 0xFF;
        if (cem == 13u) {
            bit_transfer_signed(v[7], v[6]);
            a0 = v[6];
            a1 = v[6] + v[7];
        }
        if (v[1] + v[3] + v[5] >= 0) {
            e0 = ivec4(v[0], v[2], v[4], a0);
            e1 = ivec4(v[0] + v[1], v[2] + v[3], v[4] + v[5], a1);
        } else {
            e0 = blue_contract(v[0] + v[1], v[2] + v[3], v[4] + v[5], a1);
            e1 = blue_contract(v[0], v[2], v[4], a0);
        }
    } else if (cem == 10u) {
        e0 = ivec4(v[0] * v[3] >> 8, v[1] * v[3] >> 8, v[2] * v[3] >> 8, v[4]);
        e1 = ivec4(v[0], v[1], v[2], v[5]);
    } else {
        e0 = ivec4(0);
        e1 = ivec4(0);
        return false;
    }
    e0 = clamp(e0, 0, 255);
    e1 = clamp(e1, 0, 255);
    return true;
}

// Endpoints widen to 16 bits: by replication, or for sRGB with 0x80 below.
uvec4 widen(ivec4 e)
{
    uvec4 u = uvec4(e);
    return u << 8u | (pc.srgb != 0u ? uvec4(0x80u) : u);
}

// --- block headers: everything but the weights ---------------------------------------------------

uint decode_void_extent(uvec4 v, uint slot)
{
    s_colour[slot] = (v.z >> 8u & 0xFFu) | (v.z >> 24u) << 8u | (v.w >> 8u & 0xFFu) << 16u |
                     (v.w >> 24u) << 24u;
    if ((v.x & 0x200u) != 0u || (v.x >> 10u & 3u) != 3u)
        return BLOCK_ERROR;
    uint s0 = bits_at(v, 12u, 13u), s1 = bits_at(v, 25u, 13u);
    uint t0 = bits_at(v, 38u, 13u), t1 = bits_at(v, 51u, 13u);
    bool all_ones = s0 == 0x1FFFu && s1 == 0x1FFFu && t0 == 0x1FFFu && t1 == 0x1FFFu;
    if ((s0 >= s1 || t0 >= t1) && !all_ones)
        return BLOCK_ERROR;
    return BLOCK_CONSTANT;
}

uint decode_header(uvec4 v, uint slot)
{
    if ((v.x & 0x1FFu) == 0x1FCu)
        return decode_void_extent(v, slot);
    uint bm = block_mode(v.x & 0x7FFu);
    uint wx = bm & 15u, wy = bm >> 4u & 15u, dual = bm >> 8u & 1u, wbits = bm >> 13u;
    if (bm == 0u || wx > pc.bw || wy > pc.bh)
        return BLOCK_ERROR;
    uint parts = (v.x >> 11u & 3u) + 1u;
    if (dual != 0u && parts == 4u)
        return BLOCK_ERROR;
    uint cem[4] = uint[](0u, 0u, 0u, 0u);
    uint below = 128u - wbits, color_at;
    if (parts == 1u) {
        cem[0] = bits_at(v, 13u, 4u);
        color_at = 17u;
    } else {
        uint enc = bits_at(v, 23u, 6u);
        color_at = 29u;
        if ((enc & 3u) == 0u) {
            for (uint i = 0u; i < parts; i++)
                cem[i] = enc >> 2u;
        } else {
            uint extra = 3u * parts - 4u;
            below -= extra;
            enc |= bits_at(v, below, extra) << 6u;
            uint base = (enc & 3u) - 1u;
            for (uint i = 0u; i < parts; i++)
                cem[i] = ((enc >> (2u + i) & 1u) + base) << 2u | (enc >> (2u + parts + 2u * i) & 3u);
        }
    }
    uint ccs = 0u;
    if (dual != 0u) {
        below -= 2u;
        ccs = bits_at(v, below, 2u);
    }
    if (below < color_at)
        return BLOCK_ERROR;
    uint values = 0u;
    for (uint i = 0u; i < parts; i++)
        values += ((cem[i] >> 2u) + 1u) * 2u;
    if (values > 18u)
        return BLOCK_ERROR;
    uint level = QUANT_256 + 1u;
    for (uint l = QUANT_256; l >= QUANT_6 && level > QUANT_256; l--)
        if (ise_bitcount(values, l) <= below - color_at)
            level = l;
    if (level > QUANT_256)
        return BLOCK_ERROR;
    uint table = level < QUANT_256 ? tables[12u + level - QUANT_6] : 0u;
    for (uint i = 0u, at = 0u; i < parts; i++) {
        uint n = ((cem[i] >> 2u) + 1u) * 2u;
        int c[8] = int[](0, 0, 0, 0, 0, 0, 0, 0);
        for (uint j = 0u; j < n; j++) {
            uint raw = ise_value(v, color_at, at + j, values, level);
            c[j] = int(level < QUANT_256 ? table_byte(table + raw) : raw);
        }
        at += n;
        ivec4 e0, e1;
        if (!unpack_endpoints(cem[i], c, e0, e1)) {
            e0 = ivec4(255, 0, 255, 255);
            e1 = e0;
        }
        s_e0[slot * 4u + i] = widen(e0);
        s_e1[slot * 4u + i] = widen(e1);
    }
    s_mode[slot] = bm;
    s_split[slot] = parts | ccs << 4u | bits_at(v, 13u, 10u) << 8u;
    return BLOCK_NORMAL;
}

// --- every invocation: its texels ----------------------------------------------------------------

uint hash52(uint p)
{
    p ^= p >> 15u;
    p -= p << 17u;
    p += p << 7u;
    p += p << 4u;
    p ^= p >> 5u;
    p += p << 16u;
    p ^= p >> 7u;
    p ^= p >> 3u;
    p ^= p << 6u;
    p ^= p >> 17u;
    return p;
}

uint part_of(uint index, uint count, uint x, uint y)
{
    uint seed = index + (count - 1u) * 1024u, rnum = hash52(seed);
    uint sh1, sh2;
    if ((seed & 1u) != 0u) {
        sh1 = (seed & 2u) != 0u ? 4u : 5u;
        sh2 = count == 3u ? 6u : 5u;
    } else {
        sh1 = count == 3u ? 6u : 5u;
        sh2 = (seed & 2u) != 0u ? 4u : 5u;
    }
    uint s[8];
    for (uint i = 0u; i < 8u; i++) {
        uint v = rnum >> (4u * i) & 0xFu;
        s[i] = (v * v) >> ((i & 1u) != 0u ? sh2 : sh1);
    }
    uint a = (s[0] * x + s[1] * y + (rnum >> 14u)) & 0x3Fu;
    uint b = (s[2] * x + s[3] * y + (rnum >> 10u)) & 0x3Fu;
    uint c = count >= 3u ? (s[4] * x + s[5] * y + (rnum >> 6u)) & 0x3Fu : 0u;
    uint d = count >= 4u ? (s[6] * x + s[7] * y + (rnum >> 2u)) & 0x3Fu : 0u;
    if (a >= b && a >= c && a >= d)
        return 0u;
    if (b >= c && b >= d)
        return 1u;
    return c >= d ? 2u : 3u;
}

uint grid_weight(uint slot, uint index)
{
    return s_w[slot * GRID + min(index, GRID - 1u)];
}

// The infilled weight of plane p: the grid points v0 (at the texel's top left), v0 + 1, v0 + wx
// and v0 + wx + 1 by the factors f.
uint plane_weight(uint slot, uint planes, uint p, uint v0, uint wx, uvec4 f)
{
    return (grid_weight(slot, v0 * planes + p) * f.x +
            grid_weight(slot, (v0 + 1u) * planes + p) * f.y +
            grid_weight(slot, (v0 + wx) * planes + p) * f.z +
            grid_weight(slot, (v0 + wx + 1u) * planes + p) * f.w + 8u) >>
           4u;
}

// Texel (s, t) of the block in a slot; ds and dt are the infill's grid steps, scale what the
// partition hash multiplies the coordinates by.
uint texel_value(uint slot, uint s, uint t, uint ds, uint dt, uint scale)
{
    uint status = s_status[slot];
    if (status == BLOCK_ERROR)
        return MAGENTA;
    if (status == BLOCK_CONSTANT)
        return s_colour[slot];
    uint bm = s_mode[slot], split = s_split[slot];
    uint wx = bm & 15u, wy = bm >> 4u & 15u, planes = (bm >> 8u & 1u) + 1u;
    uint parts = split & 15u, ccs = split >> 4u & 3u;
    // Both planes share the grid points and their factors.
    uint gs = (ds * s * (wx - 1u) + 32u) >> 6u, gt = (dt * t * (wy - 1u) + 32u) >> 6u;
    uint fs = gs & 15u, ft = gt & 15u, v0 = (gs >> 4u) + (gt >> 4u) * wx;
    uint w11 = (fs * ft + 8u) >> 4u;
    uvec4 f = uvec4(16u - fs - ft + w11, fs - w11, ft - w11, w11);
    uint w0 = plane_weight(slot, planes, 0u, v0, wx, f);
    uint w1 = planes == 2u ? plane_weight(slot, planes, 1u, v0, wx, f) : w0;
    uint p = parts > 1u ? part_of(split >> 8u, parts, s * scale, t * scale) : 0u;
    uvec4 e0 = s_e0[slot * 4u + p], e1 = s_e1[slot * 4u + p];
    uint r = 0u;
    for (uint c = 0u; c < 4u; c++) {
        uint w = planes == 2u && c == ccs ? w1 : w0;
        r |= ((e0[c] * (64u - w) + e1[c] * w + 32u) >> 14u) << (8u * c);
    }
    return r;
}

void main()
{
    uint texels_per_block = pc.bw * pc.bh;
    bool big = texels_per_block > 64u;
    uint k = big ? 1u : 64u / texels_per_block;
    uint lid = gl_LocalInvocationID.x;
    uint slot = big ? 0u : lid / texels_per_block;
    uint first = big ? lid : lid - slot * texels_per_block;
    uint bxi = gl_WorkGroupID.x * k + slot, byi = gl_WorkGroupID.y, z = gl_WorkGroupID.z;
    bool has_block = slot < k && bxi < pc.bx;

    // The first k invocations decode the headers side by side, invocation i that of slot i: on
    // a SIMD device they share one vector instead of taking one each.
    uint header_x = gl_WorkGroupID.x * k + lid;
    if (lid < k && header_x < pc.bx) {
        uint index = pc.in_base + z * pc.bslice + byi * pc.bx + header_x;
        // A block outside the buffer is never read: it shows the error colour.
        uvec4 v = index < uint(blocks.length()) ? blocks[index] : uvec4(0u);
        s_block[lid] = v;
        s_status[lid] = decode_header(v, lid);
    }
    memoryBarrierShared();
    barrier();

    // Two planes of weights may outnumber a small block's invocations.
    uint step = big ? 64u : texels_per_block;
    if (has_block && s_status[slot] == BLOCK_NORMAL) {
        uint bm = s_mode[slot];
        uint count = (bm & 15u) * (bm >> 4u & 15u) * ((bm >> 8u & 1u) + 1u), quant = bm >> 9u & 15u;
        uvec4 rev = reversed(s_block[slot]);
        for (uint i = first; i < count; i += step)
            s_w[slot * GRID + i] = table_byte(tables[quant] + ise_value(rev, 0u, i, count, quant));
    }
    memoryBarrierShared();
    barrier();

    if (!has_block)
        return;
    uint ds = (1024u + pc.bw / 2u) / (pc.bw - 1u), dt = (1024u + pc.bh / 2u) / (pc.bh - 1u);
    uint scale = texels_per_block < 31u ? 2u : 1u; // small blocks double their coordinates
    for (uint t = first; t < texels_per_block; t += step) {
        uint s = t % pc.bw, row = t / pc.bw;
        uint x = bxi * pc.bw + s, y = byi * pc.bh + row;
        if (x >= pc.width || y >= pc.height)
            continue;
        uint out_index = pc.out_base + (z * pc.height + y) * pc.width + x;
        if (out_index < uint(texels.length()))
            texels[out_index] = texel_value(slot, s, row, ds, dt, scale);
    }
}
