// The integer add, multiply-add, scaled-add, address and 16-bit multiply-add instructions. Sums
// wrap (the saturation bits are not read); IADD, ISCADD and XMAD write condition codes.
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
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

namespace
{

// The carry flag as a number that can be added. The mask keeps one bit, so a flag held as all ones
// adds 1 and not -1.
Operand *CarryIn(EmitterContext &context)
{
    return Insts::BitwiseAnd(context, Ops::Flag(Ops::CarryFlag), Ops::Constant(1));
}

// An IADD3 source reduced to the part that is added.
Operand *Extend(EmitterContext &context, Operand *value, HalfSelect part)
{
    // The halves are zero-extended: for 0xFFFE0003, H0 gives 3 and H1 gives 65534. A sign can only
    // come later, from the negation in EmitIadd3.
    switch (part) {
    case HalfSelect::B32:
        return value;
    case HalfSelect::H0:
        return Insts::BitwiseAnd(context, value, Ops::Constant(0xFFFF));
    case HalfSelect::H1:
        return Insts::ShiftRightU32(context, value, Ops::Constant(16));
    default:
        Ops::Warn(context, "Iadd3 has invalid component selection " +
                               std::to_string(static_cast<int>(part)) + ".");
        return value;
    }
}

// A 16-bit half of an XMAD source, zero- or sign-extended.
Operand *Extend16To32(EmitterContext &context, Operand *value, bool high, bool isSigned)
{
    // The arithmetic shift moves the high half down and copies its sign bit in one step:
    // 0x80001234 gives 0xFFFF8000. The signed low half needs an extract of 16 bits from bit 0
    // instead, so 0x12348000 gives the same 0xFFFF8000.
    if (high && isSigned) {
        return Insts::ShiftRightS32(context, value, Ops::Constant(16));
    }
    if (isSigned) {
        return Insts::BitfieldExtractS32(context, value, Ops::Constant(0), Ops::Constant(16));
    }
    if (high) {
        return Insts::ShiftRightU32(context, value, Ops::Constant(16));
    }
    return Insts::BitwiseAnd(context, value, Ops::Constant(0xFFFF));
}

// This only logs; the caller has to return by itself, which leaves the destination and the flags
// untouched.
void WarnInvalidXmadMode(EmitterContext &context, int mode)
{
    Ops::Warn(context,
              "Invalid XMAD mode " + TranslatorException::Quote(std::to_string(mode)) + ".");
}

} // namespace

// IADD

void InstEmit::IaddR(EmitterContext &context)
{
    const auto op = context.GetOp<InstIaddR>();
    EmitIadd(context, Ops::Register(op.SrcA()), Ops::Register(op.SrcB()), op.Dest(), op.NegMode(),
             op.X(), op.WriteCC());
}

void InstEmit::IaddI(EmitterContext &context)
{
    const auto op = context.GetOp<InstIaddI>();
    EmitIadd(context, Ops::Register(op.SrcA()), Ops::IntegerImmediate(op), op.Dest(), op.NegMode(),
             op.X(), op.WriteCC());
}

void InstEmit::IaddC(EmitterContext &context)
{
    const auto op = context.GetOp<InstIaddC>();
    EmitIadd(context, Ops::Register(op.SrcA()), Ops::ConstantBuffer(op), op.Dest(), op.NegMode(),
             op.X(), op.WriteCC());
}

void InstEmit::Iadd32i(EmitterContext &context)
{
    const auto op = context.GetOp<InstIadd32i>();
    EmitIadd(context, Ops::Register(op.SrcA()), Ops::Immediate32(op), op.Dest(), op.NegMode(),
             op.X(), op.WriteCC());
}

