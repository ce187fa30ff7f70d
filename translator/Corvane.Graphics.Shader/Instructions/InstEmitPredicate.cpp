// PSET and PSETP: three predicates combined by two boolean operations, written as a register
// (a boolean or the float 1.0) or as a predicate and its negation.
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

namespace
{

// Predicates A and B combined by the first operation.
template <class Op>
Operand *CombineAB(EmitterContext &context, const Op &op)
{
    // Serves any record that has these five accessors. The inversion bits are handed over with the
    // reads, so BopAB already works on the possibly negated values of A and B.
    Operand *a = InstEmitHelper::GetPredicate(context, op.SrcPredA(), op.SrcPredAInv());
    Operand *b = InstEmitHelper::GetPredicate(context, op.SrcPredB(), op.Src1PredInv());
    return InstEmitAluHelper::GetPredLogicalOp(context, op.BopAB(), a, b);
}

} // namespace

// Evaluates (A BopAB B) Bop C strictly from left to right and writes one general register. The
// grouping matters: for OR then AND with A = 1, B = 0, C = 0 the result is (1 | 0) & 0 = 0, while
// 1 | (0 & 0) would be 1.
void InstEmit::Pset(EmitterContext &context)
{
    const auto op = context.GetOp<InstPset>();
    Operand *a = InstEmitHelper::GetPredicate(context, op.SrcPredA(), op.SrcPredAInv());
    Operand *b = InstEmitHelper::GetPredicate(context, op.SrcPredB(), op.Src1PredInv());
    Operand *c = InstEmitHelper::GetPredicate(context, op.SrcPred(), op.SrcPredInv());
    Operand *res = InstEmitAluHelper::GetPredLogicalOp(context, op.BopAB(), a, b);
    res = InstEmitAluHelper::GetPredLogicalOp(context, op.Bop(), res, c);
    // With BVal the boolean only selects between two words, the bits 0x3F800000 and 0. Without it
    // the boolean operand is copied as it stands.
    if (op.BVal()) {
        res = Insts::ConditionalSelect(context, res, Ops::Constant(0x3F800000), Ops::Constant(0));
    }
    Insts::Copy(context, Ops::Register(op.Dest()), res);
}

void InstEmit::Psetp(EmitterContext &context)
{
    const auto op = context.GetOp<InstPsetp>();
    Operand *res = CombineAB(context, op);
    // The negation covers A BopAB B alone, before C comes in, so the two results need not be
    // opposites: with Bop as AND and C false, both are false.
    Operand *notRes = Insts::BitwiseNot(context, res);
    Operand *c = InstEmitHelper::GetPredicate(context, op.SrcPred(), op.SrcPredInv());
    Insts::Copy(context, Ops::Predicate(op.DestPred()),
                InstEmitAluHelper::GetPredLogicalOp(context, op.Bop(), res, c));
    Insts::Copy(context, Ops::Predicate(op.DestPredInv()),
                InstEmitAluHelper::GetPredLogicalOp(context, op.Bop(), notRes, c));
}

} // namespace Corvane::Graphics::Shader::Instructions
