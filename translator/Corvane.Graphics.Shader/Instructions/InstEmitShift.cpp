// The shifts SHL, SHR and the funnel shift SHF. Without the wrap flag (.M) a shift of the
// width or more gives 0 (or the sign fill of a signed right shift); host shifts by 32 or more
// are not defined, so every such result is chosen by a comparison instead.
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include "Corvane.Graphics.Shader/Instructions/InstEmitAluHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitOperands.h"
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"

namespace Corvane::Graphics::Shader::Instructions
{

using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;
using Ops = InstEmitOperands;
using Operand = InstEmit::Operand;

// SHF

void InstEmit::ShfLR(EmitterContext &context)
{
    // The true argument selects the left shift, whose result is the high word of the shifted pair;
    // SrcA and SrcC keep their roles as low and high word.
    const auto op = context.GetOp<InstShfLR>();
    EmitShf(context, op.MaxShiftMode(), Ops::Register(op.SrcA()), Ops::Register(op.SrcB()),
            Ops::Register(op.SrcC()), op.Dest(), op.M(), true, op.WriteCC());
}

void InstEmit::ShfRR(EmitterContext &context)
{
    // The false argument selects the right shift, whose result is the low word of the shifted
    // pair.
    const auto op = context.GetOp<InstShfRR>();
    EmitShf(context, op.MaxShiftMode(), Ops::Register(op.SrcA()), Ops::Register(op.SrcB()),
            Ops::Register(op.SrcC()), op.Dest(), op.M(), false, op.WriteCC());
}

void InstEmit::ShfLI(EmitterContext &context)
{
    // The immediate becomes a constant operand and passes through the same wrapping or range check
    // as a register, so 40 in a 32-bit mode needs no case of its own here.
    const auto op = context.GetOp<InstShfLI>();
    EmitShf(context, op.MaxShiftMode(), Ops::Register(op.SrcA()), Ops::Constant(op.Imm6()),
            Ops::Register(op.SrcC()), op.Dest(), op.M(), true, op.WriteCC());
}

void InstEmit::ShfRI(EmitterContext &context)
{
    const auto op = context.GetOp<InstShfRI>();
    EmitShf(context, op.MaxShiftMode(), Ops::Register(op.SrcA()), Ops::Constant(op.Imm6()),
            Ops::Register(op.SrcC()), op.Dest(), op.M(), false, op.WriteCC());
}

// srcA is the low word, srcB the shift and srcC the high word of the pair.
void InstEmit::EmitShf(EmitterContext &context, MaxShift maxShift, Operand *srcA, Operand *srcB,
                       Operand *srcC, int rd, bool mask, bool left, bool writeCC)
{
    // Both 64-bit modes widen the range; the sign matters further down only, for right shifts of
    // 32 or more.
    const bool isLong = maxShift == MaxShift::U64 || maxShift == MaxShift::S64;
    const int width = isLong ? 64 : 32;
    // Both widths are powers of two, so the mask is a remainder: 70 & 63 = 6 for 64 bits, 40 & 31
    // = 8 for 32 bits.
    Operand *shift = mask ? Insts::BitwiseAnd(context, srcB, Ops::Constant(width - 1)) : srcB;

    Operand *res;
    if (left) {
        // The high word moves up and the top bits of the low word fill the gap. With srcC = 1,
        // srcA = 0x80000000 and a shift of 4: 0x10 | (0x80000000 >> 28) = 0x18.
        Operand *fromHigh = Insts::ShiftLeft(context, srcC, shift);
        Operand *inverse = Insts::ISubtract(context, Ops::Constant(32), shift);
        res = Insts::BitwiseOr(context, fromHigh, Insts::ShiftRightU32(context, srcA, inverse));
        if (isLong) {
            // From 32 on, the bits of the high word have all left and the result holds low word
            // bits alone: a shift of 36 gives srcA << 4. The value computed above used shifts
            // outside 0 to 31 in that case, and the selection drops it.
            Operand *isBeyond =
                Insts::ICompareGreaterOrEqualUnsigned(context, shift, Ops::Constant(32));
            Operand *beyond = Insts::ISubtract(context, shift, Ops::Constant(32));
            res = Insts::ConditionalSelect(context, isBeyond,
                                           Insts::ShiftLeft(context, srcA, beyond), res);
        }
    } else {
        // The mirror image: the low word moves down and the low bits of the high word enter at the
        // top. With srcA = 0x10, srcC = 3 and a shift of 4: 1 | (3 << 28) = 0x30000001.
        Operand *fromLow = Insts::ShiftRightU32(context, srcA, shift);
        Operand *inverse = Insts::ISubtract(context, Ops::Constant(32), shift);
        res = Insts::BitwiseOr(context, fromLow, Insts::ShiftLeft(context, srcC, inverse));
        if (isLong) {
            // From 32 on, the result comes from the high word alone, and here the sign counts. For
            // srcC = 0x80000000 and a shift of 40, S64 gives 0xFF800000 and U64 gives 0x00800000.
            Operand *beyond = Insts::ISubtract(context, shift, Ops::Constant(32));
            Operand *whole = maxShift == MaxShift::S64
                                 ? Insts::ShiftRightS32(context, srcC, beyond)
                                 : Insts::ShiftRightU32(context, srcC, beyond);
            Operand *isBeyond =
                Insts::ICompareGreaterOrEqualUnsigned(context, shift, Ops::Constant(32));
            res = Insts::ConditionalSelect(context, isBeyond, whole, res);
        }
    }
    // At a shift of 0 the other word would be shifted by 32: the result is the shifted word.
    Operand *isZero = Insts::ICompareEqual(context, shift, Ops::Constant(0));
    res = Insts::ConditionalSelect(context, isZero, left ? srcC : srcA, res);
    if (!mask) {
        Operand *inRange = Insts::ICompareLessUnsigned(context, shift, Ops::Constant(width));
        res = Insts::ConditionalSelect(context, inRange, res, Ops::Constant(0));
    }
    Insts::Copy(context, Ops::Register(rd), res);
    // The flags are derived from the computed value, not from a read of rd, so they describe the
    // result whichever register rd names.
    InstEmitAluHelper::SetZnFlags(context, res, writeCC, false);
}

// SHL

void InstEmit::ShlR(EmitterContext &context)
{
    const auto op = context.GetOp<InstShlR>();
    EmitShl(context, Ops::Register(op.SrcA()), Ops::Register(op.SrcB()), op.Dest(), op.M());
}

void InstEmit::ShlI(EmitterContext &context)
{
    const auto op = context.GetOp<InstShlI>();
    EmitShl(context, Ops::Register(op.SrcA()), Ops::IntegerImmediate(op), op.Dest(), op.M());
}

void InstEmit::ShlC(EmitterContext &context)
{
    const auto op = context.GetOp<InstShlC>();
    EmitShl(context, Ops::Register(op.SrcA()), Ops::ConstantBuffer(op), op.Dest(), op.M());
}

// Shared by the register, immediate and constant buffer forms, which differ only in where srcB
// comes from. The host shift is emitted in either mode; without the mask its value is kept only
// for shifts below 32.
void InstEmit::EmitShl(EmitterContext &context, Operand *srcA, Operand *srcB, int rd, bool mask)
{
    Operand *shift = mask ? Insts::BitwiseAnd(context, srcB, Ops::Constant(31)) : srcB;
    Operand *res = Insts::ShiftLeft(context, srcA, shift);
    if (!mask) {
        // The comparison is unsigned, so a register holding 0xFFFFFFFF counts as a huge shift and
        // gives 0, not as -1, which would pass a signed test.
        Operand *inRange = Insts::ICompareLessUnsigned(context, shift, Ops::Constant(32));
        res = Insts::ConditionalSelect(context, inRange, res, Ops::Constant(0));
    }
    Insts::Copy(context, Ops::Register(rd), res);
}

// SHR

void InstEmit::ShrR(EmitterContext &context)
{
    const auto op = context.GetOp<InstShrR>();
    EmitShr(context, Ops::Register(op.SrcA()), Ops::Register(op.SrcB()), op.Dest(), op.M(),
            op.Brev(), op.Signed());
}

void InstEmit::ShrI(EmitterContext &context)
{
    const auto op = context.GetOp<InstShrI>();
    EmitShr(context, Ops::Register(op.SrcA()), Ops::IntegerImmediate(op), op.Dest(), op.M(),
            op.Brev(), op.Signed());
}

void InstEmit::ShrC(EmitterContext &context)
{
    const auto op = context.GetOp<InstShrC>();
    EmitShr(context, Ops::Register(op.SrcA()), Ops::ConstantBuffer(op), op.Dest(), op.M(),
            op.Brev(), op.Signed());
}

// The common end of the three SHR forms: optional bit reversal, then the shift, then the choice
// between the shifted value and the fill.
void InstEmit::EmitShr(EmitterContext &context, Operand *srcA, Operand *srcB, int rd, bool mask,
                       bool bitReverse, bool isSigned)
{
    // Reversal comes first, so the shift and the sign both see the reversed word. A source of 1
    // becomes 0x80000000; shifted right by 31 it gives 1 unsigned and 0xFFFFFFFF signed.
    Operand *value = bitReverse ? Insts::BitfieldReverse(context, srcA) : srcA;
    Operand *shift = mask ? Insts::BitwiseAnd(context, srcB, Ops::Constant(31)) : srcB;
    Operand *res = isSigned ? Insts::ShiftRightS32(context, value, shift)
                            : Insts::ShiftRightU32(context, value, shift);
    if (!mask) {
        // Shifting by 31 spreads the sign bit over the word, which is what longer signed shifts
        // settle at: 0x80000000 shifted by 40 gives 0xFFFFFFFF, 0x7FFFFFFF gives 0.
        Operand *fill =
            isSigned ? Insts::ShiftRightS32(context, value, Ops::Constant(31)) : Ops::Constant(0);
        Operand *inRange = Insts::ICompareLessUnsigned(context, shift, Ops::Constant(32));
        res = Insts::ConditionalSelect(context, inRange, res, fill);
    }
    Insts::Copy(context, Ops::Register(rd), res);
}

} // namespace Corvane::Graphics::Shader::Instructions