void InstEmit::EmitIadd(EmitterContext &context, Operand *srcA, Operand *srcB, int rd,
                        AvgMode avgMode, bool extended, bool writeCC)
{
    // A negated operand replaces the original, so SetIaddFlags later sees the addends that were
    // really summed. With a = 3 and b = 10, NegA gives 7 and NegB gives -7.
    if (avgMode == AvgMode::NegA) {
        srcA = Insts::INegate(context, srcA);
    } else if (avgMode == AvgMode::NegB) {
        srcB = Insts::INegate(context, srcB);
    }
    Operand *res = Insts::IAdd(context, srcA, srcB);
    // The carry has to be read here, before SetIaddFlags can overwrite the flag with the carry of
    // this addition.
    if (extended) {
        res = Insts::IAdd(context, res, CarryIn(context));
    }
    // The flags compare res with srcA, which may be the same register as rd, so they are computed
    // before the copy; after it, the comparison would read the new value.
    SetIaddFlags(context, res, srcA, srcB, writeCC, extended);
    Insts::Copy(context, Ops::Register(rd), res);
}

// IADD3

void InstEmit::Iadd3R(EmitterContext &context)
{
    const auto op = context.GetOp<InstIadd3R>();
    EmitIadd3(context, op.LrsMode(), Ops::Register(op.SrcA()), Ops::Register(op.SrcB()),
              Ops::Register(op.SrcC()), op.ASelect(), op.BSelect(), op.CSelect(), op.Dest(),
              op.NegA(), op.NegB(), op.NegC());
}

void InstEmit::Iadd3I(EmitterContext &context)
{
    const auto op = context.GetOp<InstIadd3I>();
    EmitIadd3(context, Lrs::None, Ops::Register(op.SrcA()), Ops::IntegerImmediate(op),
              Ops::Register(op.SrcC()), HalfSelect::B32, HalfSelect::B32, HalfSelect::B32,
              op.Dest(), op.NegA(), op.NegB(), op.NegC());
}

void InstEmit::Iadd3C(EmitterContext &context)
{
    const auto op = context.GetOp<InstIadd3C>();
    EmitIadd3(context, Lrs::None, Ops::Register(op.SrcA()), Ops::ConstantBuffer(op),
              Ops::Register(op.SrcC()), HalfSelect::B32, HalfSelect::B32, HalfSelect::B32,
              op.Dest(), op.NegA(), op.NegB(), op.NegC());
}

void InstEmit::EmitIadd3(EmitterContext &context, Lrs mode, Operand *srcA, Operand *srcB,
                         Operand *srcC, HalfSelect partA, HalfSelect partB, HalfSelect partC,
                         int rd, bool negateA, bool negateB, bool negateC)
{
    // The part is taken before the negation. For 0x00010003 with H0 this gives 3 and then -3;
    // negating first would give 0xFFFEFFFD, whose low half is 65533.
    const auto prepare = [&](Operand *value, HalfSelect part, bool negate) {
        value = Extend(context, value, part);
        return negate ? Insts::INegate(context, value) : value;
    };
    srcA = prepare(srcA, partA, negateA);
    srcB = prepare(srcB, partB, negateB);
    srcC = prepare(srcC, partC, negateC);

    Operand *res = Insts::IAdd(context, srcA, srcB);
    // The shift acts on the 32-bit sum of A and B, before C is added, and a carry out of that sum
    // is lost. With A = B = 0x00018000, the sum 0x00030000 becomes 3 under RightShift and 0 under
    // LeftShift.
    if (mode == Lrs::RightShift) {
        res = Insts::ShiftRightU32(context, res, Ops::Constant(16));
    } else if (mode == Lrs::LeftShift) {
        res = Insts::ShiftLeft(context, res, Ops::Constant(16));
    }
    res = Insts::IAdd(context, res, srcC);
    Insts::Copy(context, Ops::Register(rd), res);
}

// IMAD and IMUL

void InstEmit::ImadR(EmitterContext &context)
{
    const auto op = context.GetOp<InstImadR>();
    EmitImad(context, Ops::Register(op.SrcA()), Ops::Register(op.SrcB()), Ops::Register(op.SrcC()),
             op.Dest(), op.NegMode(), op.ASigned(), op.BSigned(), op.Hilo());
}

