/*
 * Turns an 8-bit truth table over three operands into a short sequence of bitwise instructions.
 * Bit (x << 2 | y << 1 | z) of the table is the result for those input bits, so the operands
 * themselves correspond to 0xF0, 0xCC and 0xAA. The search swaps and inverts inputs on the table
 * alone until it, or its complement, is one with a ready expression. Only then are the same
 * changes made to the operands and the expression emitted.
 */
#include "Corvane.Graphics.Shader/Instructions/Lop3Expression.h"

#include <utility>

#include "Corvane.Graphics.Shader/Instructions/InstEmitOperands.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"

namespace Corvane::Graphics::Shader::Instructions
{

using Insts = Translation::EmitterContextInsts;
using Ops = InstEmitOperands;
using Operand = Lop3Expression::Operand;

namespace
{

// The tables GetExpr has an expression for.
constexpr int KnownTables[] = {0x00, 0x16, 0x1A, 0x1E, 0x3C, 0x60, 0x78, 0x7E, 0x80, 0x96,
                               0xC0, 0xCA, 0xE0, 0xE8, 0xF0, 0xF6, 0xF8, 0xFC, 0xFE, 0xFF};

// The list must match the cases of GetExpr: a table listed here without a case there would yield
// nullptr, which the complement path would pass on to BitwiseNot.
bool IsKnown(int table)
{
    for (int known : KnownTables) {
        if (known == table) {
            return true;
        }
    }
    return false;
}

// Bits 0-5 of a step: swap x and y, swap x and z, swap y and z, invert x, y, z.
constexpr int SwapXY = 1, SwapXZ = 2, SwapYZ = 4, InvertX = 8, InvertY = 16, InvertZ = 32;

// Rewrites the table for operands changed by the step. The changes build on each other, so their
// order must stay the same as in GetFromTruthTable.
int TableOfStep(int table, int step)
{
    if ((step & SwapXY) != 0) {
        table = Lop3Expression::PermuteTable(table, 7, 6, 3, 2, 5, 4, 1, 0);
    }
    if ((step & SwapXZ) != 0) {
        // Exchanges index bits 2 and 0, so entry 6 (110) moves to 3 (011). Table 0xAA, which is
        // just z, becomes 0xF0, which is x.
        table = Lop3Expression::PermuteTable(table, 7, 3, 5, 1, 6, 2, 4, 0);
    }
    if ((step & SwapYZ) != 0) {
        table = Lop3Expression::PermuteTable(table, 7, 5, 6, 4, 3, 1, 2, 0);
    }
    if ((step & InvertX) != 0) {
        // Inverting x flips index bit 2, so the two halves of the table trade places.
        table = Lop3Expression::PermuteTable(table, 3, 2, 1, 0, 7, 6, 5, 4);
    }
    if ((step & InvertY) != 0) {
        table = Lop3Expression::PermuteTable(table, 5, 4, 7, 6, 1, 0, 3, 2);
    }
    if ((step & InvertZ) != 0) {
        table = Lop3Expression::PermuteTable(table, 6, 7, 4, 5, 2, 3, 0, 1);
    }
    return table;
}

} // namespace

// The steps are searched on the table alone, lowest step first and the table before its
// complement, so that only the inversions of the step that matches are appended.
Operand *Lop3Expression::GetFromTruthTable(EmitterContext &context, Operand *srcA, Operand *srcB,
                                           Operand *srcC, int imm)
{
    // Table 0xAA matches nothing at steps 0 and 1; step 2 turns it into 0xF0, and the result is
    // srcC itself. Low steps have no inversions, so those are used only when swaps do not suffice.
    for (int step = 0; step < 64; step++) {
        const int table = TableOfStep(imm & 0xFF, step);
        const bool direct = IsKnown(table);
        if (!direct && !IsKnown(~table & 0xFF)) {
            continue;
        }
        Operand *x = srcA;
        Operand *y = srcB;
        Operand *z = srcC;
        if ((step & SwapXY) != 0) {
            std::swap(x, y);
        }
        if ((step & SwapXZ) != 0) {
            std::swap(x, z);
        }
        if ((step & SwapYZ) != 0) {
            std::swap(y, z);
        }
        if ((step & InvertX) != 0) {
            x = Insts::BitwiseNot(context, x);
        }
        if ((step & InvertY) != 0) {
            y = Insts::BitwiseNot(context, y);
        }
        if ((step & InvertZ) != 0) {
            z = Insts::BitwiseNot(context, z);
        }
        if (direct) {
            return GetExpr(context, table, x, y, z);
        }
        // Table 0x3F is not listed but its complement 0xC0 is, so step 0 emits NOT (A AND B).
        return Insts::BitwiseNot(context, GetExpr(context, ~table & 0xFF, x, y, z));
    }
    return nullptr;
}

// Expects a listed table and operands already swapped and inverted. Where a case has two nested
// operations, the first goes into a local, as C++ does not fix the order in which arguments are
// evaluated and thus instructions emitted.
Operand *Lop3Expression::GetExpr(EmitterContext &context, int imm, Operand *x, Operand *y,
                                 Operand *z)
{
    const auto Not = [&](Operand *a) { return Insts::BitwiseNot(context, a); };
    const auto And = [&](Operand *a, Operand *b) { return Insts::BitwiseAnd(context, a, b); };
    const auto Or = [&](Operand *a, Operand *b) { return Insts::BitwiseOr(context, a, b); };
    const auto Xor = [&](Operand *a, Operand *b) {
        return Insts::BitwiseExclusiveOr(context, a, b);
    };

    switch (imm) {
    case 0x00:
        return Ops::Constant(0);
    // In tables: x | y is 0xFC, z | (x & y) is 0xEA, and their XOR is 0x16, true when exactly one
    // input is set.
    case 0x16: {
        Operand *xOrY = Or(x, y);
        return Xor(xOrY, Or(z, And(x, y)));
    }
    // x ^ z is 0x5A and ~y | z is 0xBB; their AND is 0x1A.
    case 0x1A: {
        Operand *xXorZ = Xor(x, z);
        return And(xXorZ, Or(Not(y), z));
    }
    case 0x1E:
        return Xor(x, Or(y, z));
    case 0x3C:
        return Xor(x, y);
    case 0x60:
        return And(x, Xor(y, z));
    case 0x78:
        return Xor(x, And(y, z));
    case 0x7E: {
        Operand *xXorY = Xor(x, y);
        return Or(xXorY, Xor(x, z));
    }
    case 0x80:
        return And(x, And(y, z));
    case 0x96:
        return Xor(x, Xor(y, z));
    case 0xC0:
        return And(x, y);
    // A bitwise select: y where x is set, z elsewhere.
    case 0xCA: {
        Operand *xAndY = And(x, y);
        return Or(xAndY, And(Not(x), z));
    }
    case 0xE0:
        return And(x, Or(y, z));
    case 0xE8: {
        Operand *xOrY = Or(x, y);
        return And(xOrY, Or(z, And(x, y)));
    }
    case 0xF0:
        // No instruction is emitted; the caller gets the operand itself.
        return x;
    case 0xF6:
        return Or(x, Xor(y, z));
    case 0xF8:
        return Or(x, And(y, z));
    case 0xFC:
        return Or(x, y);
    case 0xFE:
        return Or(x, Or(y, z));
    case 0xFF:
        return Ops::Constant(-1);
    default:
        return nullptr;
    }
}

int Lop3Expression::PermuteTable(int table, int d7, int d6, int d5, int d4, int d3, int d2, int d1,
                                 int d0)
{
    // The parameters run from entry 7 down to entry 0, so they are reversed here to let
    // destinations[k] be the new place of bit k. They must form a permutation, or entries would
    // merge.
    const int destinations[8] = {d0, d1, d2, d3, d4, d5, d6, d7};
    int result = 0;
    for (int k = 0; k < 8; k++) {
        result |= (table >> k & 1) << destinations[k];
    }
    return result;
}

} // namespace Corvane::Graphics::Shader::Instructions
