// The bitwise logic instructions LOP, LOP32I and LOP3, with the predicate that LOP and LOP3
// can write from their result.
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include "Corvane.Graphics.Shader/Instructions/InstEmitAluHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitOperands.h"
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "Corvane.Graphics.Shader/Instructions/Lop3Expression.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"

namespace Corvane::Graphics::Shader::Instructions
{

using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;
using Ops = InstEmitOperands;
using Operand = InstEmit::Operand;

namespace
{

// Translates bitwise logic instructions into IR. The register, immediate and constant-buffer forms
// differ only in where B comes from; they feed EmitLop for a fixed operation or EmitLop3 for one
// given by a truth table. Both emitters compute one result and then finish alike: EmitLopPredWrite
// derives the optional predicate, the result is copied to rd, and SetZnFlags handles the condition
// flags. A destination predicate index of 7 means that no predicate is written, and forms without
// a predicate field pass it explicitly.
constexpr int NoPredicate = 7;

// The table selects the function of the three inputs, so no operation code or inversion flags are
// needed as in EmitLop.
void EmitLop3(EmitterContext &context, Operand *srcA, Operand *srcB, Operand *srcC, int table,
              PredicateOp predOp, int destPred, int rd, bool extended, bool writeCC)
{
    Operand *res = Lop3Expression::GetFromTruthTable(context, srcA, srcB, srcC, table);
    InstEmit::EmitLopPredWrite(context, res, predOp, destPred);
    Insts::Copy(context, Ops::Register(rd), res);
    InstEmitAluHelper::SetZnFlags(context, res, writeCC, extended);
}

} // namespace

// LOP and LOP32I

void InstEmit::LopR(EmitterContext &context)
{
    const auto op = context.GetOp<InstLopR>();
    EmitLop(context, op.Lop(), op.PredOp(), Ops::Register(op.SrcA()), Ops::Register(op.SrcB()),
            op.Dest(), op.DestPred(), op.NegA(), op.NegB(), op.X(), op.WriteCC());
}

void InstEmit::LopI(EmitterContext &context)
{
    const auto op = context.GetOp<InstLopI>();
    EmitLop(context, op.Lop(), op.PredOp(), Ops::Register(op.SrcA()), Ops::IntegerImmediate(op),
            op.Dest(), op.DestPred(), op.NegA(), op.NegB(), op.X(), op.WriteCC());
}

void InstEmit::LopC(EmitterContext &context)
{
    const auto op = context.GetOp<InstLopC>();
    EmitLop(context, op.Lop(), op.PredOp(), Ops::Register(op.SrcA()), Ops::ConstantBuffer(op),
            op.Dest(), op.DestPred(), op.NegA(), op.NegB(), op.X(), op.WriteCC());
}

void InstEmit::Lop32i(EmitterContext &context)
{
    const auto op = context.GetOp<InstLop32i>();
    // This form has no predicate output. With NoPredicate, EmitLopPredWrite returns before it
    // looks at the operation, so the F passed here has no effect.
    EmitLop(context, op.Lop(), PredicateOp::F, Ops::Register(op.SrcA()), Ops::Immediate32(op),
            op.Dest(), NoPredicate, op.NegA(), op.NegB(), op.X(), op.WriteCC());
}

void InstEmit::EmitLop(EmitterContext &context, LogicOp logicOp, PredicateOp predOp, Operand *srcA,
                       Operand *srcB, int rd, int destPred, bool invertA, bool invertB,
                       bool extended, bool writeCC)
{
    // The flags named NegA and NegB arrive here as bitwise inversions, not arithmetic negations.
    // They apply before the operation: A = 0xFF And an inverted B = 0x0F gives 0xF0.
    if (invertA) {
        srcA = Insts::BitwiseNot(context, srcA);
    }
    if (invertB) {
        srcB = Insts::BitwiseNot(context, srcB);
    }
    // PassB relies on this initial value, which already includes the inversion of B; PassB with
    // invertB therefore yields NOT B.
    Operand *res = srcB;
    switch (logicOp) {
    case LogicOp::And:
        res = Insts::BitwiseAnd(context, srcA, srcB);
        break;
    case LogicOp::Or:
        res = Insts::BitwiseOr(context, srcA, srcB);
        break;
    case LogicOp::Xor:
        res = Insts::BitwiseExclusiveOr(context, srcA, srcB);
        break;
    case LogicOp::PassB:
        break;
    }
    EmitLopPredWrite(context, res, predOp, destPred);
    Insts::Copy(context, Ops::Register(rd), res);
    InstEmitAluHelper::SetZnFlags(context, res, writeCC, extended);
}

void InstEmit::EmitLopPredWrite(EmitterContext &context, Operand *result, PredicateOp predOp,
                                int pred)
{
    // Returning here leaves every predicate untouched, which differs from PredicateOp::F, where
    // the predicate is overwritten with false.
    if (pred == NoPredicate) {
        return;
    }
    Operand *value;
    switch (predOp) {
    case PredicateOp::T:
        value = Ops::Constant(-1);
        break;
    // Z and Nz test the whole 32-bit result: for 0xF0 And 0x0F the result is 0, so Z writes true
    // and Nz false.
    case PredicateOp::Z:
        value = Insts::ICompareEqual(context, result, Ops::Constant(0));
        break;
    case PredicateOp::Nz:
        value = Insts::ICompareNotEqual(context, result, Ops::Constant(0));
        break;
    // F ends up here, as does any value not listed, so value is set on each path before the copy.
    default:
        value = Ops::Constant(0);
        break;
    }
    Insts::Copy(context, Ops::Predicate(pred), value);
}

// LOP3

void InstEmit::Lop3R(EmitterContext &context)
{
    const auto op = context.GetOp<InstLop3R>();
    EmitLop3(context, Ops::Register(op.SrcA()), Ops::Register(op.SrcB()), Ops::Register(op.SrcC()),
             op.LutIndex(), op.PredOp(), op.DestPred(), op.Dest(), op.X(), op.WriteCC());
}

void InstEmit::Lop3I(EmitterContext &context)
{
    const auto op = context.GetOp<InstLop3I>();
    // The immediate and constant-buffer forms write no predicate and pass extended as false; only
    // the register form takes both from the encoding.
    EmitLop3(context, Ops::Register(op.SrcA()), Ops::IntegerImmediate(op), Ops::Register(op.SrcC()),
             op.LutIndex(), PredicateOp::F, NoPredicate, op.Dest(), false, op.WriteCC());
}

void InstEmit::Lop3C(EmitterContext &context)
{
    const auto op = context.GetOp<InstLop3C>();
    EmitLop3(context, Ops::Register(op.SrcA()), Ops::ConstantBuffer(op), Ops::Register(op.SrcC()),
             op.LutIndex(), PredicateOp::F, NoPredicate, op.Dest(), false, op.WriteCC());
}

} // namespace Corvane::Graphics::Shader::Instructions