void InstEmit::ImadI(EmitterContext &context)
{
    const auto op = context.GetOp<InstImadI>();
    EmitImad(context, Ops::Register(op.SrcA()), Ops::IntegerImmediate(op), Ops::Register(op.SrcC()),
             op.Dest(), op.NegMode(), op.ASigned(), op.BSigned(), op.Hilo());
}

void InstEmit::ImadC(EmitterContext &context)
{
    const auto op = context.GetOp<InstImadC>();
    EmitImad(context, Ops::Register(op.SrcA()), Ops::ConstantBuffer(op), Ops::Register(op.SrcC()),
             op.Dest(), op.NegMode(), op.ASigned(), op.BSigned(), op.Hilo());
}

// The operands change places here: register C is the second factor and the constant-buffer word is
// the addend.
void InstEmit::ImadRc(EmitterContext &context)
{
    const auto op = context.GetOp<InstImadRc>();
    EmitImad(context, Ops::Register(op.SrcA()), Ops::Register(op.SrcC()), Ops::ConstantBuffer(op),
             op.Dest(), op.NegMode(), op.ASigned(), op.BSigned(), op.Hilo());
}

// The destination register is also the addend, so this form accumulates into rd; EmitImad reads
// the old value before its closing copy.
void InstEmit::Imad32i(EmitterContext &context)
{
    const auto op = context.GetOp<InstImad32i>();
    EmitImad(context, Ops::Register(op.SrcA()), Ops::Immediate32(op), Ops::Register(op.Dest()),
             op.Dest(), op.NegMode(), op.ASigned(), op.BSigned(), op.Hilo());
}

// IMUL is emitted as IMAD with a constant 0 addend and no negation; EmitImad recognises the
// constant and leaves the addition out.
void InstEmit::ImulR(EmitterContext &context)
{
    const auto op = context.GetOp<InstImulR>();
    EmitImad(context, Ops::Register(op.SrcA()), Ops::Register(op.SrcB()), Ops::Constant(0),
             op.Dest(), AvgMode::NoNeg, op.ASigned(), op.BSigned(), op.Hilo());
}

void InstEmit::ImulI(EmitterContext &context)
{
    const auto op = context.GetOp<InstImulI>();
    EmitImad(context, Ops::Register(op.SrcA()), Ops::IntegerImmediate(op), Ops::Constant(0),
             op.Dest(), AvgMode::NoNeg, op.ASigned(), op.BSigned(), op.Hilo());
}

void InstEmit::ImulC(EmitterContext &context)
{
    const auto op = context.GetOp<InstImulC>();
    EmitImad(context, Ops::Register(op.SrcA()), Ops::ConstantBuffer(op), Ops::Constant(0),
             op.Dest(), AvgMode::NoNeg, op.ASigned(), op.BSigned(), op.Hilo());
}

void InstEmit::Imul32i(EmitterContext &context)
{
    const auto op = context.GetOp<InstImul32i>();
    EmitImad(context, Ops::Register(op.SrcA()), Ops::Immediate32(op), Ops::Constant(0), op.Dest(),
             AvgMode::NoNeg, op.ASigned(), op.BSigned(), op.Hilo());
}

