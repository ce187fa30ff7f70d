// The integer compare-and-select, set and set-predicate instructions, and the comparison
// builders that the video set-predicate instruction shares. The extended (.X) comparisons
// compare the high words of 64-bit values whose low words an earlier instruction compared,
// through its zero and carry flags.
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitAluHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitOperands.h"
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"

namespace Corvane::Graphics::Shader::Instructions
{

using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::Operation;
using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;
using Ops = InstEmitOperands;
using Operand = InstEmit::Operand;

namespace
{

// Builds the IR for integer comparisons and for the instructions that consume their result. Each
// instruction method decodes its operand form and hands the operands to a shared emitter:
// EmitIcmp, EmitIset or EmitIsetp. These get a mask from GetIntComparison or, for set and
// set-predicate with the extended bit, from GetIntComparisonExtended, then select with it or
// combine it with a source predicate. A mask is 0 for false and -1 for true, so bitwise operations
// serve as logical ones. The extended path reads the flags, so no other flag write may come
// between the low-word instruction and it.
[[noreturn]] void ThrowUnexpectedCondition(IComp cond)
{
    throw ArgumentException("Unexpected condition " +
                            TranslatorException::Quote(std::to_string(static_cast<int>(cond))) +
                            ".");
}

// The IR comparison of conditions Lt to Ge, unsigned and signed.
Instruction ComparisonOf(IComp cond, bool isSigned)
{
    // Signedness matters only for ordering: 0xFFFFFFFF is below 1 when signed (-1) and above it
    // when unsigned. Equality looks at the bits alone, so Eq and Ne ignore isSigned.
    switch (cond) {
    case IComp::Lt:
        return isSigned ? Instruction::CompareLess : Instruction::CompareLessU32;
    case IComp::Eq:
        return Instruction::CompareEqual;
    case IComp::Le:
        return isSigned ? Instruction::CompareLessOrEqual : Instruction::CompareLessOrEqualU32;
    case IComp::Gt:
        return isSigned ? Instruction::CompareGreater : Instruction::CompareGreaterU32;
    case IComp::Ne:
        return Instruction::CompareNotEqual;
    case IComp::Ge:
        return isSigned ? Instruction::CompareGreaterOrEqual
                        : Instruction::CompareGreaterOrEqualU32;
    // F and T would land here too, as they have no IR comparison; GetIntComparison answers them
    // with constants before it calls this.
    default:
        ThrowUnexpectedCondition(cond);
    }
}

Operand *Comparison(EmitterContext &context, IComp cond, Operand *srcA, Operand *srcB,
                    bool isSigned, bool extended)
{
    return extended ? InstEmit::GetIntComparisonExtended(context, cond, srcA, srcB, isSigned)
                    : InstEmit::GetIntComparison(context, cond, srcA, srcB, isSigned);
}

} // namespace

// Puts the result in a fresh local, so no register changes until the caller copies the mask
// somewhere.
Operand *InstEmit::GetIntComparison(EmitterContext &context, IComp cond, Operand *srcA,
                                    Operand *srcB, bool isSigned)
{
    // F and T do not depend on the operands, so they yield constant masks and add no operation.
    if (cond == IComp::F) {
        return Ops::Constant(0);
    }
    if (cond == IComp::T) {
        return Ops::Constant(-1);
    }
    const Instruction inst = ComparisonOf(cond, isSigned);
    Operand *result = OperandHelper::Local();
    context.Add(Operation::New(inst, result, {srcA, srcB}));
    return result;
}

// Takes srcA and srcB as the high words. A strict high-word result decides alone; only when the
// high words are equal do the low-word flags count. Example for 0x5_00000001 < 0x5_00000002: the
// low subtraction 1 - 2 borrows, so carry is false; less gives 0, equal gives -1, and 0 | (-1 &
// ~0) is -1, true. isSigned affects just the high comparison, because the low words are unsigned
// digits either way.
Operand *InstEmit::GetIntComparisonExtended(EmitterContext &context, IComp cond, Operand *srcA,
                                            Operand *srcB, bool isSigned)
{
    // Both flags are mixed bitwise with comparison masks below, so they too must hold 0 or -1.
    Operand *zero = Ops::Flag(Ops::ZeroFlag);
    // The carry of the low words' subtraction: set when they did not borrow.
    Operand *carry = Ops::Flag(Ops::CarryFlag);
    // Calling one of these lambdas emits its operation at that point. The cases below keep results
    // in locals where two comparisons are needed, which fixes the emission order; C++ leaves the
    // order between function arguments unspecified.
    const auto less = [&] {
        return isSigned ? Insts::ICompareLess(context, srcA, srcB)
                        : Insts::ICompareLessUnsigned(context, srcA, srcB);
    };
    const auto greater = [&] {
        return isSigned ? Insts::ICompareGreater(context, srcA, srcB)
                        : Insts::ICompareGreaterUnsigned(context, srcA, srcB);
    };
    const auto equal = [&] { return Insts::ICompareEqual(context, srcA, srcB); };
    const auto Not = [&](Operand *a) { return Insts::BitwiseNot(context, a); };
    const auto And = [&](Operand *a, Operand *b) { return Insts::BitwiseAnd(context, a, b); };
    const auto Or = [&](Operand *a, Operand *b) { return Insts::BitwiseOr(context, a, b); };

    switch (cond) {
    case IComp::F:
        return Ops::Constant(0);
    case IComp::T:
        return Ops::Constant(-1);
    case IComp::Lt: {
        Operand *lt = less();
        Operand *e = equal();
        return Or(lt, And(e, Not(carry)));
    }
    case IComp::Eq:
        return And(equal(), zero);
    case IComp::Le: {
        Operand *lt = less();
        Operand *e = equal();
        Operand *notCarry = Not(carry);
        // With equal high words, the low words are less or equal when their subtraction gave zero
        // or borrowed.
        return Or(lt, And(e, Or(zero, notCarry)));
    }
    case IComp::Gt: {
        Operand *gt = greater();
        Operand *e = equal();
        Operand *notZero = Not(zero);
        // Carry alone means that the low word of A is greater or equal, so the zero flag has to
        // rule out equality: low words 7 and 7 set both flags, and the result is 0.
        return Or(gt, And(e, And(notZero, carry)));
    }
    case IComp::Ne: {
        Operand *ne = Insts::ICompareNotEqual(context, srcA, srcB);
        return Or(ne, Not(zero));
    }
    case IComp::Ge: {
        Operand *gt = greater();
        Operand *e = equal();
        // No zero test is needed here: equal low words do not borrow, so carry already covers both
        // greater and equal.
        return Or(gt, And(e, carry));
    }
    }
    // Reached only by a value that matches none of the cases above. The call never returns, so no
    // result is needed after it.
    ThrowUnexpectedCondition(cond);
}

// ICMP

void InstEmit::IcmpR(EmitterContext &context)
{
    const auto op = context.GetOp<InstIcmpR>();
    EmitIcmp(context, op.Condition(), Ops::Register(op.SrcA()), Ops::Register(op.SrcB()),
             Ops::Register(op.SrcC()), op.Dest(), op.Signed());
}

void InstEmit::IcmpI(EmitterContext &context)
{
    const auto op = context.GetOp<InstIcmpI>();
    EmitIcmp(context, op.Condition(), Ops::Register(op.SrcA()), Ops::IntegerImmediate(op),
             Ops::Register(op.SrcC()), op.Dest(), op.Signed());
}

void InstEmit::IcmpC(EmitterContext &context)
{
    const auto op = context.GetOp<InstIcmpC>();
    EmitIcmp(context, op.Condition(), Ops::Register(op.SrcA()), Ops::ConstantBuffer(op),
             Ops::Register(op.SrcC()), op.Dest(), op.Signed());
}

void InstEmit::IcmpRc(EmitterContext &context)
{
    const auto op = context.GetOp<InstIcmpRc>();
    // The roles swap in this form: register SrcC supplies B, and the constant buffer supplies the
    // value tested against zero.
    EmitIcmp(context, op.Condition(), Ops::Register(op.SrcA()), Ops::Register(op.SrcC()),
             Ops::ConstantBuffer(op), op.Dest(), op.Signed());
}

void InstEmit::EmitIcmp(EmitterContext &context, IComp cond, Operand *srcA, Operand *srcB,
                        Operand *srcC, int rd, bool isSigned)
{
    // A where C satisfies the condition against zero, else B.
    Operand *cmp = GetIntComparison(context, cond, srcC, Ops::Constant(0), isSigned);
    // With signed Lt, C = -3 gives the mask -1 and rd receives A, while C = 0 gives 0 and rd
    // receives B. With unsigned Lt no C is below zero, so B is selected.
    Insts::Copy(context, Ops::Register(rd), Insts::ConditionalSelect(context, cmp, srcA, srcB));
}

// ISET

void InstEmit::IsetR(EmitterContext &context)
{
    const auto op = context.GetOp<InstIsetR>();
    EmitIset(context, op.Condition(), op.Bop(), Ops::Register(op.SrcA()), Ops::Register(op.SrcB()),
             op.SrcPred(), op.SrcPredInv(), op.Dest(), op.BVal(), op.Signed(), op.X(),
             op.WriteCC());
}

void InstEmit::IsetI(EmitterContext &context)
{
    const auto op = context.GetOp<InstIsetI>();
    EmitIset(context, op.Condition(), op.Bop(), Ops::Register(op.SrcA()), Ops::IntegerImmediate(op),
             op.SrcPred(), op.SrcPredInv(), op.Dest(), op.BVal(), op.Signed(), op.X(),
             op.WriteCC());
}

void InstEmit::IsetC(EmitterContext &context)
{
    const auto op = context.GetOp<InstIsetC>();
    EmitIset(context, op.Condition(), op.Bop(), Ops::Register(op.SrcA()), Ops::ConstantBuffer(op),
             op.SrcPred(), op.SrcPredInv(), op.Dest(), op.BVal(), op.Signed(), op.X(),
             op.WriteCC());
}

// Writes rd as an integer mask or, with boolFloat, as a float. The comparison has to be built
// first, because with extended it reads flags that the end of this method may overwrite.
void InstEmit::EmitIset(EmitterContext &context, IComp cond, BoolOp bop, Operand *srcA,
                        Operand *srcB, int srcPred, bool srcPredInv, int rd, bool boolFloat,
                        bool isSigned, bool extended, bool writeCC)
{
    Operand *cmp = Comparison(context, cond, srcA, srcB, isSigned, extended);
    Operand *pred = InstEmitHelper::GetPredicate(context, srcPred, srcPredInv);
    Operand *res = InstEmitAluHelper::GetPredLogicalOp(context, bop, cmp, pred);
    if (!boolFloat) {
        Insts::Copy(context, Ops::Register(rd), res);
        InstEmitAluHelper::SetZnFlags(context, res, writeCC, extended);
        return;
    }
    // 0x3F800000 is the bit pattern of 1.0f, and integer 0 is that of 0.0f, so rd can be used
    // directly as a float.
    Operand *value =
        Insts::ConditionalSelect(context, res, Ops::Constant(0x3F800000), Ops::Constant(0));
    Insts::Copy(context, Ops::Register(rd), value);
    // The value is 0.0 or 1.0, so the zero flag is set exactly when the result is false, and the
    // sign flag comes out false.
    if (writeCC) {
        Insts::Copy(context, Ops::Flag(Ops::ZeroFlag),
                    Insts::FPCompareEqual(context, value, Ops::Constant(0), Instruction::FP32));
        Insts::Copy(context, Ops::Flag(Ops::SignFlag),
                    Insts::FPCompareLess(context, value, Ops::Constant(0), Instruction::FP32));
    }
}

// ISETP

void InstEmit::IsetpR(EmitterContext &context)
{
    const auto op = context.GetOp<InstIsetpR>();
    EmitIsetp(context, op.Condition(), op.Bop(), Ops::Register(op.SrcA()), Ops::Register(op.SrcB()),
              op.SrcPred(), op.SrcPredInv(), op.DestPred(), op.DestPredInv(), op.Signed(), op.X());
}

void InstEmit::IsetpI(EmitterContext &context)
{
    const auto op = context.GetOp<InstIsetpI>();
    EmitIsetp(context, op.Condition(), op.Bop(), Ops::Register(op.SrcA()),
              Ops::IntegerImmediate(op), op.SrcPred(), op.SrcPredInv(), op.DestPred(),
              op.DestPredInv(), op.Signed(), op.X());
}

void InstEmit::IsetpC(EmitterContext &context)
{
    const auto op = context.GetOp<InstIsetpC>();
    EmitIsetp(context, op.Condition(), op.Bop(), Ops::Register(op.SrcA()), Ops::ConstantBuffer(op),
              op.SrcPred(), op.SrcPredInv(), op.DestPred(), op.DestPredInv(), op.Signed(), op.X());
}

// Writes two predicates from one comparison. The second inverts the comparison alone, not the
// combined result, so the two need not be opposites: if bop is a logical AND and the source
// predicate is false, both become false.
void InstEmit::EmitIsetp(EmitterContext &context, IComp cond, BoolOp bop, Operand *srcA,
                         Operand *srcB, int srcPred, bool srcPredInv, int destPred, int destPredInv,
                         bool isSigned, bool extended)
{
    Operand *cmp = Comparison(context, cond, srcA, srcB, isSigned, extended);
    // A bitwise inversion is a valid logical one only because the mask is 0 or -1; a true value of
    // 1 would become -2, which is still nonzero.
    Operand *notCmp = Insts::BitwiseNot(context, cmp);
    Operand *pred = InstEmitHelper::GetPredicate(context, srcPred, srcPredInv);
    Insts::Copy(context, Ops::Predicate(destPred),
                InstEmitAluHelper::GetPredLogicalOp(context, bop, cmp, pred));
    Insts::Copy(context, Ops::Predicate(destPredInv),
                InstEmitAluHelper::GetPredLogicalOp(context, bop, notCmp, pred));
}

} // namespace Corvane::Graphics::Shader::Instructions
