/*
 * Turns instruction fields into the operands that the emitters read and write. The 32-bit builders
 * only create operand objects through OperandHelper, while the double builders also take a
 * context, because they emit a pack instruction that joins two 32-bit operands, low word first.
 * Half pairs are unpacked and modified through InstEmitHelper. No state is kept between calls.
 */
#include "Corvane.Graphics.Shader/Instructions/InstEmitOperands.h"

#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"

namespace Corvane::Graphics::Shader::Instructions
{

using Decoders::RegisterType;
using IntermediateRepresentation::OperandHelper;
using Insts = Translation::EmitterContextInsts;
using Operand = InstEmitOperands::Operand;
using EmitterContext = InstEmitOperands::EmitterContext;

Operand *InstEmitOperands::Register(int index)
{
    return OperandHelper::Register(index, RegisterType::GeneralPurpose);
}

Operand *InstEmitOperands::Predicate(int index)
{
    return OperandHelper::Register(index, RegisterType::Predicate);
}

Operand *InstEmitOperands::Flag(int index)
{
    return OperandHelper::Register(index, RegisterType::ConditionFlag);
}

Operand *InstEmitOperands::Constant(uint32_t bits)
{
    // Constants are stored as signed words; the cast keeps the bit pattern, so 0x80000000 survives
    // unchanged.
    return OperandHelper::Const(static_cast<int32_t>(bits));
}

bool InstEmitOperands::IsConstantZero(const Operand *operand)
{
    // Compares bits, so the float -0.0 (0x80000000) does not count as zero, nor does a register
    // that happens to hold 0.
    return operand->Type() == IntermediateRepresentation::OperandType::Constant &&
           operand->Value() == 0;
}

Operand *InstEmitOperands::FloatImmediate(uint32_t imm20)
{
    return Constant(InstOperandValues::FloatImm20(imm20));
}

Operand *InstEmitOperands::IntegerImmediate(uint32_t imm20)
{
    // Bit 19 fills the upper bits: 0x80000 becomes 0xFFF80000, while 0x7FFFF stays 0x0007FFFF.
    return OperandHelper::Const(InstOperandValues::IntegerImm20(imm20));
}

Operand *InstEmitOperands::ConstantBuffer(int slot, int offset)
{
    return OperandHelper::Cbuf(slot, offset);
}

Operand *InstEmitOperands::DoubleRegister(EmitterContext &context, int index)
{
    // index should be even: 4 pairs registers 4 and 5, whereas 5 | 1 is 5 again and would use one
    // register for both halves.
    return Insts::PackDouble2x32(context, Register(index), Register(index | 1));
}

Operand *InstEmitOperands::DoubleImmediate(EmitterContext &context, uint32_t imm20)
{
    // Example: imm20 = 0x3FF00 gives the high word 0x3FF00000, which is the double 1.0.
    return Insts::PackDouble2x32(context, OperandHelper::Const(0), FloatImmediate(imm20));
}

Operand *InstEmitOperands::DoubleConstantBuffer(EmitterContext &context, int slot, int offset)
{
    // The offset counts words, so the high half is at + 1 and not + 4.
    return Insts::PackDouble2x32(context, ConstantBuffer(slot, offset),
                                 ConstantBuffer(slot, offset + 1));
}

HalfPair InstEmitOperands::HalfRegister(EmitterContext &context, int index, HalfSwizzle swizzle,
                                        bool absolute, bool negate)
{
    HalfPair pair = InstEmitHelper::GetHalfUnpacked(context, Register(index), swizzle);
    // The modifiers follow the unpacking so that they act on each lane separately.
    return InstEmitHelper::FPAbsNeg(context, pair, absolute, negate);
}

HalfPair InstEmitOperands::HalfConstantBuffer(EmitterContext &context, int slot, int offset,
                                              bool absolute, bool negate)
{
    HalfPair pair =
        InstEmitHelper::GetHalfUnpacked(context, ConstantBuffer(slot, offset), HalfSwizzle::F32);
    return InstEmitHelper::FPAbsNeg(context, pair, absolute, negate);
}

HalfPair InstEmitOperands::HalfImmediates(EmitterContext &context, uint64_t word, uint32_t high10)
{
    // The shift binds tighter than the mask, so this takes bits 20 to 29.
    return InstEmitHelper::GetHalfSrc(context, static_cast<uint32_t>(word >> 20 & 0x3FF), high10);
}

Operand *InstEmitOperands::FPAbsNeg(EmitterContext &context, Operand *value, bool absolute,
                                    bool negate, IntermediateRepresentation::Instruction fpType)
{
    // The order matters: negating first would let the absolute value discard the sign.
    if (absolute) {
        value = Insts::FPAbsolute(context, value, fpType);
    }
    if (negate) {
        value = Insts::FPNegate(context, value, fpType);
    }
    return value;
}

void InstEmitOperands::Warn(EmitterContext &context, const std::string &message)
{
    context.GetTranslatorContext().GpuAccessor().Log(message);
}

} // namespace Corvane::Graphics::Shader::Instructions