void InstEmit::EmitImad(EmitterContext &context, Operand *srcA, Operand *srcB, Operand *srcC,
                        int rd, AvgMode avgMode, bool signedA, bool signedB, bool high)
{
    // NegA negates the product, by way of srcB, and NegB the addend. For low words with a = 3, b =
    // 5 and c = 7, NegA gives -15 + 7 = -8 and NegB gives 15 - 7 = 8.
    if (avgMode == AvgMode::NegA) {
        srcB = Insts::INegate(context, srcB);
    } else if (avgMode == AvgMode::NegB) {
        srcC = Insts::INegate(context, srcC);
    }

    Operand *res;
    // The low 32 bits of a product are the same for signed and unsigned factors, so signedA and
    // signedB matter only for the high word.
    if (!high) {
        res = Insts::IMultiply(context, srcA, srcB);
    } else if (signedA && signedB) {
        res = Insts::MultiplyHighS32(context, srcA, srcB);
    } else {
        // The unsigned high word, corrected by the other factor times -1 where the signed
        // factor is negative.
        res = Insts::MultiplyHighU32(context, srcA, srcB);
        // Read as unsigned, a negative factor is 2^32 too large, which makes the high word too
        // large by the other factor. The arithmetic shift by 31 gives -1 for a negative value and
        // 0 otherwise. With srcA = -1 signed and srcB = 2 unsigned, the unsigned high word is 1,
        // and 1 + 2 * -1 = -1 is the high word of -2.
        if (signedA) {
            res = Insts::IAdd(
                context, res,
                Insts::IMultiply(context, srcB,
                                 Insts::ShiftRightS32(context, srcA, Ops::Constant(31))));
        } else if (signedB) {
            res = Insts::IAdd(
                context, res,
                Insts::IMultiply(context, srcA,
                                 Insts::ShiftRightS32(context, srcB, Ops::Constant(31))));
        }
    }
    if (!Ops::IsConstantZero(srcC)) {
        res = Insts::IAdd(context, res, srcC);
    }
    Insts::Copy(context, Ops::Register(rd), res);
}

// ISCADD

void InstEmit::IscaddR(EmitterContext &context)
{
    const auto op = context.GetOp<InstIscaddR>();
    EmitIscadd(context, Ops::Register(op.SrcA()), Ops::Register(op.SrcB()), op.Dest(), op.Shift(),
               op.NegMode(), op.WriteCC());
}

void InstEmit::IscaddI(EmitterContext &context)
{
    const auto op = context.GetOp<InstIscaddI>();
    EmitIscadd(context, Ops::Register(op.SrcA()), Ops::IntegerImmediate(op), op.Dest(), op.Shift(),
               op.NegMode(), op.WriteCC());
}

void InstEmit::IscaddC(EmitterContext &context)
{
    const auto op = context.GetOp<InstIscaddC>();
    EmitIscadd(context, Ops::Register(op.SrcA()), Ops::ConstantBuffer(op), op.Dest(), op.Shift(),
               op.NegMode(), op.WriteCC());
}

void InstEmit::Iscadd32i(EmitterContext &context)
{
    const auto op = context.GetOp<InstIscadd32i>();
    Operand *scaled =
        Insts::ShiftLeft(context, Ops::Register(op.SrcA()), Ops::Constant(op.Shift()));
    Operand *imm = Ops::Immediate32(op);
    Operand *res = Insts::IAdd(context, scaled, imm);
    SetIaddFlags(context, res, scaled, imm, op.WriteCC(), false);
    Insts::Copy(context, Ops::Register(op.Dest()), res);
}

void InstEmit::EmitIscadd(EmitterContext &context, Operand *srcA, Operand *srcB, int rd, int shift,
                          AvgMode avgMode, bool writeCC)
{
    Operand *scaled = Insts::ShiftLeft(context, srcA, Ops::Constant(shift));
    if (avgMode == AvgMode::NegA) {
        scaled = Insts::INegate(context, scaled);
    } else if (avgMode == AvgMode::NegB) {
        srcB = Insts::INegate(context, srcB);
    }
    Operand *res = Insts::IAdd(context, scaled, srcB);
    // The flags describe the addition of the two final addends, so scaled is passed and not srcA;
    // bits lost in the shift do not count as a carry.
    SetIaddFlags(context, res, scaled, srcB, writeCC, false);
    Insts::Copy(context, Ops::Register(rd), res);
}

// LEA and LEA.HI

void InstEmit::LeaR(EmitterContext &context)
{
    const auto op = context.GetOp<InstLeaR>();
    EmitLea(context, Ops::Register(op.SrcA()), Ops::Register(op.SrcB()), op.Dest(), op.NegA(),
            op.Shift());
}

