// The special-function unit MUFU and its range-reduction companion RRO. The host functions
// need no range reduction, so RRO passes its operand on after its absolute value and negation.
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitOperands.h"
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"

namespace Corvane::Graphics::Shader::Instructions
{

using IntermediateRepresentation::Instruction;
using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;
using Ops = InstEmitOperands;
using Operand = InstEmit::Operand;

namespace
{

constexpr Instruction FP32 = Instruction::FP32;
constexpr Instruction FP64 = Instruction::FP64;

// The absolute value comes first, so with both flags set the result is -|value|: 2.0 and -2.0 both
// become -2.0. With neither flag set no instruction is emitted.
Operand *AbsNeg(EmitterContext &context, Operand *value, bool absolute, bool negate)
{
    if (absolute) {
        value = Insts::FPAbsolute(context, value, FP32);
    }
    if (negate) {
        value = Insts::FPNegate(context, value, FP32);
    }
    return value;
}

// Shared tail of the three RRO forms. MUFU then receives the unreduced angle or exponent from rd.
void EmitRro(EmitterContext &context, int rd, Operand *srcB, bool absolute, bool negate)
{
    Insts::Copy(context, Ops::Register(rd), AbsNeg(context, srcB, absolute, negate));
}

// The high word of a double result of the double whose high word is a (its low word 0).
Operand *DoubleHighWord(EmitterContext &context, Operand *a, bool reciprocal)
{
    // The pack takes the low word first, so a lands in the upper half as raw bits, with no
    // conversion from single precision. Example: a = 0x40000000 is the double 2.0, its reciprocal
    // is 0.5, and the returned word is 0x3FE00000.
    Operand *value = Insts::PackDouble2x32(context, Ops::Constant(0), a);
    Operand *res = reciprocal
                       ? Insts::FPDivide(context, Insts::PackDouble2x32(context, 1.0), value, FP64)
                       : Insts::FPReciprocalSquareRoot(context, value, FP64);
    // Index 1 is the high word; the low word of the result is dropped, so the precision it carried
    // is lost.
    return Insts::UnpackDouble2x32(context, res, 1);
}

} // namespace

void InstEmit::RroR(EmitterContext &context)
{
    const auto op = context.GetOp<InstRroR>();
    EmitRro(context, op.Dest(), Ops::Register(op.SrcB()), op.AbsB(), op.NegB());
}

void InstEmit::RroI(EmitterContext &context)
{
    const auto op = context.GetOp<InstRroI>();
    // The immediate holds the top 20 bits of a float: 0x3F800 becomes 0x3F800000, which is 1.0f.
    EmitRro(context, op.Dest(), Ops::Constant(InstOperandValues::FloatImm20(op.Imm20())), op.AbsB(),
            op.NegB());
}

void InstEmit::RroC(EmitterContext &context)
{
    const auto op = context.GetOp<InstRroC>();
    EmitRro(context, op.Dest(), Ops::ConstantBuffer(op), op.AbsB(), op.NegB());
}

void InstEmit::Mufu(EmitterContext &context)
{
    const auto op = context.GetOp<InstMufu>();
    // The source modifiers are applied once here, ahead of the switch, so each operation sees the
    // modified operand.
    Operand *a = AbsNeg(context, Ops::Register(op.SrcA()), op.AbsA(), op.NegA());

    Operand *res;
    switch (static_cast<Instructions::MufuOp>(op.MufuOp())) {
    case MufuOp::Cos:
        res = Insts::FPCosine(context, a);
        break;
    case MufuOp::Sin:
        res = Insts::FPSine(context, a);
        break;
    case MufuOp::Ex2:
        res = Insts::FPExponentB2(context, a);
        break;
    case MufuOp::Lg2:
        res = Insts::FPLogarithmB2(context, a);
        break;
    case MufuOp::Rcp:
        // 0x3F800000 is 1.0f, so this computes 1 / a; an a of 4.0 gives 0.25.
        res = Insts::FPDivide(context, Ops::Constant(0x3F800000), a, FP32);
        break;
    case MufuOp::Rsq:
        res = Insts::FPReciprocalSquareRoot(context, a, FP32);
        break;
    case MufuOp::Rcp64h:
        // The flag chooses the reciprocal; Rsq64h passes false for the reciprocal square root.
        res = DoubleHighWord(context, a, true);
        break;
    case MufuOp::Rsq64h:
        res = DoubleHighWord(context, a, false);
        break;
    case MufuOp::Sqrt:
        res = Insts::FPSquareRoot(context, a);
        break;
    default:
        // An unknown operation is logged and does not stop the translation. The operand goes
        // through as the result, so res is set on every path to the code after the switch.
        Ops::Warn(context, "Invalid MUFU operation " +
                               TranslatorException::Quote(std::to_string(op.MufuOp())) + ".");
        res = a;
        break;
    }
    // Clamping to the range 0 to 1 follows the operation: RCP of 0.5 gives 2.0, which is stored as
    // 1.0.
    if (op.Sat()) {
        res = Insts::FPSaturate(context, res, FP32);
    }
    Insts::Copy(context, Ops::Register(op.Dest()), res);
}

} // namespace Corvane::Graphics::Shader::Instructions
