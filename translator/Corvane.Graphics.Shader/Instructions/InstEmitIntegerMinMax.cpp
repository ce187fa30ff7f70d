// The integer minimum and maximum IMNMX: the source predicate chooses the minimum (true) or
// the maximum.
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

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

// Emits integer minimum and maximum without branching. Each form turns its source predicate, with
// optional inversion, into isMin, fetches B from a register, an immediate or a constant buffer,
// and passes both to EmitImnmx. That method computes both candidates, selects one by isMin, and
// then writes rd and the condition flags from the same selected value.
void InstEmit::ImnmxR(EmitterContext &context)
{
    const auto op = context.GetOp<InstImnmxR>();
    Operand *isMin = InstEmitHelper::GetPredicate(context, op.SrcPred(), op.SrcPredInv());
    EmitImnmx(context, Ops::Register(op.SrcA()), Ops::Register(op.SrcB()), isMin, op.Dest(),
              op.Signed(), op.WriteCC());
}

void InstEmit::ImnmxI(EmitterContext &context)
{
    const auto op = context.GetOp<InstImnmxI>();
    Operand *isMin = InstEmitHelper::GetPredicate(context, op.SrcPred(), op.SrcPredInv());
    EmitImnmx(context, Ops::Register(op.SrcA()), Ops::IntegerImmediate(op), isMin, op.Dest(),
              op.Signed(), op.WriteCC());
}

void InstEmit::ImnmxC(EmitterContext &context)
{
    const auto op = context.GetOp<InstImnmxC>();
    Operand *isMin = InstEmitHelper::GetPredicate(context, op.SrcPred(), op.SrcPredInv());
    EmitImnmx(context, Ops::Register(op.SrcA()), Ops::ConstantBuffer(op), isMin, op.Dest(),
              op.Signed(), op.WriteCC());
}

void InstEmit::EmitImnmx(EmitterContext &context, Operand *srcA, Operand *srcB, Operand *isMin,
                         int rd, bool isSigned, bool writeCC)
{
    // Both candidates are emitted because the predicate is known only when the shader runs.
    // Signedness changes the answer: for 0xFFFFFFFF and 1 the signed minimum is 0xFFFFFFFF (-1),
    // while the unsigned minimum is 1.
    Operand *min = isSigned ? Insts::IMinimumS32(context, srcA, srcB)
                            : Insts::IMinimumU32(context, srcA, srcB);
    Operand *max = isSigned ? Insts::IMaximumS32(context, srcA, srcB)
                            : Insts::IMaximumU32(context, srcA, srcB);
    Operand *res = Insts::ConditionalSelect(context, isMin, min, max);
    Insts::Copy(context, Ops::Register(rd), res);
    // No form passes an extended bit to this method, so the flags are set as for a plain 32-bit
    // result.
    InstEmitAluHelper::SetZnFlags(context, res, writeCC, false);
}

} // namespace Corvane::Graphics::Shader::Instructions