void InstEmit::LeaI(EmitterContext &context)
{
    const auto op = context.GetOp<InstLeaI>();
    EmitLea(context, Ops::Register(op.SrcA()), Ops::IntegerImmediate(op), op.Dest(), op.NegA(),
            op.Shift());
}

void InstEmit::LeaC(EmitterContext &context)
{
    const auto op = context.GetOp<InstLeaC>();
    EmitLea(context, Ops::Register(op.SrcA()), Ops::ConstantBuffer(op), op.Dest(), op.NegA(),
            op.Shift());
}

void InstEmit::LeaHiR(EmitterContext &context)
{
    const auto op = context.GetOp<InstLeaHiR>();
    EmitLeaHi(context, Ops::Register(op.SrcA()), Ops::Register(op.SrcB()), Ops::Register(op.SrcC()),
              op.Dest(), op.NegA(), op.Shift());
}

void InstEmit::LeaHiC(EmitterContext &context)
{
    const auto op = context.GetOp<InstLeaHiC>();
    EmitLeaHi(context, Ops::Register(op.SrcA()), Ops::ConstantBuffer(op), Ops::Register(op.SrcC()),
              op.Dest(), op.NegA(), op.Shift());
}

// Unlike in ISCADD, only the shifted operand can be negated and no flags are written: a = 5, shift
// = 3 and b = 100 give 140, or 60 with negateA.
void InstEmit::EmitLea(EmitterContext &context, Operand *srcA, Operand *srcB, int rd, bool negateA,
                       int shift)
{
    Operand *scaled = Insts::ShiftLeft(context, srcA, Ops::Constant(shift));
    if (negateA) {
        scaled = Insts::INegate(context, scaled);
    }
    Insts::Copy(context, Ops::Register(rd), Insts::IAdd(context, scaled, srcB));
}

// srcC and srcA form a 64-bit value with srcC on top; it is shifted left, negated if asked, and
// its high word is added to srcB. For srcC = 1, srcA = 0x80000000, shift = 1 and srcB = 0x10, the
// shifted value is 0x300000000, so the high word is 3 and the result 0x13.
void InstEmit::EmitLeaHi(EmitterContext &context, Operand *srcA, Operand *srcB, Operand *srcC,
                         int rd, bool negateA, int shift)
{
    Operand *low = Insts::ShiftLeft(context, srcA, Ops::Constant(shift));
    // A right shift by 32 is not defined on the host: the low word gives nothing at shift 0.
    Operand *high = shift == 0 ? Ops::Constant(0)
                               : Insts::ShiftRightU32(context, srcA, Ops::Constant(32 - shift));
    // The bits pushed out of the top of srcA land in the low bits that the shift of srcC left at
    // 0, so the two parts do not overlap and an OR joins them.
    high = Insts::BitwiseOr(context, high, Insts::ShiftLeft(context, srcC, Ops::Constant(shift)));
    // A 64-bit negation inverts both words and adds 1 to the low one, which carries into the high
    // word only if low is 0. With low = 0 and high = 3, the high word becomes 0xFFFFFFFC + 1 =
    // 0xFFFFFFFD, which is -3. The sum of the low word is not needed.
    if (negateA) {
        Operand *notLow = Insts::BitwiseNot(context, low);
        Operand *notHigh = Insts::BitwiseNot(context, high);
        Operand *carry = nullptr;
        InstEmitAluHelper::AddWithCarry(context, notLow, Ops::Constant(1), carry);
        high = Insts::IAdd(context, notHigh, carry);
    }
    Insts::Copy(context, Ops::Register(rd), Insts::IAdd(context, high, srcB));
}

// XMAD

void InstEmit::XmadR(EmitterContext &context)
{
    const auto op = context.GetOp<InstXmadR>();
    EmitXmad(context, op.Mode(), Ops::Register(op.SrcA()), Ops::Register(op.SrcB()),
             Ops::Register(op.SrcC()), op.Dest(), op.ASigned(), op.BSigned(), op.HiloA(),
             op.HiloB(), op.Psl(), op.Mrg(), op.X(), op.WriteCC());
}

