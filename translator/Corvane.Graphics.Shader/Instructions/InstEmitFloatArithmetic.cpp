// The float add, multiply and fused multiply-add instructions in double, single and packed half
// precision. Rounding-mode and flush-to-zero fields are not read: every operation gets the IR's
// default rounding. Half pairs are computed lane by lane in single precision.
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitAluHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitOperands.h"
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"

namespace Corvane::Graphics::Shader::Instructions
{

using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;
using Src = InstEmitOperands;

namespace
{

// The common end of the add, multiply and fused paths in single and double precision. The flags
// are derived from the result operand, not reread from the register, so they describe the value
// after saturation. The half-precision path does not come through here.
void WriteResult(EmitterContext &context, Operand *result, int rd, bool writeCC, Instruction fpType)
{
    InstEmitHelper::SetDest(context, result, rd, fpType == Instruction::FP64);
    InstEmitAluHelper::SetFPZnFlags(context, result, writeCC, fpType);
}

// AddModifiersOf fills these by position and all are bool, so a changed field order would compile
// and silently swap modifiers.
struct AddModifiers {
    bool AbsA, NegA, AbsB, NegB, Sat, WriteCC;
};

// Works for each decoded add that offers these accessors. Saturation is a separate argument
// because the double forms and Fadd32i pass a fixed false for it.
template <class Op>
AddModifiers AddModifiersOf(const Op &op, bool sat)
{
    return {op.AbsA(), op.NegA(), op.AbsB(), op.NegB(), sat, op.WriteCC()};
}

void EmitFadd(EmitterContext &context, Instruction fpType, Operand *a, Operand *b, int rd,
              const AddModifiers &m)
{
    a = Src::FPAbsNeg(context, a, m.AbsA, m.NegA, fpType);
    // Subtraction has no path of its own: 5 - 3 arrives as an add with NegB set and is emitted as
    // 5 + (-3).
    b = Src::FPAbsNeg(context, b, m.AbsB, m.NegB, fpType);
    Operand *result = Insts::FPAdd(context, a, b, fpType);
    // Saturation clamps to the range 0 to 1 and has to come before WriteResult: a sum of -0.5 is
    // stored as 0, and the flags must then report zero rather than negative.
    if (m.Sat) {
        result = Insts::FPSaturate(context, result, fpType);
    }
    WriteResult(context, result, rd, m.WriteCC, fpType);
}

// The bit named NegA negates the product, applied to B; A is never negated.
void EmitFfma(EmitterContext &context, Instruction fpType, Operand *a, Operand *b, Operand *c,
              int rd, bool negateB, bool negateC, bool sat, bool writeCC)
{
    // One sign change is enough for the whole product, as a * (-b) equals -(a * b). With a = 2, b
    // = 3, c = 4 and both negations set, the result is 2 * (-3) + (-4) = -10.
    if (negateB) {
        b = Insts::FPNegate(context, b, fpType);
    }
    if (negateC) {
        c = Insts::FPNegate(context, c, fpType);
    }
    Operand *result = Insts::FPFusedMultiplyAdd(context, a, b, c, fpType);
    // The clamp acts on the finished sum, not on the product: 2 * 3 + (-5.5) is 0.5 and stays as
    // it is, although the product alone is above 1.
    if (sat) {
        result = Insts::FPSaturate(context, result, fpType);
    }
    WriteResult(context, result, rd, writeCC, fpType);
}

// Turns the scale field into a number while translating, so no operation is emitted here. Each
// factor is a power of two and therefore exact in single precision.
float ScaleFactor(EmitterContext &context, MultiplyScale scale)
{
    switch (scale) {
    case MultiplyScale::D2:
        return 0.5f;
    case MultiplyScale::D4:
        return 0.25f;
    case MultiplyScale::D8:
        return 0.125f;
    case MultiplyScale::M8:
        return 8.0f;
    case MultiplyScale::M4:
        return 4.0f;
    case MultiplyScale::M2:
        return 2.0f;
    // NoScale ends in the log message as well, so a caller must test for it first, as EmitFmul
    // does.
    case MultiplyScale::NoScale:
        break;
    }
    // An unknown scale is logged and treated as 1.0, so translation of the shader continues
    // instead of stopping with an exception.
    context.GetTranslatorContext().GpuAccessor().Log(
        "Invalid FP multiply scale " +
        TranslatorException::Quote(std::to_string(static_cast<int>(scale))) + ".");
    return 1.0f;
}

void EmitFmul(EmitterContext &context, Instruction fpType, MultiplyScale scale, Operand *a,
              Operand *b, int rd, bool negate, bool sat, bool writeCC)
{
    // Flipping the sign of one factor flips the sign of the product, so a single flag covers both
    // operands.
    if (negate) {
        b = Insts::FPNegate(context, b, fpType);
    }
    // The scale is a multiply of its own on A, emitted ahead of the main one: a = 3, b = 4 with D2
    // gives 1.5 * 4 = 6. Without a scale that extra operation is left out.
    if (scale != MultiplyScale::NoScale) {
        Operand *factor = OperandHelper::ConstF(ScaleFactor(context, scale));
        // Both operands of a multiply must have the precision named by fpType, and the factor
        // starts out as a single. Powers of two convert to double without loss.
        if (fpType == Instruction::FP64) {
            factor = Insts::FP32ConvertToFP64(context, factor);
        }
        a = Insts::FPMultiply(context, a, factor, fpType);
    }
    Operand *result = Insts::FPMultiply(context, a, b, fpType);
    if (sat) {
        result = Insts::FPSaturate(context, result, fpType);
    }
    WriteResult(context, result, rd, writeCC, fpType);
}

// Each lane is finished, saturation included, before the next starts.
template <class Lane>
void EmitHalfLanes(EmitterContext &context, OFmt format, int rd, bool sat, Lane lane)
{
    // Holds the two lane results in single precision until they are packed.
    HalfPair result;
    for (int i = 0; i < 2; i++) {
        // The callback emits the lane's operations as well as returning their result, so the order
        // of these calls is the order of the emitted code. It must be called once for each lane.
        result[i] = lane(i);
        if (sat) {
            result[i] = Insts::FPSaturate(context, result[i], Instruction::FP32);
        }
    }
    // One copy writes the packed word after both lanes are done. Hfma232i relies on this, since
    // its addend comes from the register written here. No condition codes are set on this path.
    Insts::Copy(context, Src::Register(rd),
                InstEmitHelper::GetHalfPacked(context, format, result, rd));
}

// Add and multiply share this because they differ in one operation only; swizzles, absolute values
// and negations are already in the pairs. For a = (1, 2) and b = (3, 4) the lanes are (4, 6) when
// adding and (3, 8) when multiplying.
void EmitHadd2Hmul2(EmitterContext &context, OFmt format, const HalfPair &a, const HalfPair &b,
                    bool isAdd, int rd, bool sat)
{
    EmitHalfLanes(context, format, rd, sat, [&](int i) {
        return isAdd ? Insts::FPAdd(context, a[i], b[i], Instruction::FP32)
                     : Insts::FPMultiply(context, a[i], b[i], Instruction::FP32);
    });
}

// The three-operand counterpart of EmitHadd2Hmul2. Lane i uses element i of each pair, so any
// crossing of halves has to be done by the swizzles beforehand.
void EmitHfma2(EmitterContext &context, OFmt format, const HalfPair &a, const HalfPair &b,
               const HalfPair &c, int rd, bool sat)
{
    EmitHalfLanes(context, format, rd, sat, [&](int i) {
        return Insts::FPFusedMultiplyAdd(context, a[i], b[i], c[i], Instruction::FP32);
    });
}

} // namespace

// Double precision.

void InstEmit::DaddR(EmitterContext &context)
{
    const auto op = context.GetOp<InstDaddR>();
    // The double helpers receive the context and can emit operations, so the operands are fetched
    // in separate statements. C++ leaves the evaluation order of function arguments open, and
    // fetching them inside the call could change the emitted order between compilers.
    Operand *a = Src::DoubleRegister(context, op.SrcA());
    Operand *b = Src::DoubleRegister(context, op.SrcB());
    // The double forms pass false for saturation; absolute value, negation and flag writing work
    // as in the single-precision add.
    EmitFadd(context, Instruction::FP64, a, b, op.Dest(), AddModifiersOf(op, false));
}

void InstEmit::DaddI(EmitterContext &context)
{
    const auto op = context.GetOp<InstDaddI>();
    Operand *a = Src::DoubleRegister(context, op.SrcA());
    Operand *b = Src::DoubleImmediate(context, op.Imm20());
    EmitFadd(context, Instruction::FP64, a, b, op.Dest(), AddModifiersOf(op, false));
}

void InstEmit::DaddC(EmitterContext &context)
{
    const auto op = context.GetOp<InstDaddC>();
    Operand *a = Src::DoubleRegister(context, op.SrcA());
    Operand *b = Src::DoubleConstantBuffer(context, op.CbufSlot(), op.CbufOffset());
    EmitFadd(context, Instruction::FP64, a, b, op.Dest(), AddModifiersOf(op, false));
}

void InstEmit::DfmaR(EmitterContext &context)
{
    const auto op = context.GetOp<InstDfmaR>();
    Operand *a = Src::DoubleRegister(context, op.SrcA());
    Operand *b = Src::DoubleRegister(context, op.SrcB());
    Operand *c = Src::DoubleRegister(context, op.SrcC());
    // NegA is passed in the negateB position on purpose, since it stands for the sign of the
    // product. NegC negates the addend.
    EmitFfma(context, Instruction::FP64, a, b, c, op.Dest(), op.NegA(), op.NegC(), false,
             op.WriteCC());
}

void InstEmit::DfmaI(EmitterContext &context)
{
    const auto op = context.GetOp<InstDfmaI>();
    Operand *a = Src::DoubleRegister(context, op.SrcA());
    // The immediate takes the place of B, so a set NegA negates the immediate and leaves the
    // register A as read.
    Operand *b = Src::DoubleImmediate(context, op.Imm20());
    Operand *c = Src::DoubleRegister(context, op.SrcC());
    EmitFfma(context, Instruction::FP64, a, b, c, op.Dest(), op.NegA(), op.NegC(), false,
             op.WriteCC());
}

void InstEmit::DfmaC(EmitterContext &context)
{
    const auto op = context.GetOp<InstDfmaC>();
    Operand *a = Src::DoubleRegister(context, op.SrcA());
    Operand *b = Src::DoubleConstantBuffer(context, op.CbufSlot(), op.CbufOffset());
    Operand *c = Src::DoubleRegister(context, op.SrcC());
    EmitFfma(context, Instruction::FP64, a, b, c, op.Dest(), op.NegA(), op.NegC(), false,
             op.WriteCC());
}

void InstEmit::DfmaRc(EmitterContext &context)
{
    const auto op = context.GetOp<InstDfmaRc>();
    Operand *a = Src::DoubleRegister(context, op.SrcA());
    // In this form the second factor is the register SrcC and the addend comes from the constant
    // buffer. The negation flags follow the roles, not the field names: NegA acts on SrcC and NegC
    // on the constant buffer value.
    Operand *b = Src::DoubleRegister(context, op.SrcC());
    Operand *c = Src::DoubleConstantBuffer(context, op.CbufSlot(), op.CbufOffset());
    EmitFfma(context, Instruction::FP64, a, b, c, op.Dest(), op.NegA(), op.NegC(), false,
             op.WriteCC());
}

void InstEmit::DmulR(EmitterContext &context)
{
    const auto op = context.GetOp<InstDmulR>();
    Operand *a = Src::DoubleRegister(context, op.SrcA());
    Operand *b = Src::DoubleRegister(context, op.SrcB());
    // The double forms pass NoScale, so a plain product is one multiply, preceded by a negation of
    // B if NegA is set.
    EmitFmul(context, Instruction::FP64, MultiplyScale::NoScale, a, b, op.Dest(), op.NegA(), false,
             op.WriteCC());
}

void InstEmit::DmulI(EmitterContext &context)
{
    const auto op = context.GetOp<InstDmulI>();
    Operand *a = Src::DoubleRegister(context, op.SrcA());
    Operand *b = Src::DoubleImmediate(context, op.Imm20());
    EmitFmul(context, Instruction::FP64, MultiplyScale::NoScale, a, b, op.Dest(), op.NegA(), false,
             op.WriteCC());
}

void InstEmit::DmulC(EmitterContext &context)
{
    const auto op = context.GetOp<InstDmulC>();
    Operand *a = Src::DoubleRegister(context, op.SrcA());
    Operand *b = Src::DoubleConstantBuffer(context, op.CbufSlot(), op.CbufOffset());
    EmitFmul(context, Instruction::FP64, MultiplyScale::NoScale, a, b, op.Dest(), op.NegA(), false,
             op.WriteCC());
}

// Single precision.

void InstEmit::FaddR(EmitterContext &context)
{
    const auto op = context.GetOp<InstFaddR>();
    // These operand helpers are not given the context, unlike the double ones, so they can be
    // called within the argument list without fixing an order.
    EmitFadd(context, Instruction::FP32, Src::Register(op.SrcA()), Src::Register(op.SrcB()),
             op.Dest(), AddModifiersOf(op, op.Sat()));
}

void InstEmit::FaddI(EmitterContext &context)
{
    const auto op = context.GetOp<InstFaddI>();
    // The 20-bit immediate has to be widened to a float by FloatImmediate; its raw bits are not a
    // single-precision value.
    EmitFadd(context, Instruction::FP32, Src::Register(op.SrcA()), Src::FloatImmediate(op.Imm20()),
             op.Dest(), AddModifiersOf(op, op.Sat()));
}

void InstEmit::FaddC(EmitterContext &context)
{
    const auto op = context.GetOp<InstFaddC>();
    EmitFadd(context, Instruction::FP32, Src::Register(op.SrcA()),
             Src::ConstantBuffer(op.CbufSlot(), op.CbufOffset()), op.Dest(),
             AddModifiersOf(op, op.Sat()));
}

void InstEmit::Fadd32i(EmitterContext &context)
{
    const auto op = context.GetOp<InstFadd32i>();
    // The immediate fills a whole word and is used as raw float bits, so 0x40000000 adds 2.0. Its
    // sign can still be changed by AbsB and NegB. Saturation is fixed to false for this form.
    EmitFadd(context, Instruction::FP32, Src::Register(op.SrcA()), Src::Constant(op.Imm32()),
             op.Dest(), AddModifiersOf(op, false));
}

void InstEmit::FfmaR(EmitterContext &context)
{
    const auto op = context.GetOp<InstFfmaR>();
    // The order of the operands is factor, factor, addend; NegA and NegC are the flags for the
    // product and the addend.
    EmitFfma(context, Instruction::FP32, Src::Register(op.SrcA()), Src::Register(op.SrcB()),
             Src::Register(op.SrcC()), op.Dest(), op.NegA(), op.NegC(), op.Sat(), op.WriteCC());
}

void InstEmit::FfmaI(EmitterContext &context)
{
    const auto op = context.GetOp<InstFfmaI>();
    EmitFfma(context, Instruction::FP32, Src::Register(op.SrcA()), Src::FloatImmediate(op.Imm20()),
             Src::Register(op.SrcC()), op.Dest(), op.NegA(), op.NegC(), op.Sat(), op.WriteCC());
}

void InstEmit::FfmaC(EmitterContext &context)
{
    const auto op = context.GetOp<InstFfmaC>();
    EmitFfma(context, Instruction::FP32, Src::Register(op.SrcA()),
             Src::ConstantBuffer(op.CbufSlot(), op.CbufOffset()), Src::Register(op.SrcC()),
             op.Dest(), op.NegA(), op.NegC(), op.Sat(), op.WriteCC());
}

void InstEmit::FfmaRc(EmitterContext &context)
{
    const auto op = context.GetOp<InstFfmaRc>();
    // As in DfmaRc, SrcC is the second factor and the constant buffer the addend. Passing them in
    // field order would compute a different sum.
    EmitFfma(context, Instruction::FP32, Src::Register(op.SrcA()), Src::Register(op.SrcC()),
             Src::ConstantBuffer(op.CbufSlot(), op.CbufOffset()), op.Dest(), op.NegA(), op.NegC(),
             op.Sat(), op.WriteCC());
}

// The addend is the destination register's own old value.
void InstEmit::Ffma32i(EmitterContext &context)
{
    const auto op = context.GetOp<InstFfma32i>();
    // Dest appears twice, first as an operand and then as a register index. The old value is read
    // by the fused operation before the final write: with 10 in the register, A = 2 and an
    // immediate of 3.0 it ends up holding 16.
    EmitFfma(context, Instruction::FP32, Src::Register(op.SrcA()), Src::Constant(op.Imm32()),
             Src::Register(op.Dest()), op.Dest(), op.NegA(), op.NegC(), op.Sat(), op.WriteCC());
}

void InstEmit::FmulR(EmitterContext &context)
{
    const auto op = context.GetOp<InstFmulR>();
    // The scale acts on SrcA and the negation on SrcB, so each modifier touches one operand.
    EmitFmul(context, Instruction::FP32, op.Scale(), Src::Register(op.SrcA()),
             Src::Register(op.SrcB()), op.Dest(), op.NegA(), op.Sat(), op.WriteCC());
}

void InstEmit::FmulI(EmitterContext &context)
{
    const auto op = context.GetOp<InstFmulI>();
    EmitFmul(context, Instruction::FP32, op.Scale(), Src::Register(op.SrcA()),
             Src::FloatImmediate(op.Imm20()), op.Dest(), op.NegA(), op.Sat(), op.WriteCC());
}

void InstEmit::FmulC(EmitterContext &context)
{
    const auto op = context.GetOp<InstFmulC>();
    // The constant buffer value is used as the second factor, so it takes the negation while the
    // register takes the scale.
    EmitFmul(context, Instruction::FP32, op.Scale(), Src::Register(op.SrcA()),
             Src::ConstantBuffer(op.CbufSlot(), op.CbufOffset()), op.Dest(), op.NegA(), op.Sat(),
             op.WriteCC());
}

void InstEmit::Fmul32i(EmitterContext &context)
{
    const auto op = context.GetOp<InstFmul32i>();
    // No negation flag is read for this form; a negative factor is expressed by the sign bit of
    // the immediate, so 0xC0000000 multiplies by -2.0.
    EmitFmul(context, Instruction::FP32, MultiplyScale::NoScale, Src::Register(op.SrcA()),
             Src::Constant(op.Imm32()), op.Dest(), false, op.Sat(), op.WriteCC());
}

// Packed half precision. Sources are prepared A, then B, then C.

void InstEmit::Hadd2R(EmitterContext &context)
{
    const auto op = context.GetOp<InstHadd2R>();
    // HalfRegister applies the swizzle, absolute value and negation while building the pair, so
    // the lane code receives finished values and has no modifiers to handle.
    HalfPair a = Src::HalfRegister(context, op.SrcA(), op.ASwizzle(), op.AbsA(), op.NegA());
    HalfPair b = Src::HalfRegister(context, op.SrcB(), op.BSwizzle(), op.AbsB(), op.NegB());
    EmitHadd2Hmul2(context, op.OFmt(), a, b, true, op.Dest(), op.Sat());
}

void InstEmit::Hadd2I(EmitterContext &context)
{
    const auto op = context.GetOp<InstHadd2I>();
    HalfPair a = Src::HalfRegister(context, op.SrcA(), op.ASwizzle(), op.AbsA(), op.NegA());
    // The immediate pair is built from the instruction word and BimmH1, with no absolute or
    // negation flags passed for it.
    HalfPair b = Src::HalfImmediates(context, op.Word(), op.BimmH1());
    EmitHadd2Hmul2(context, op.OFmt(), a, b, true, op.Dest(), op.Sat());
}

void InstEmit::Hadd2C(EmitterContext &context)
{
    const auto op = context.GetOp<InstHadd2C>();
    HalfPair a = Src::HalfRegister(context, op.SrcA(), op.ASwizzle(), op.AbsA(), op.NegA());
    // A constant buffer operand has no swizzle argument, unlike the register forms; absolute value
    // and negation remain.
    HalfPair b =
        Src::HalfConstantBuffer(context, op.CbufSlot(), op.CbufOffset(), op.AbsB(), op.NegB());
    EmitHadd2Hmul2(context, op.OFmt(), a, b, true, op.Dest(), op.Sat());
}

void InstEmit::Hadd232i(EmitterContext &context)
{
    const auto op = context.GetOp<InstHadd232i>();
    // This form has no absolute flag to pass for A, and its output format below is fixed to F16
    // instead of being read from the instruction.
    HalfPair a = Src::HalfRegister(context, op.SrcA(), op.ASwizzle(), false, op.NegA());
    // One 32-bit immediate carries both half values: 0x40003C00 has 1.0 in its lower half and 2.0
    // in its upper half.
    HalfPair b = InstEmitHelper::GetHalfSrc(context, op.Imm32());
    EmitHadd2Hmul2(context, OFmt::F16, a, b, true, op.Dest(), op.Sat());
}

void InstEmit::Hmul2R(EmitterContext &context)
{
    const auto op = context.GetOp<InstHmul2R>();
    // The negation of A is fixed to false; NegB on the second factor is enough to set the sign of
    // both products.
    HalfPair a = Src::HalfRegister(context, op.SrcA(), op.ASwizzle(), op.AbsA(), false);
    HalfPair b = Src::HalfRegister(context, op.SrcB(), op.BSwizzle(), op.AbsB(), op.NegB());
    EmitHadd2Hmul2(context, op.OFmt(), a, b, false, op.Dest(), op.Sat());
}

void InstEmit::Hmul2I(EmitterContext &context)
{
    const auto op = context.GetOp<InstHmul2I>();
    // Here the negation goes to A instead, because the immediate pair takes no flag of its own.
    // The sign of the product is the same either way.
    HalfPair a = Src::HalfRegister(context, op.SrcA(), op.ASwizzle(), op.AbsA(), op.NegA());
    HalfPair b = Src::HalfImmediates(context, op.Word(), op.BimmH1());
    EmitHadd2Hmul2(context, op.OFmt(), a, b, false, op.Dest(), op.Sat());
}

// The negation bit 43 of this form applies to B, the sign of the product.
void InstEmit::Hmul2C(EmitterContext &context)
{
    const auto op = context.GetOp<InstHmul2C>();
    HalfPair a = Src::HalfRegister(context, op.SrcA(), op.ASwizzle(), op.AbsA(), false);
    HalfPair b =
        Src::HalfConstantBuffer(context, op.CbufSlot(), op.CbufOffset(), op.AbsB(), op.NegA());
    EmitHadd2Hmul2(context, op.OFmt(), a, b, false, op.Dest(), op.Sat());
}

void InstEmit::Hmul232i(EmitterContext &context)
{
    const auto op = context.GetOp<InstHmul232i>();
    // Neither modifier is passed for A, so the signs of the products are chosen through the signs
    // of the two immediate halves.
    HalfPair a = Src::HalfRegister(context, op.SrcA(), op.ASwizzle(), false, false);
    HalfPair b = InstEmitHelper::GetHalfSrc(context, op.Imm32());
    EmitHadd2Hmul2(context, OFmt::F16, a, b, false, op.Dest(), op.Sat());
}

void InstEmit::Hfma2R(EmitterContext &context)
{
    const auto op = context.GetOp<InstHfma2R>();
    HalfPair a = Src::HalfRegister(context, op.SrcA(), op.ASwizzle(), false, false);
    // NegB sets the sign of the product and NegC that of the addend, which allows a * b - c as
    // well as c - a * b. None of the fused half forms passes an absolute flag.
    HalfPair b = Src::HalfRegister(context, op.SrcB(), op.BSwizzle(), false, op.NegB());
    HalfPair c = Src::HalfRegister(context, op.SrcC(), op.CSwizzle(), false, op.NegC());
    EmitHfma2(context, op.OFmt(), a, b, c, op.Dest(), op.Sat());
}

void InstEmit::Hfma2I(EmitterContext &context)
{
    const auto op = context.GetOp<InstHfma2I>();
    HalfPair a = Src::HalfRegister(context, op.SrcA(), op.ASwizzle(), false, false);
    // With no negation passed for A or B, the product's sign comes from the operands themselves;
    // only the addend has a flag.
    HalfPair b = Src::HalfImmediates(context, op.Word(), op.BimmH1());
    HalfPair c = Src::HalfRegister(context, op.SrcC(), op.CSwizzle(), false, op.NegC());
    EmitHfma2(context, op.OFmt(), a, b, c, op.Dest(), op.Sat());
}

// The negation bit 56 of the constant-buffer forms applies to B.
void InstEmit::Hfma2C(EmitterContext &context)
{
    const auto op = context.GetOp<InstHfma2C>();
    HalfPair a = Src::HalfRegister(context, op.SrcA(), op.ASwizzle(), false, false);
    HalfPair b = Src::HalfConstantBuffer(context, op.CbufSlot(), op.CbufOffset(), false, op.NegA());
    HalfPair c = Src::HalfRegister(context, op.SrcC(), op.CSwizzle(), false, op.NegC());
    EmitHfma2(context, op.OFmt(), a, b, c, op.Dest(), op.Sat());
}

void InstEmit::Hfma2Rc(EmitterContext &context)
{
    const auto op = context.GetOp<InstHfma2Rc>();
    HalfPair a = Src::HalfRegister(context, op.SrcA(), op.ASwizzle(), false, false);
    // SrcC with its swizzle becomes the second factor, and the constant buffer becomes the addend.
    // NegA therefore negates the pair from SrcC, and NegC the pair from the constant buffer.
    HalfPair b = Src::HalfRegister(context, op.SrcC(), op.CSwizzle(), false, op.NegA());
    HalfPair c = Src::HalfConstantBuffer(context, op.CbufSlot(), op.CbufOffset(), false, op.NegC());
    EmitHfma2(context, op.OFmt(), a, b, c, op.Dest(), op.Sat());
}

// The addend is the destination register's own old value, read as a packed pair.
void InstEmit::Hfma232i(EmitterContext &context)
{
    const auto op = context.GetOp<InstHfma232i>();
    HalfPair a = Src::HalfRegister(context, op.SrcA(), op.ASwizzle(), false, false);
    HalfPair b = InstEmitHelper::GetHalfSrc(context, op.Imm32());
    // The swizzle is a fixed F16 because the register is read in the same layout that the F16
    // output below writes, so each lane accumulates onto its own earlier result.
    HalfPair c = Src::HalfRegister(context, op.Dest(), HalfSwizzle::F16, false, op.NegC());
    // Saturation is fixed to false here, unlike in the other fused half forms, which read it from
    // the instruction.
    EmitHfma2(context, OFmt::F16, a, b, c, op.Dest(), false);
}

} // namespace Corvane::Graphics::Shader::Instructions
