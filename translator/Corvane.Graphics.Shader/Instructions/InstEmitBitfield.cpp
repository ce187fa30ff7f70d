// The bitfield instructions BFE, BFI, FLO and POPC, and the condition-code tests CSET and
// CSETP. The control word of BFE and BFI holds the bit position in bits 0-7 and the field size
// in bits 8-15.
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include "Corvane.Graphics.Shader/Instructions/InstEmitAluHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitOperands.h"
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"

namespace Corvane::Graphics::Shader::Instructions
{

using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;
using Src = InstEmitOperands;

namespace
{

// The bit pattern of the single-precision 1.0 (sign 0, biased exponent 127, mantissa 0). It is
// kept as raw bits because Cset selects it as a plain 32-bit register word.
constexpr uint32_t FloatOne = 0x3F800000;
// Condition codes 24-29 are not modelled and hold always.
constexpr int32_t ConditionDefault = -1;

// Both fields are IR operands, not numbers: the control word may come from a register or a
// constant buffer, so its value may be known only when the shader runs.
struct BitfieldControl {
    Operand *Position;
    Operand *Size;
};

// Splits the control word that EmitBfe and EmitBfi share; bits 16-31 are ignored. A control of
// 0x0804 gives position 4 and size 8.
BitfieldControl ControlOf(EmitterContext &context, Operand *control)
{
    // The position starts at bit 0, so a mask is enough; the size below needs an extract that also
    // shifts it down.
    Operand *position = Insts::BitwiseAnd(context, control, OperandHelper::Const(0xFF));
    return {position, Insts::BitfieldExtractU32(context, control, OperandHelper::Const(8),
                                                OperandHelper::Const(8))};
}

// Reversing first makes position 0 address the former bit 31.
void EmitBfe(EmitterContext &context, Operand *value, Operand *control, int rd, bool reverse,
             bool isSigned)
{
    // Only the value is reversed, never the control word, and it must happen before the extract.
    // With value 0x80000000, position 0 and size 1 the result is 1; without the reversal it would
    // be 0.
    if (reverse) {
        value = Insts::BitfieldReverse(context, value);
    }
    const BitfieldControl field = ControlOf(context, control);
    // The two extracts differ in the bits above the field: a 4-bit field holding 0xF reads as -1
    // when signed and as 15 when unsigned.
    Operand *result = isSigned
                          ? Insts::BitfieldExtractS32(context, value, field.Position, field.Size)
                          : Insts::BitfieldExtractU32(context, value, field.Position, field.Size);
    Insts::Copy(context, Src::Register(rd), result);
}

// The low size bits of insert replace the bits of base from position on.
void EmitBfi(EmitterContext &context, Operand *insert, Operand *control, Operand *base, int rd)
{
    const BitfieldControl field = ControlOf(context, control);
    // BitfieldInsert takes the base first, while EmitBfi takes the insert value first; all are
    // operand pointers, so a swap would still compile. Base 0xFFFFFFFF, insert 5, position 8 and
    // size 4 give 0xFFFFF5FF.
    Insts::Copy(context, Src::Register(rd),
                Insts::BitfieldInsert(context, base, insert, field.Position, field.Size));
}

// With shiftAmount, the distance of the highest set bit from bit 31.
void EmitFlo(EmitterContext &context, Operand *value, int rd, bool invert, bool shiftAmount,
             bool isSigned)
{
    // Inverting first turns the search for the highest set bit into one for the highest clear bit:
    // 0xFFFFFFFE becomes 1, whose highest set bit is bit 0.
    if (invert) {
        value = Insts::BitwiseNot(context, value);
    }
    Operand *result = nullptr;
    if (shiftAmount) {
        // Reversal moves bit n to bit 31 - n, so the lowest set bit of the reversed value is the
        // wanted distance. For 0x00010000, bit 16 moves to bit 15 and the result is 15. The signed
        // flag plays no part on this path.
        result = Insts::FindLSB(context, Insts::BitfieldReverse(context, value));
    } else {
        // Here the result is the bit index itself, counted from bit 0: the unsigned search gives
        // 16 for 0x00010000.
        result = isSigned ? Insts::FindMSBS32(context, value) : Insts::FindMSBU32(context, value);
    }
    Insts::Copy(context, Src::Register(rd), result);
}

// With invert the clear bits are counted: 0x000000FF gives 8, or 24 when inverted.
void EmitPopc(EmitterContext &context, Operand *value, int rd, bool invert)
{
    if (invert) {
        value = Insts::BitwiseNot(context, value);
    }
    Insts::Copy(context, Src::Register(rd), Insts::BitCount(context, value));
}

} // namespace

void InstEmit::BfeR(EmitterContext &context)
{
    const auto op = context.GetOp<InstBfeR>();
    EmitBfe(context, Src::Register(op.SrcA()), Src::Register(op.SrcB()), op.Dest(), op.Brev(),
            op.Signed());
}

void InstEmit::BfeI(EmitterContext &context)
{
    const auto op = context.GetOp<InstBfeI>();
    // The control needs only bits 0-15, so the 20-bit immediate has room for both of its fields.
    EmitBfe(context, Src::Register(op.SrcA()), Src::IntegerImmediate(op.Imm20()), op.Dest(),
            op.Brev(), op.Signed());
}

void InstEmit::BfeC(EmitterContext &context)
{
    const auto op = context.GetOp<InstBfeC>();
    EmitBfe(context, Src::Register(op.SrcA()), Src::ConstantBuffer(op.CbufSlot(), op.CbufOffset()),
            op.Dest(), op.Brev(), op.Signed());
}

void InstEmit::BfiR(EmitterContext &context)
{
    const auto op = context.GetOp<InstBfiR>();
    // SrcA supplies the bits to insert, SrcB the control word and SrcC the base, whose bits
    // outside the field survive.
    EmitBfi(context, Src::Register(op.SrcA()), Src::Register(op.SrcB()), Src::Register(op.SrcC()),
            op.Dest());
}

void InstEmit::BfiI(EmitterContext &context)
{
    const auto op = context.GetOp<InstBfiI>();
    EmitBfi(context, Src::Register(op.SrcA()), Src::IntegerImmediate(op.Imm20()),
            Src::Register(op.SrcC()), op.Dest());
}

void InstEmit::BfiC(EmitterContext &context)
{
    const auto op = context.GetOp<InstBfiC>();
    EmitBfi(context, Src::Register(op.SrcA()), Src::ConstantBuffer(op.CbufSlot(), op.CbufOffset()),
            Src::Register(op.SrcC()), op.Dest());
}

void InstEmit::BfiRc(EmitterContext &context)
{
    const auto op = context.GetOp<InstBfiRc>();
    // The roles move in this form: the register SrcC holds the control word and the constant
    // buffer holds the base.
    EmitBfi(context, Src::Register(op.SrcA()), Src::Register(op.SrcC()),
            Src::ConstantBuffer(op.CbufSlot(), op.CbufOffset()), op.Dest());
}

void InstEmit::FloR(EmitterContext &context)
{
    const auto op = context.GetOp<InstFloR>();
    // The single operand sits in the B slot. NegB means a bitwise complement here, not an
    // arithmetic negation, so it is passed as invert.
    EmitFlo(context, Src::Register(op.SrcB()), op.Dest(), op.NegB(), op.Sh(), op.Signed());
}

void InstEmit::FloI(EmitterContext &context)
{
    const auto op = context.GetOp<InstFloI>();
    EmitFlo(context, Src::IntegerImmediate(op.Imm20()), op.Dest(), op.NegB(), op.Sh(), op.Signed());
}

void InstEmit::FloC(EmitterContext &context)
{
    const auto op = context.GetOp<InstFloC>();
    EmitFlo(context, Src::ConstantBuffer(op.CbufSlot(), op.CbufOffset()), op.Dest(), op.NegB(),
            op.Sh(), op.Signed());
}

void InstEmit::PopcR(EmitterContext &context)
{
    const auto op = context.GetOp<InstPopcR>();
    EmitPopc(context, Src::Register(op.SrcB()), op.Dest(), op.NegB());
}

void InstEmit::PopcI(EmitterContext &context)
{
    const auto op = context.GetOp<InstPopcI>();
    EmitPopc(context, Src::IntegerImmediate(op.Imm20()), op.Dest(), op.NegB());
}

void InstEmit::PopcC(EmitterContext &context)
{
    const auto op = context.GetOp<InstPopcC>();
    EmitPopc(context, Src::ConstantBuffer(op.CbufSlot(), op.CbufOffset()), op.Dest(), op.NegB());
}

// The boolean mask of the test, or with BVal the float 1.0 or 0; no condition codes written.
void InstEmit::Cset(EmitterContext &context)
{
    const auto op = context.GetOp<InstCset>();
    // The test is an all-ones or zero mask, not 1 or 0. A code that GetCondition does not handle
    // yields -1, which leaves the outcome to the source predicate when the two are combined by
    // AND.
    Operand *test = GetCondition(context, op.ConditionCode(), ConditionDefault);
    Operand *predicate = InstEmitHelper::GetPredicate(context, op.SrcPred(), op.SrcPredInv());
    Operand *result = InstEmitAluHelper::GetPredLogicalOp(context, op.BoolOp(), test, predicate);
    // The select must follow the predicate logic, since that works on masks and would not give a
    // valid boolean from 0x3F800000.
    if (op.BVal()) {
        result = Insts::ConditionalSelect(context, result, Src::Constant(FloatOne),
                                          OperandHelper::Const(0));
    }
    Insts::Copy(context, Src::Register(op.Dest()), result);
}

// Pd gets the test and Pdn its negation, each combined with the source predicate.
void InstEmit::Csetp(EmitterContext &context)
{
    const auto op = context.GetOp<InstCsetp>();
    Operand *test = GetCondition(context, op.ConditionCode(), ConditionDefault);
    // A bitwise NOT serves as the logical one because true is -1 and false is 0.
    Operand *negated = Insts::BitwiseNot(context, test);
    Operand *predicate = InstEmitHelper::GetPredicate(context, op.SrcPred(), op.SrcPredInv());
    // Both results are computed before either copy, so a destination that is also the source
    // predicate cannot alter the second one. They are not always opposites: combined by AND with a
    // false predicate, both are false.
    Operand *p0 = InstEmitAluHelper::GetPredLogicalOp(context, op.BoolOp(), test, predicate);
    Operand *p1 = InstEmitAluHelper::GetPredLogicalOp(context, op.BoolOp(), negated, predicate);
    Insts::Copy(context, Src::Predicate(op.DestPred()), p0);
    Insts::Copy(context, Src::Predicate(op.DestPredInv()), p1);
}

} // namespace Corvane::Graphics::Shader::Instructions