void InstEmit::XmadI(EmitterContext &context)
{
    // The immediate is a single half, so highB is false. BSigned still decides how Extend16To32
    // widens it: 0xFFFF counts as -1 or as 65535.
    const auto op = context.GetOp<InstXmadI>();
    EmitXmad(context, op.Mode(), Ops::Register(op.SrcA()), Ops::Constant(op.Imm16()),
             Ops::Register(op.SrcC()), op.Dest(), op.ASigned(), op.BSigned(), op.HiloA(), false,
             op.Psl(), op.Mrg(), op.X(), op.WriteCC());
}

void InstEmit::XmadC(EmitterContext &context)
{
    const auto op = context.GetOp<InstXmadC>();
    EmitXmad(context, op.Mode(), Ops::Register(op.SrcA()), Ops::ConstantBuffer(op),
             Ops::Register(op.SrcC()), op.Dest(), op.ASigned(), op.BSigned(), op.HiloA(),
             op.HiloB(), op.Psl(), op.Mrg(), op.X(), op.WriteCC());
}

// Register C is the second factor and the constant-buffer word the addend; this form neither
// shifts the product nor merges.
void InstEmit::XmadRc(EmitterContext &context)
{
    const auto op = context.GetOp<InstXmadRc>();
    EmitXmad(context, op.Mode(), Ops::Register(op.SrcA()), Ops::Register(op.SrcC()),
             Ops::ConstantBuffer(op), op.Dest(), op.ASigned(), op.BSigned(), op.HiloA(), op.HiloB(),
             false, false, op.X(), op.WriteCC());
}

// Accepts the modes 0 to 3 and converts them by number, so each needs the same number in XmadCop2
// and XmadCop. Another value is logged and nothing is emitted.
void InstEmit::EmitXmad(EmitterContext &context, XmadCop2 mode, Operand *srcA, Operand *srcB,
                        Operand *srcC, int rd, bool signedA, bool signedB, bool highA, bool highB,
                        bool productShiftLeft, bool merge, bool extended, bool writeCC)
{
    const int value = static_cast<int>(mode);
    if (value < 0 || value > 3) {
        WarnInvalidXmadMode(context, value);
        return;
    }
    EmitXmad(context, static_cast<XmadCop>(value), srcA, srcB, srcC, rd, signedA, signedB, highA,
             highB, productShiftLeft, merge, extended, writeCC);
}

