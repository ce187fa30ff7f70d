// The float comparisons (DSET, DSETP, FCMP, FSET, FSETP, HSET2, HSETP2) and the float minimum
// and maximum (DMNMX, FMNMX). Every comparison goes through one mapping of the 4-bit comparison
// code, which makes the unordered forms hold also when an operand is a NaN.
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include <iterator>
#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitAluHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitOperands.h"
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"

namespace Corvane::Graphics::Shader::Instructions
{

using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::Operation;
using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;
using Src = InstEmitOperands;

namespace
{

// The bit pattern of the 32-bit float 1.0. EmitFset writes it unchanged as its true value, and
// EmitHset2 uses it as the lane value that is then packed down to a half.
constexpr uint32_t FloatOne = 0x3F800000;
// Codes 9-14 are the ordered comparisons 1-6 with this bit set.
constexpr int UnorderedBit = 8;

// Returns an integer mask and not a C++ bool: all ones when the comparison holds, 0 when it does
// not. The callers depend on this form, since they negate it with BitwiseNot, merge it with
// predicates and write it to registers as it is. fpType has to match the operands, because it
// types both the comparison and the NaN tests.
Operand *GetFPComparison(EmitterContext &context, FComp code, Operand *a, Operand *b,
                         Instruction fpType)
{
    const int value = static_cast<int>(code);
    // The two constant outcomes return before anything is emitted, so the operands are never
    // looked at and a NaN cannot change them.
    if (code == FComp::T) {
        return OperandHelper::Const(-1);
    }
    if (code == FComp::F) {
        return OperandHelper::Const(0);
    }
    // These two codes only ask whether an operand is a NaN, so they have no entry in the table
    // below. Num is the exact negation of Nan: one NaN operand makes either all ones, which gives
    // Nan true and Num 0.
    if (code == FComp::Num || code == FComp::Nan) {
        Operand *aIsNan = Insts::IsNan(context, a, fpType);
        Operand *either = Insts::BitwiseOr(context, aIsNan, Insts::IsNan(context, b, fpType));
        return code == FComp::Num ? Insts::BitwiseNot(context, either) : either;
    }
    // The order is the encoding: the entry at index i serves code i + 1 and its unordered twin i +
    // 9. Reordering the entries changes the meaning of instructions without any compile error.
    static constexpr Instruction Comparisons[] = {
        Instruction::CompareLess,        Instruction::CompareEqual,
        Instruction::CompareLessOrEqual, Instruction::CompareGreater,
        Instruction::CompareNotEqual,    Instruction::CompareGreaterOrEqual,
    };
    // Drops the unordered bit and moves to a zero-based index. Code 9 gives (9 & ~8) - 1 = 0,
    // CompareLess, the same entry as code 1; code 14 gives 5, CompareGreaterOrEqual. The values 0
    // and 8 would give -1, and 7 and 15 would give 6, so any of them that did not return above is
    // rejected by the range check.
    const int index = (value & ~UnorderedBit) - 1;
    if (index < 0 || index >= static_cast<int>(std::size(Comparisons))) {
        throw ArgumentException("Unexpected condition " +
                                TranslatorException::Quote(std::to_string(value)) + ".");
    }
    Operand *result = OperandHelper::Local();
    // The type is merged into the opcode, so one table serves both FP32 and FP64.
    context.Add(Operation::New(Comparisons[index] | fpType, result, {a, b}));
    // A less-than test with a NaN operand is false, so the unordered form has to add the NaN case
    // itself. With a = NaN and b = 1.0, code 1 stays 0, while code 9 becomes 0 | IsNan(a) = true.
    if ((value & UnorderedBit) != 0) {
        result = Insts::BitwiseOr(context, result, Insts::IsNan(context, a, fpType));
        result = Insts::BitwiseOr(context, result, Insts::IsNan(context, b, fpType));
    }
    return result;
}

// For the caller with a single result. The emitters with two results read the predicate once
// themselves and combine it with each.
Operand *CombinedWithPredicate(EmitterContext &context, BoolOp op, Operand *result, int pred,
                               bool invert)
{
    Operand *predicate = InstEmitHelper::GetPredicate(context, pred, invert);
    return InstEmitAluHelper::GetPredLogicalOp(context, op, result, predicate);
}

// The decoded fields that the register, immediate and constant buffer forms of DSET, FSET, DSETP
// and FSETP share, so that one emitter can serve all of them without knowing the record type.
struct SetFields {
    FComp Compare;
    BoolOp Op;
    int Pred;
    bool PredInv;
    bool AbsA, AbsB, NegA, NegB;
};

// A template because each instruction form has its own record type, and only the accessor names
// are common. The initialisation is positional: the order here must follow the member order of
// SetFields, and swapping two of the neighbouring bools would still compile.
template <class Op>
SetFields SetFieldsOf(const Op &op)
{
    return {op.FComp(), op.BoolOp(), op.SrcPred(), op.SrcPredInv(),
            op.AbsA(),  op.AbsB(),   op.NegA(),    op.NegB()};
}

// The destination is one 32-bit register also for DSET.
void EmitFset(EmitterContext &context, Instruction fpType, Operand *a, Operand *b,
              const SetFields &f, int rd, bool boolFloat, bool writeCC)
{
    // The modifiers belong to the operands, so they have to be applied before the comparison reads
    // them.
    a = Src::FPAbsNeg(context, a, f.AbsA, f.NegA, fpType);
    b = Src::FPAbsNeg(context, b, f.AbsB, f.NegB, fpType);
    Operand *result = GetFPComparison(context, f.Compare, a, b, fpType);
    // The predicate is merged while the result is still a mask. Doing it after the conversion to
    // 1.0 would run the logical operation on float bits.
    result = CombinedWithPredicate(context, f.Op, result, f.Pred, f.PredInv);
    if (!boolFloat) {
        Insts::Copy(context, Src::Register(rd), result);
        // The value written is an integer mask here, hence the integer flags; the float form below
        // sets the float ones.
        InstEmitAluHelper::SetZnFlags(context, result, writeCC);
        return;
    }
    Operand *asFloat =
        Insts::ConditionalSelect(context, result, Src::Constant(FloatOne), OperandHelper::Const(0));
    Insts::Copy(context, Src::Register(rd), asFloat);
    // The type is FP32 even when doubles were compared, because the flags describe the 1.0 or 0
    // that was written and not the operands.
    InstEmitAluHelper::SetFPZnFlags(context, asFloat, writeCC, Instruction::FP32);
}

// Pd gets the comparison and Pdn its negation, each combined with the source predicate.
void EmitFsetp(EmitterContext &context, Instruction fpType, Operand *a, Operand *b,
               const SetFields &f, int pd, int pdn)
{
    a = Src::FPAbsNeg(context, a, f.AbsA, f.NegA, fpType);
    b = Src::FPAbsNeg(context, b, f.AbsB, f.NegB, fpType);
    Operand *p0 = GetFPComparison(context, f.Compare, a, b, fpType);
    // The negation is taken before the predicate is merged, so Pdn is not simply the opposite of
    // Pd. With a true comparison, an AND and a false predicate, p0 = true & false and p1 = false &
    // false: both end up false. Negating after the merge would make Pdn true.
    Operand *p1 = Insts::BitwiseNot(context, p0);
    Operand *predicate = InstEmitHelper::GetPredicate(context, f.Pred, f.PredInv);
    p0 = InstEmitAluHelper::GetPredLogicalOp(context, f.Op, p0, predicate);
    p1 = InstEmitAluHelper::GetPredLogicalOp(context, f.Op, p1, predicate);
    // Both results are computed before either is written, so Pd may be the same register as the
    // source predicate without disturbing Pdn. If pd and pdn are equal, the second copy wins.
    Insts::Copy(context, Src::Predicate(pd), p0);
    Insts::Copy(context, Src::Predicate(pdn), p1);
}

// A when C compares with +0.0 as code says, else B.
void EmitFcmp(EmitterContext &context, FComp code, Operand *a, Operand *b, Operand *c, int rd)
{
    // C is the left operand, so a less-than code means C < 0. With C = -2.0 and code 1 the test
    // holds and A is taken. A NaN in C makes the less-than test fail and picks B, while its
    // unordered form, code 9, picks A. A C of -0.0 counts as equal to zero.
    Operand *holds =
        GetFPComparison(context, code, c, OperandHelper::ConstF(0.0f), Instruction::FP32);
    Insts::Copy(context, Src::Register(rd), Insts::ConditionalSelect(context, holds, a, b));
}

// Carries no absolute or negate bits, unlike SetFields: the half operands arrive with their
// modifiers already applied when the HalfPair was built.
struct HalfSetFields {
    FComp Compare;
    BoolOp Op;
    int Pred;
    bool PredInv;
};

// Positional like SetFieldsOf, so the order must match the members of HalfSetFields.
template <class Op>
HalfSetFields HalfSetFieldsOf(const Op &op)
{
    return {op.FComp(), op.BoolOp(), op.SrcPred(), op.SrcPredInv()};
}

// Compares lane 0 with lane 0 and lane 1 with lane 1, using the same code for both. The lanes are
// compared as 32-bit floats, so each result is a full 32-bit mask that the callers must narrow if
// they want 16 bits.
HalfPair HalfComparisons(EmitterContext &context, const HalfSetFields &f, const HalfPair &a,
                         const HalfPair &b)
{
    Operand *r0 = GetFPComparison(context, f.Compare, a[0], b[0], Instruction::FP32);
    return {r0, GetFPComparison(context, f.Compare, a[1], b[1], Instruction::FP32)};
}

// Each half of the destination is its lane's result: all ones or 0, or the half 1.0 or 0.
void EmitHset2(EmitterContext &context, const HalfSetFields &f, const HalfPair &a,
               const HalfPair &b, int rd, bool boolFloat)
{
    HalfPair r = HalfComparisons(context, f, a, b);
    Operand *predicate = InstEmitHelper::GetPredicate(context, f.Pred, f.PredInv);
    // The loop variable is a reference to the pointer, so the assignment replaces the lane in r. A
    // plain pointer copy would lose the combined result.
    for (Operand *&lane : r) {
        lane = InstEmitAluHelper::GetPredLogicalOp(context, f.Op, lane, predicate);
    }
    Operand *result = nullptr;
    if (boolFloat) {
        // The select has to work on 32-bit floats, because the pack below does the conversion to
        // half. Lane 0 goes to the low 16 bits: lanes true and false give 0x00003C00, both true
        // give 0x3C003C00.
        for (Operand *&lane : r) {
            lane = Insts::ConditionalSelect(context, lane, Src::Constant(FloatOne),
                                            OperandHelper::Const(0));
        }
        result = Insts::PackHalf2x16(context, r[0], r[1]);
    } else {
        // A true lane is 32 ones, so lane 0 must be cut to 16 bits or it would also fill the upper
        // half. Lanes true and false give 0x0000FFFF. Lane 1 needs no mask, since the shift pushes
        // its upper bits out: false and true give 0xFFFF0000.
        Operand *low = Insts::BitwiseAnd(context, r[0], OperandHelper::Const(0xFFFF));
        result = Insts::BitwiseOr(context, low,
                                  Insts::ShiftLeft(context, r[1], OperandHelper::Const(16)));
    }
    Insts::Copy(context, Src::Register(rd), result);
}

// Without hAnd, Pd gets lane 0 and Pdn lane 1; with it, Pd both lanes and Pdn the negation.
void EmitHsetp2(EmitterContext &context, const HalfSetFields &f, const HalfPair &a,
                const HalfPair &b, int pd, int pdn, bool hAnd)
{
    HalfPair p = HalfComparisons(context, f, a, b);
    if (hAnd) {
        // The order matters: p[1] is overwritten with the negation of the new p[0], so the AND
        // must read the old p[1] first. Lanes true and false give p[0] = false and p[1] = true.
        p[0] = Insts::BitwiseAnd(context, p[0], p[1]);
        p[1] = Insts::BitwiseNot(context, p[0]);
    }
    // Merged only after the hAnd step, so the negation above covers the comparison alone, as in
    // EmitFsetp. A false predicate under an AND therefore clears both destinations.
    Operand *predicate = InstEmitHelper::GetPredicate(context, f.Pred, f.PredInv);
    for (Operand *&lane : p) {
        lane = InstEmitAluHelper::GetPredLogicalOp(context, f.Op, lane, predicate);
    }
    Insts::Copy(context, Src::Predicate(pd), p[0]);
    Insts::Copy(context, Src::Predicate(pdn), p[1]);
}

// Operand A is a register in every HSET2 and HSETP2 form, so the forms differ only in how they
// build B.
template <class Op>
HalfPair HalfA(EmitterContext &context, const Op &op)
{
    return Src::HalfRegister(context, op.SrcA(), op.ASwizzle(), op.AbsA(), op.NegA());
}

// A true predicate selects the minimum; both are always emitted.
template <class Op>
void EmitMinMax(EmitterContext &context, const Op &op, Instruction fpType, Operand *a, Operand *b)
{
    // The record is passed whole, so any record used here must offer the predicate, modifier,
    // destination and WriteCC accessors under these names.
    Operand *predicate = InstEmitHelper::GetPredicate(context, op.SrcPred(), op.SrcPredInv());
    // Negation must come before the minimum, because it reverses the order of values. With 1.0 and
    // 2.0 both negated, the minimum is -2.0; negating the minimum of the plain values would give
    // -1.0.
    a = Src::FPAbsNeg(context, a, op.AbsA(), op.NegA(), fpType);
    b = Src::FPAbsNeg(context, b, op.AbsB(), op.NegB(), fpType);
    Operand *min = Insts::FPMinimum(context, a, b, fpType);
    Operand *max = Insts::FPMaximum(context, a, b, fpType);
    Operand *result = Insts::ConditionalSelect(context, predicate, min, max);
    // The last argument tells SetDest that the result is a double, unlike EmitFset, whose result
    // is always one 32-bit register.
    InstEmitHelper::SetDest(context, result, op.Dest(), fpType == Instruction::FP64);
    // The result has the type of the operands, so the flags are computed with fpType and not with
    // a fixed FP32.
    InstEmitAluHelper::SetFPZnFlags(context, result, op.WriteCC(), fpType);
}

} // namespace

// DSET and FSET.

void InstEmit::DsetR(EmitterContext &context)
{
    const auto op = context.GetOp<InstDsetR>();
    // The double operands are fetched in separate statements because the fetches take the context,
    // and C++ does not fix the order in which the arguments of one call are evaluated. Separate
    // statements keep the emitted order the same everywhere.
    Operand *a = Src::DoubleRegister(context, op.SrcA());
    Operand *b = Src::DoubleRegister(context, op.SrcB());
    EmitFset(context, Instruction::FP64, a, b, SetFieldsOf(op), op.Dest(), op.BVal(), op.WriteCC());
}

void InstEmit::DsetI(EmitterContext &context)
{
    const auto op = context.GetOp<InstDsetI>();
    Operand *a = Src::DoubleRegister(context, op.SrcA());
    Operand *b = Src::DoubleImmediate(context, op.Imm20());
    EmitFset(context, Instruction::FP64, a, b, SetFieldsOf(op), op.Dest(), op.BVal(), op.WriteCC());
}

void InstEmit::DsetC(EmitterContext &context)
{
    const auto op = context.GetOp<InstDsetC>();
    Operand *a = Src::DoubleRegister(context, op.SrcA());
    Operand *b = Src::DoubleConstantBuffer(context, op.CbufSlot(), op.CbufOffset());
    EmitFset(context, Instruction::FP64, a, b, SetFieldsOf(op), op.Dest(), op.BVal(), op.WriteCC());
}

void InstEmit::FsetR(EmitterContext &context)
{
    const auto op = context.GetOp<InstFsetR>();
    // BVal chooses the form of the result: set, it writes 1.0 or 0; clear, it writes the mask.
    EmitFset(context, Instruction::FP32, Src::Register(op.SrcA()), Src::Register(op.SrcB()),
             SetFieldsOf(op), op.Dest(), op.BVal(), op.WriteCC());
}

void InstEmit::FsetI(EmitterContext &context)
{
    const auto op = context.GetOp<InstFsetI>();
    // The Imm20 field has to be expanded to the type being compared: FloatImmediate here,
    // DoubleImmediate in the double forms.
    EmitFset(context, Instruction::FP32, Src::Register(op.SrcA()), Src::FloatImmediate(op.Imm20()),
             SetFieldsOf(op), op.Dest(), op.BVal(), op.WriteCC());
}

void InstEmit::FsetC(EmitterContext &context)
{
    const auto op = context.GetOp<InstFsetC>();
    EmitFset(context, Instruction::FP32, Src::Register(op.SrcA()),
             Src::ConstantBuffer(op.CbufSlot(), op.CbufOffset()), SetFieldsOf(op), op.Dest(),
             op.BVal(), op.WriteCC());
}

// DSETP and FSETP.

void InstEmit::DsetpR(EmitterContext &context)
{
    const auto op = context.GetOp<InstDsetpR>();
    Operand *a = Src::DoubleRegister(context, op.SrcA());
    Operand *b = Src::DoubleRegister(context, op.SrcB());
    // Despite its name, DestPredInv is the number of the second destination predicate and not an
    // inversion flag. SrcPredInv, read by SetFieldsOf, is such a flag.
    EmitFsetp(context, Instruction::FP64, a, b, SetFieldsOf(op), op.DestPred(), op.DestPredInv());
}

void InstEmit::DsetpI(EmitterContext &context)
{
    const auto op = context.GetOp<InstDsetpI>();
    Operand *a = Src::DoubleRegister(context, op.SrcA());
    Operand *b = Src::DoubleImmediate(context, op.Imm20());
    EmitFsetp(context, Instruction::FP64, a, b, SetFieldsOf(op), op.DestPred(), op.DestPredInv());
}

void InstEmit::DsetpC(EmitterContext &context)
{
    const auto op = context.GetOp<InstDsetpC>();
    Operand *a = Src::DoubleRegister(context, op.SrcA());
    Operand *b = Src::DoubleConstantBuffer(context, op.CbufSlot(), op.CbufOffset());
    EmitFsetp(context, Instruction::FP64, a, b, SetFieldsOf(op), op.DestPred(), op.DestPredInv());
}

void InstEmit::FsetpR(EmitterContext &context)
{
    const auto op = context.GetOp<InstFsetpR>();
    EmitFsetp(context, Instruction::FP32, Src::Register(op.SrcA()), Src::Register(op.SrcB()),
              SetFieldsOf(op), op.DestPred(), op.DestPredInv());
}

void InstEmit::FsetpI(EmitterContext &context)
{
    const auto op = context.GetOp<InstFsetpI>();
    EmitFsetp(context, Instruction::FP32, Src::Register(op.SrcA()), Src::FloatImmediate(op.Imm20()),
              SetFieldsOf(op), op.DestPred(), op.DestPredInv());
}

void InstEmit::FsetpC(EmitterContext &context)
{
    const auto op = context.GetOp<InstFsetpC>();
    EmitFsetp(context, Instruction::FP32, Src::Register(op.SrcA()),
              Src::ConstantBuffer(op.CbufSlot(), op.CbufOffset()), SetFieldsOf(op), op.DestPred(),
              op.DestPredInv());
}

// FCMP.

void InstEmit::FcmpR(EmitterContext &context)
{
    const auto op = context.GetOp<InstFcmpR>();
    // No modifiers are read for FCMP: A and B are only selected, and C is compared as it stands.
    EmitFcmp(context, op.FComp(), Src::Register(op.SrcA()), Src::Register(op.SrcB()),
             Src::Register(op.SrcC()), op.Dest());
}

void InstEmit::FcmpI(EmitterContext &context)
{
    const auto op = context.GetOp<InstFcmpI>();
    EmitFcmp(context, op.FComp(), Src::Register(op.SrcA()), Src::FloatImmediate(op.Imm20()),
             Src::Register(op.SrcC()), op.Dest());
}

void InstEmit::FcmpC(EmitterContext &context)
{
    const auto op = context.GetOp<InstFcmpC>();
    EmitFcmp(context, op.FComp(), Src::Register(op.SrcA()),
             Src::ConstantBuffer(op.CbufSlot(), op.CbufOffset()), Src::Register(op.SrcC()),
             op.Dest());
}

void InstEmit::FcmpRc(EmitterContext &context)
{
    const auto op = context.GetOp<InstFcmpRc>();
    // The roles of the last two operands are swapped against FcmpC: the register SrcC is the value
    // taken when the test fails, and the constant buffer value is the one tested against zero.
    EmitFcmp(context, op.FComp(), Src::Register(op.SrcA()), Src::Register(op.SrcC()),
             Src::ConstantBuffer(op.CbufSlot(), op.CbufOffset()), op.Dest());
}

// HSET2 and HSETP2.

void InstEmit::Hset2R(EmitterContext &context)
{
    const auto op = context.GetOp<InstHset2R>();
    HalfPair a = HalfA(context, op);
    HalfPair b = Src::HalfRegister(context, op.SrcB(), op.BSwizzle(), op.AbsB(), op.NegB());
    // HSET2 passes no WriteCC, and EmitHset2 leaves the condition flags alone.
    EmitHset2(context, HalfSetFieldsOf(op), a, b, op.Dest(), op.Bval());
}

void InstEmit::Hset2I(EmitterContext &context)
{
    const auto op = context.GetOp<InstHset2I>();
    HalfPair a = HalfA(context, op);
    HalfPair b = Src::HalfImmediates(context, op.Word(), op.BimmH1());
    EmitHset2(context, HalfSetFieldsOf(op), a, b, op.Dest(), op.Bval());
}

void InstEmit::Hset2C(EmitterContext &context)
{
    const auto op = context.GetOp<InstHset2C>();
    HalfPair a = HalfA(context, op);
    HalfPair b = Src::HalfConstantBuffer(context, op.CbufSlot(), op.CbufOffset(), false, op.NegB());
    EmitHset2(context, HalfSetFieldsOf(op), a, b, op.Dest(), op.Bval());
}

void InstEmit::Hsetp2R(EmitterContext &context)
{
    const auto op = context.GetOp<InstHsetp2R>();
    HalfPair a = HalfA(context, op);
    HalfPair b = Src::HalfRegister(context, op.SrcB(), op.BSwizzle(), op.AbsB(), op.NegB());
    // HAnd decides whether the two destinations receive the separate lanes or the joined result
    // and its negation.
    EmitHsetp2(context, HalfSetFieldsOf(op), a, b, op.DestPred(), op.DestPredInv(), op.HAnd());
}

void InstEmit::Hsetp2I(EmitterContext &context)
{
    const auto op = context.GetOp<InstHsetp2I>();
    HalfPair a = HalfA(context, op);
    HalfPair b = Src::HalfImmediates(context, op.Word(), op.BimmH1());
    EmitHsetp2(context, HalfSetFieldsOf(op), a, b, op.DestPred(), op.DestPredInv(), op.HAnd());
}

void InstEmit::Hsetp2C(EmitterContext &context)
{
    const auto op = context.GetOp<InstHsetp2C>();
    HalfPair a = HalfA(context, op);
    HalfPair b =
        Src::HalfConstantBuffer(context, op.CbufSlot(), op.CbufOffset(), op.AbsB(), op.NegB());
    EmitHsetp2(context, HalfSetFieldsOf(op), a, b, op.DestPred(), op.DestPredInv(), op.HAnd());
}

// DMNMX and FMNMX.

void InstEmit::DmnmxR(EmitterContext &context)
{
    const auto op = context.GetOp<InstDmnmxR>();
    Operand *a = Src::DoubleRegister(context, op.SrcA());
    // A is fetched in the statement before, so B, fetched inside the call, is certain to come
    // after it.
    EmitMinMax(context, op, Instruction::FP64, a, Src::DoubleRegister(context, op.SrcB()));
}

void InstEmit::DmnmxI(EmitterContext &context)
{
    const auto op = context.GetOp<InstDmnmxI>();
    Operand *a = Src::DoubleRegister(context, op.SrcA());
    EmitMinMax(context, op, Instruction::FP64, a, Src::DoubleImmediate(context, op.Imm20()));
}

void InstEmit::DmnmxC(EmitterContext &context)
{
    const auto op = context.GetOp<InstDmnmxC>();
    Operand *a = Src::DoubleRegister(context, op.SrcA());
    EmitMinMax(context, op, Instruction::FP64, a,
               Src::DoubleConstantBuffer(context, op.CbufSlot(), op.CbufOffset()));
}

void InstEmit::FmnmxR(EmitterContext &context)
{
    const auto op = context.GetOp<InstFmnmxR>();
    // Src::Register takes no context and so has nothing to emit, which lets both operands be built
    // within the call in any order.
    EmitMinMax(context, op, Instruction::FP32, Src::Register(op.SrcA()), Src::Register(op.SrcB()));
}

void InstEmit::FmnmxI(EmitterContext &context)
{
    const auto op = context.GetOp<InstFmnmxI>();
    EmitMinMax(context, op, Instruction::FP32, Src::Register(op.SrcA()),
               Src::FloatImmediate(op.Imm20()));
}

void InstEmit::FmnmxC(EmitterContext &context)
{
    const auto op = context.GetOp<InstFmnmxC>();
    EmitMinMax(context, op, Instruction::FP32, Src::Register(op.SrcA()),
               Src::ConstantBuffer(op.CbufSlot(), op.CbufOffset()));
}

} // namespace Corvane::Graphics::Shader::Instructions
