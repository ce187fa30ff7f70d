// Reference models of the integer, logic, move, shift and video instructions, and the table of
// programs that apply them: each program reads its inputs from R0, R1 and R2 and leaves its
// result in R3 (flags and predicates packed into R3 by P2R). The same table serves the CPU
// evaluation of the emitted IR and runs of the translated programs on a GPU.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Corvane::Graphics::Shader::Testing::IntegerReference
{

using u32 = uint32_t;
using s32 = int32_t;
using u64 = uint64_t;
using s64 = int64_t;

inline s32 S(u32 v)
{
    return static_cast<s32>(v);
}
inline u32 Bool(bool v)
{
    return v ? 0xFFFFFFFFu : 0;
}
inline u32 Low(u64 v)
{
    return static_cast<u32>(v);
}
inline u32 High(u64 v)
{
    return static_cast<u32>(v >> 32);
}
inline u64 Pair(u32 high, u32 low)
{
    return u64{high} << 32 | low;
}

// The condition codes as P2R.CC packs them: zero, sign, carry, overflow in bits 0-3.
inline u32 Flags(bool zero, bool sign, bool carry, bool overflow)
{
    return u32{zero} | u32{sign} << 1 | u32{carry} << 2 | u32{overflow} << 3;
}

// The flags of a + b + carryIn: carry out of 32 bits and signed overflow.
inline u32 AddFlags(u32 a, u32 b, bool carryIn, bool zeroIn = true)
{
    const u64 wide = u64{a} + b + carryIn;
    const u32 res = Low(wide);
    const bool overflow = ((a ^ res) & ~(a ^ b)) >> 31 != 0;
    return Flags(res == 0 && zeroIn, S(res) < 0, wide >> 32 != 0, overflow);
}

// The 64-bit product of two 32-bit values, each signed or unsigned.
inline u64 Product(u32 a, bool signedA, u32 b, bool signedB)
{
    // Sign-extended and multiplied modulo 2^64, which is exact for 32-bit factors.
    const u64 wa = signedA ? static_cast<u64>(s64{S(a)}) : a;
    const u64 wb = signedB ? static_cast<u64>(s64{S(b)}) : b;
    return wa * wb;
}

// The three-input logic of a LOP3 truth table, bit by bit.
inline u32 Lop3(u32 table, u32 a, u32 b, u32 c)
{
    u32 res = 0;
    for (int bit = 0; bit < 32; bit++) {
        const u32 index = (a >> bit & 1) << 2 | (b >> bit & 1) << 1 | (c >> bit & 1);
        res |= (table >> index & 1) << bit;
    }
    return res;
}

// A funnel shift of high:low; wide shifts the 64-bit pair (arithmetically when arithmetic),
// else within 32 bits. Without wrap a shift of the width or more gives 0.
inline u32 Shf(u32 low, u32 shift, u32 high, bool left, bool wide, bool arithmetic, bool wrap)
{
    const u32 width = wide ? 64 : 32;
    const u32 s = wrap ? shift & (width - 1) : shift;
    if (s >= width) {
        return 0;
    }
    const u64 pair = Pair(high, low);
    if (left) {
        return High(pair << s);
    }
    if (!wide) {
        return Low(pair >> s);
    }
    return arithmetic ? Low(static_cast<u64>(static_cast<s64>(pair) >> s)) : Low(pair >> s);
}

// A byte or half of value by a video selector (bit 3 signed; 6, 7, 14, 15 the whole word).
inline u32 VideoSelect(u32 value, u32 select)
{
    const u32 code = select & 7;
    const bool isSigned = (select & 8) != 0;
    if (code >= 6) {
        return value;
    }
    const u32 size = code >= 4 ? 16 : 8;
    const u32 field = value >> ((code >= 4 ? code - 4 : code) * size) & ((1u << size) - 1);
    if (isSigned && (field >> (size - 1)) != 0) {
        return field | ~((1u << size) - 1);
    }
    return field;
}

// VMAD: the 64-bit product of the selected parts, negated or not, plus C (negated as a word
// or not) plus 1 in mode 3, shifted right by 0, 7 or 15, saturated to 32 bits when asked.
inline u32 Vmad(u32 a, u32 aSelect, u32 b, u32 bSelect, u32 c, int mode, int scale, bool sat)
{
    const bool signedA = (aSelect & 8) != 0;
    const bool signedB = (bSelect & 8) != 0;
    u64 value = Product(VideoSelect(a, aSelect), signedA, VideoSelect(b, bSelect), signedB);
    if (mode == 2) {
        value = 0 - value;
    }
    value += mode == 1 ? u32{0} - c : c;
    value += mode == 3 ? 1 : 0;
    const bool resultSigned = aSelect == 14 || bSelect == 14 || mode == 1 || mode == 2;
    const int shift = scale == 1 ? 7 : scale == 2 ? 15 : 0;
    value = resultSigned ? static_cast<u64>(static_cast<s64>(value) >> shift) : value >> shift;
    if (sat) {
        const s64 signedValue = static_cast<s64>(value);
        if (resultSigned && signedValue != S(Low(value))) {
            return signedValue < 0 ? 0x80000000u : 0x7FFFFFFFu;
        }
        if (!resultSigned && High(value) != 0) {
            return ~static_cast<u32>(S(High(value)) >> 31);
        }
    }
    return Low(value);
}

// VMNMX: the minimum or maximum of the selected parts, each read with its own signedness,
// saturated and combined with C by the secondary operation.
inline u32 Vmnmx(u32 a, u32 aSelect, u32 b, u32 bSelect, u32 c, bool max, bool destSigned, bool sat,
                 int red)
{
    const bool signedA = (aSelect & 8) != 0;
    const bool signedB = (bSelect & 8) != 0;
    const u32 va = VideoSelect(a, aSelect);
    const u32 vb = VideoSelect(b, bSelect);
    const s64 wa = signedA ? s64{S(va)} : s64{va};
    const s64 wb = signedB ? s64{S(vb)} : s64{vb};
    u32 r = Low(static_cast<u64>(max ? (wa > wb ? wa : wb) : (wa < wb ? wa : wb)));
    const bool resultSigned = signedA == signedB ? signedA : !max;
    if (sat && destSigned && !resultSigned) {
        r = r < 0x7FFFFFFFu ? r : 0x7FFFFFFFu;
    } else if (sat && !destSigned && resultSigned) {
        r = S(r) > 0 ? r : 0;
    }
    const auto insert = [&](u32 offset, u32 bits) {
        const u32 mask = ((1u << bits) - 1) << offset;
        return (c & ~mask) | ((r << offset) & mask);
    };
    switch (red) {
    case 0:
        return insert(16, 16);
    case 1:
        return insert(0, 16);
    case 2:
        return insert(0, 8);
    case 3:
        return insert(16, 8);
    case 4:
        return r + c;
    case 5:
        return destSigned ? (S(r) < S(c) ? r : c) : (r < c ? r : c);
    case 6:
        return destSigned ? (S(r) > S(c) ? r : c) : (r > c ? r : c);
    default:
        return r;
    }
}

// The integer condition 0-7 (false, <, ==, <=, >, !=, >=, true).
inline bool Compare(int cond, u32 a, u32 b, bool isSigned)
{
    const bool lt = isSigned ? S(a) < S(b) : a < b;
    const bool eq = a == b;
    switch (cond) {
    case 1:
        return lt;
    case 2:
        return eq;
    case 3:
        return lt || eq;
    case 4:
        return !lt && !eq;
    case 5:
        return !eq;
    case 6:
        return !lt;
    case 7:
        return true;
    default:
        return false;
    }
}

// One program with its model.
struct RunCase {
    std::string Name;
    std::string Program;
    std::function<u32(u32 a, u32 b, u32 c)> Reference;
};

// The inputs every program runs over, all triples of them: zero, one, shift edges, half and
// sign boundaries and a few patterns.
inline const std::vector<u32> &InputValues()
{
    static const std::vector<u32> values = {
        0,          1,          2,          7,          0x1F,       0x20,      0x21,    0x28,
        0x3F,       0x40,       0xFF,       0x7FFF,     0x8000,     0xFFFF,    0x10000, 0x12345678,
        0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 0xDEADBEEF};
    return values;
}

std::vector<RunCase> ArithmeticCases();
std::vector<RunCase> ComparisonAndLogicCases();
std::vector<RunCase> MoveAndShiftCases();
std::vector<RunCase> VideoCases();

} // namespace Corvane::Graphics::Shader::Testing::IntegerReference
