// The video (sub-word) instructions VMAD, VMNMX and VSETP: bytes or halves of the register
// sources, zero- or sign-extended, computed on in 32 bits (VMAD carries its product as a
// 64-bit pair of words).
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include <tuple>

#include "Corvane.Graphics.Shader/Instructions/InstEmitAluHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitOperands.h"
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"

namespace Corvane::Graphics::Shader::Instructions
{

using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;
using Ops = InstEmitOperands;
using Operand = InstEmit::Operand;

namespace
{

// Bit 3 of a selector asks for sign extension: 8 to 13 are the signed counterparts of 0 to 5.
constexpr uint32_t SignedSelect = 8;

bool IsSigned(uint32_t select)
{
    return (select & SignedSelect) != 0;
}

// Selectors 6 and 7 (and their signed forms) take the whole word.
bool IsWholeWord(uint32_t select)
{
    // The mask drops the sign bit and the lowest bit, so 6, 7, 14 and 15 match, while a half such
    // as 13 leaves 4 and does not.
    return (select & 6) == 6;
}

Operand *SourceA(EmitterContext &context, int ra, uint32_t select)
{
    return InstEmitAluHelper::Extend(context, Ops::Register(ra), static_cast<VectorSelect>(select));
}

// Rb through its selector, or the 16-bit immediate extended by the selector's sign bit.
template <class Op>
Operand *SourceB(EmitterContext &context, const Op &op)
{
    if (op.BVideo()) {
        return InstEmitAluHelper::Extend(context, Ops::Register(op.SrcB()),
                                         static_cast<VectorSelect>(op.BSelect()));
    }
    const uint32_t imm = op.Imm16();
    // The narrowing makes bit 15 the sign: 0xFFFE becomes -2 under a signed selector and 65534
    // under an unsigned one. This happens at translation time, so the shader sees a plain
    // constant.
    const int32_t value =
        IsSigned(op.BSelect()) ? static_cast<int16_t>(static_cast<uint16_t>(imm)) : imm;
    return Ops::Constant(value);
}

// The low word of lo:hi plus value, the carry going into hi.
void AddToLong(EmitterContext &context, Operand *&lo, Operand *&hi, Operand *value)
{
    // AddWithCarry hands the carry back through its last argument. As lo and hi are references,
    // the caller's pair is replaced and calls can be chained: hi:lo = 0:0xFFFFFFFF plus 1 becomes
    // 1:0.
    Operand *carry = nullptr;
    lo = InstEmitAluHelper::AddWithCarry(context, lo, value, carry);
    hi = Insts::IAdd(context, hi, carry);
}

// Clamps the 64-bit pair hi:lo to a signed or unsigned 32-bit result with selects instead of
// branches. A pair that already fits comes back as lo unchanged.
Operand *Saturate(EmitterContext &context, Operand *lo, Operand *hi, bool isSigned)
{
    // The arithmetic shift gives all ones for a negative pair and 0 otherwise; both paths below
    // derive their limit from it.
    Operand *sign = Insts::ShiftRightS32(context, hi, Ops::Constant(31));
    if (isSigned) {
        // The high word must be the sign extension of the low word.
        Operand *overflow = Insts::ICompareNotEqual(
            context, hi, Insts::ShiftRightS32(context, lo, Ops::Constant(31)));
        // With hi = 0 and lo = 0x80000000, lo extends to -1, which differs from hi; sign is 0, so
        // the limit is 0x7FFFFFFF. With hi = -1 and lo = 0 the words differ again, and the limit
        // is 0x80000000.
        Operand *limit = Insts::ConditionalSelect(context, sign, Ops::Constant(0x80000000u),
                                                  Ops::Constant(0x7FFFFFFF));
        return Insts::ConditionalSelect(context, overflow, limit, lo);
    }
    // A nonzero high word is either a negative pair, where the inverted sign gives 0, or a value
    // of at least 2^32, where it gives 0xFFFFFFFF.
    Operand *overflow = Insts::ICompareNotEqual(context, hi, Ops::Constant(0));
    return Insts::ConditionalSelect(context, overflow, Insts::BitwiseNot(context, sign), lo);
}

// The minimum or maximum of a signed and an unsigned operand, each read with its own
// signedness: a negative signed operand is below every unsigned one, otherwise both compare
// as unsigned.
Operand *MixedMinMax(EmitterContext &context, Operand *signedOperand, Operand *unsignedOperand,
                     bool max)
{
    // For -1 and 5, an unsigned comparison alone would take -1 as 0xFFFFFFFF and call it the
    // maximum. The select overrides that: the maximum is 5 and the minimum stays -1.
    Operand *negative = Insts::ICompareLess(context, signedOperand, Ops::Constant(0));
    Operand *both = max ? Insts::IMaximumU32(context, signedOperand, unsignedOperand)
                        : Insts::IMinimumU32(context, signedOperand, unsignedOperand);
    return Insts::ConditionalSelect(context, negative, max ? unsignedOperand : signedOperand, both);
}

Operand *MinMax(EmitterContext &context, Operand *a, Operand *b, bool max, bool isSigned)
{
    if (max) {
        return isSigned ? Insts::IMaximumS32(context, a, b) : Insts::IMaximumU32(context, a, b);
    }
    return isSigned ? Insts::IMinimumS32(context, a, b) : Insts::IMinimumU32(context, a, b);
}

// Combines the computed result with C. The merges keep C's other bits, Acc adds with 32-bit
// wraparound, and Pass ignores C.
Operand *Reduce(EmitterContext &context, VideoRed red, Operand *res, Operand *srcC, bool destSigned)
{
    // C is the base and the low bits of res replace a field in it: for Mrg8b2, C = 0x11223344 and
    // res = 0xAB give 0x11AB3344.
    const auto insert = [&](int offset, int bits) {
        return Insts::BitfieldInsert(context, srcC, res, Ops::Constant(offset),
                                     Ops::Constant(bits));
    };
    switch (red) {
    case VideoRed::Mrg16h:
        return insert(16, 16);
    case VideoRed::Mrg16l:
        return insert(0, 16);
    case VideoRed::Mrg8b0:
        return insert(0, 8);
    case VideoRed::Mrg8b2:
        return insert(16, 8);
    case VideoRed::Acc:
        return Insts::IAdd(context, res, srcC);
    case VideoRed::Min:
        // The signedness here is that of the destination format, which can differ from that of the
        // sources that produced res.
        return MinMax(context, res, srcC, false, destSigned);
    case VideoRed::Max:
        return MinMax(context, res, srcC, true, destSigned);
    case VideoRed::Pass:
        break;
    }
    return res;
}

} // namespace

void InstEmit::Vmad(EmitterContext &context)
{
    const auto op = context.GetOp<InstVmad>();
    const AvgMode mode = op.NegMode();
    Operand *a = SourceA(context, op.SrcA(), op.ASelect());
    Operand *c = Ops::Register(op.SrcC());
    if (mode == AvgMode::NegB) {
        c = Insts::INegate(context, c);
    }
    Operand *b = SourceB(context, op);

    const bool signedA = IsSigned(op.ASelect());
    const bool signedB = IsSigned(op.BSelect());
    // The low 32 bits of a product are the same for signed and unsigned factors; only the high
    // word depends on signedness.
    Operand *lo = Insts::IMultiply(context, a, b);
    Operand *hi;
    if (signedA != signedB) {
        // Read as unsigned, a negative factor is 2^32 too large, which makes the high word too
        // large by the other factor. The shift yields -1 for a negative factor, so the correction
        // is minus the unsigned operand, and 0 otherwise. For -1 times 2 the unsigned high word is
        // 1, and 1 - 2 gives the right -1.
        Operand *signedOperand = signedA ? a : b;
        Operand *unsignedOperand = signedA ? b : a;
        Operand *correction =
            Insts::IMultiply(context, unsignedOperand,
                             Insts::ShiftRightS32(context, signedOperand, Ops::Constant(31)));
        hi = Insts::IAdd(context, correction, Insts::MultiplyHighU32(context, a, b));
    } else {
        hi =
            signedA ? Insts::MultiplyHighS32(context, a, b) : Insts::MultiplyHighU32(context, a, b);
    }
    if (mode == AvgMode::NegA) {
        // The product is negated as a whole pair and before C is added, so C keeps its own sign.
        std::tie(lo, hi) = InstEmitAluHelper::NegateLong(context, lo, hi);
    }
    // C is added as an unsigned word: only its carry reaches the high word.
    AddToLong(context, lo, hi, c);
    if (mode == AvgMode::PlusOne) {
        AddToLong(context, lo, hi, Ops::Constant(1));
    }

    const bool resultSigned =
        op.ASelect() == 14 || op.BSelect() == 14 || mode == AvgMode::NegB || mode == AvgMode::NegA;
    const VideoScale scale = op.Scale();
    // Shifts the pair right as one 64-bit value: the bits leaving hi enter lo from the top. With
    // hi:lo = 1:0 and a shift of 7, lo becomes 1 << 25, which is 2^32 / 128. The other two scales
    // leave the pair as it is.
    if (scale == VideoScale::Shr7 || scale == VideoScale::Shr15) {
        const int shift = scale == VideoScale::Shr7 ? 7 : 15;
        Operand *low = Insts::ShiftRightU32(context, lo, Ops::Constant(shift));
        lo = Insts::BitwiseOr(context, low,
                              Insts::ShiftLeft(context, hi, Ops::Constant(32 - shift)));
        hi = resultSigned ? Insts::ShiftRightS32(context, hi, Ops::Constant(shift))
                          : Insts::ShiftRightU32(context, hi, Ops::Constant(shift));
    }
    // The clamp needs both words, so it comes after the sum and the shift. Without it the high
    // word is dropped and the result wraps modulo 2^32.
    if (op.Sat()) {
        lo = Saturate(context, lo, hi, resultSigned);
    }
    Insts::Copy(context, Ops::Register(op.Dest()), lo);
}

void InstEmit::Vmnmx(EmitterContext &context)
{
    const auto op = context.GetOp<InstVmnmx>();
    Operand *a = SourceA(context, op.SrcA(), op.ASelect());
    Operand *c = Ops::Register(op.SrcC());
    Operand *b = SourceB(context, op);

    const bool signedA = IsSigned(op.ASelect());
    const bool signedB = IsSigned(op.BSelect());
    const bool max = op.Mn();
    Operand *res;
    bool resultSigned;
    if (signedA == signedB) {
        res = MinMax(context, a, b, max, signedA);
        resultSigned = signedA;
    } else {
        // MixedMinMax expects the signed operand first, hence the swap when B is the signed one.
        res = signedA ? MixedMinMax(context, a, b, max) : MixedMinMax(context, b, a, max);
        // A mixed maximum is at least the unsigned operand, so it is never negative and may need
        // all 32 bits. A mixed minimum is at most the signed operand, so it fits a signed word and
        // may be negative.
        resultSigned = !max;
    }
    // Clamping is needed only where result and destination differ in signedness; otherwise the
    // value is already in range. It acts on the minimum or maximum itself, before Reduce brings in
    // C.
    if (op.Sat()) {
        if (op.DFormat() && !resultSigned) {
            res = Insts::IMinimumU32(context, res, Ops::Constant(0x7FFFFFFF));
        } else if (!op.DFormat() && resultSigned) {
            res = Insts::IMaximumS32(context, res, Ops::Constant(0));
        }
    }
    Insts::Copy(context, Ops::Register(op.Dest()), Reduce(context, op.Red(), res, c, op.DFormat()));
}

void InstEmit::Vsetp(EmitterContext &context)
{
    const auto op = context.GetOp<InstVsetp>();
    Operand *a = SourceA(context, op.SrcA(), op.ASelect());
    Operand *b = SourceB(context, op);
    const auto cond = static_cast<IComp>(op.VComp());

    const bool signedA = IsSigned(op.ASelect());
    Operand *cmp;
    if (signedA == IsSigned(op.BSelect())) {
        cmp = GetIntComparison(context, cond, a, b, signedA);
    } else if (IsWholeWord(op.ASelect()) || IsWholeWord(op.BSelect())) {
        cmp = Ops::Constant(0);
    } else {
        // Sub-word values all fit a signed 32-bit comparison.
        cmp = GetIntComparison(context, cond, a, b, true);
    }
    // Only the comparison is inverted, before any source predicate joins in. The two destinations
    // are therefore not always opposites: with And and a false source predicate both end up false.
    Operand *notCmp = Insts::BitwiseNot(context, cmp);
    Operand *pred = InstEmitHelper::GetPredicate(context, op.SrcPred(), op.SrcPredInv());
    Insts::Copy(context, Ops::Predicate(op.DestPred()),
                InstEmitAluHelper::GetPredLogicalOp(context, op.Bop(), cmp, pred));
    Insts::Copy(context, Ops::Predicate(op.DestPredInv()),
                InstEmitAluHelper::GetPredLogicalOp(context, op.Bop(), notCmp, pred));
}

} // namespace Corvane::Graphics::Shader::Instructions