void InstEmit::EmitXmad(EmitterContext &context, XmadCop mode, Operand *srcA, Operand *srcB,
                        Operand *srcC, int rd, bool signedA, bool signedB, bool highA, bool highB,
                        bool productShiftLeft, bool merge, bool extended, bool writeCC)
{
    const int value = static_cast<int>(mode);
    // The upper bound relies on Cbcc being the highest XmadCop value. The test comes before the
    // first emitted operation, so a rejected mode leaves no partial result.
    if (value < 0 || value > static_cast<int>(XmadCop::Cbcc)) {
        WarnInvalidXmadMode(context, value);
        return;
    }
    // The extended halves get variables of their own because Cbcc and merge still need srcB as it
    // was given.
    Operand *a = Extend16To32(context, srcA, highA, signedA);
    Operand *b = Extend16To32(context, srcB, highB, signedB);

    // Two 16-bit factors cannot overflow 32 bits: the largest unsigned product, 0xFFFF * 0xFFFF,
    // is 0xFFFE0001. The optional shift by 16 then drops the upper half of the product.
    Operand *product = Insts::IMultiply(context, a, b);
    if (productShiftLeft) {
        product = Insts::ShiftLeft(context, product, Ops::Constant(16));
    }

    Operand *addend = srcC;
    switch (mode) {
    case XmadCop::Cfull:
        break;
    case XmadCop::Clo:
        addend = Extend16To32(context, srcC, false, false);
        break;
    case XmadCop::Chi:
        addend = Extend16To32(context, srcC, true, false);
        break;
    // Takes 0x10000 off srcC for each negative factor. Bit 31 can be set only in a sign-extended
    // half, so an unsigned factor takes nothing off. With a = -1, b = 2 and srcC = 0x30000 the
    // addend is 0x20000, and adding the product -2 gives 0x1FFFE.
    case XmadCop::Csfu: {
        Operand *signA = Insts::ShiftLeft(
            context, Insts::ShiftRightU32(context, a, Ops::Constant(31)), Ops::Constant(16));
        Operand *signB = Insts::ShiftLeft(
            context, Insts::ShiftRightU32(context, b, Ops::Constant(31)), Ops::Constant(16));
        addend = Insts::ISubtract(context, srcC, Insts::IAdd(context, signA, signB));
        break;
    }
    // The low half of srcB is added into the upper half of srcC, whichever half highB selected for
    // the product: srcB = 0x00050007 and srcC = 1 give 0x00070001.
    case XmadCop::Cbcc:
        addend = Insts::IAdd(context, srcC, Insts::ShiftLeft(context, srcB, Ops::Constant(16)));
        break;
    }

    Operand *res = Insts::IAdd(context, product, addend);
    if (extended) {
        res = Insts::IAdd(context, res, CarryIn(context));
    }
    SetIaddFlags(context, res, product, addend, writeCC, extended);
    // Keeps the low half of the sum and puts the low half of srcB above it: res = 0x12345678 and
    // srcB = 0xABCD give 0xABCD5678. The flags were set from the full sum.
    if (merge) {
        Operand *low = Insts::BitwiseAnd(context, res, Ops::Constant(0xFFFF));
        res = Insts::BitwiseOr(context, low, Insts::ShiftLeft(context, srcB, Ops::Constant(16)));
    }
    Insts::Copy(context, Ops::Register(rd), res);
}

// Condition codes of additions.

void InstEmit::SetIaddFlags(EmitterContext &context, Operand *res, Operand *srcA, Operand *srcB,
                            bool setCC, bool extended)
{
    if (!setCC) {
        return;
    }
    Operand *carryFlag = Ops::Flag(Ops::CarryFlag);
    Operand *carry;
    if (extended) {
        // With a carry in, a sum equal to a carried out exactly when the carry came in.
        Operand *equalAndCarry =
            Insts::BitwiseAnd(context, Insts::ICompareEqual(context, res, srcA), carryFlag);
        // With a = 5, b = 0xFFFFFFFF and a carry in of 1, the sum wraps round to 5, which the
        // less-than test alone would miss. With b = 0 and no carry in, the sum is also 5, and the
        // old flag keeps the carry clear.
        carry = Insts::BitwiseOr(context, equalAndCarry,
                                 Insts::ICompareLessUnsigned(context, res, srcA));
    } else {
        // A wrapped sum is smaller than either addend: 0xFFFFFFFF + 2 gives 1 and a carry, while 1
        // + 2 gives 3 and none.
        carry = Insts::ICompareLessUnsigned(context, res, srcA);
    }
    Insts::Copy(context, carryFlag, carry);

    // Overflow: both addends of one sign and the result of the other.
    Operand *resXorA = Insts::BitwiseExclusiveOr(context, res, srcA);
    Operand *sameSign = Insts::BitwiseNot(context, Insts::BitwiseExclusiveOr(context, srcA, srcB));
    // Only bit 31 matters, and the signed comparison with 0 tests it. For 0x7FFFFFFF + 1 =
    // 0x80000000, resXorA is 0xFFFFFFFF and sameSign 0x80000001; their AND is negative, so the
    // flag is set.
    Operand *overflow = Insts::ICompareLess(context, Insts::BitwiseAnd(context, resXorA, sameSign),
                                            Ops::Constant(0));
    Insts::Copy(context, Ops::Flag(Ops::OverflowFlag), overflow);

    InstEmitAluHelper::SetZnFlags(context, res, true, extended);
}

} // namespace Corvane::Graphics::Shader::Instructions
