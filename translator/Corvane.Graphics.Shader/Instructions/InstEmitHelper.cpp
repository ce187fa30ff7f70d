/*
 * Moves values between packed 32-bit words and the pairs of single-precision operands that half
 * arithmetic works on. A source enters through GetHalfSrc if it is an immediate and otherwise
 * through GetHalfUnpacked, may then pass through FPAbsNeg, and a result pair leaves through
 * GetHalfPacked, whose word SetDest can copy to the destination register. Immediates are converted
 * on the host; the other steps go through the context, so they must be called in the order in
 * which the shader is to run them.
 */
#include "Corvane.Graphics.Shader/Instructions/InstEmitHelper.h"

#include <bit>
#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"

namespace Corvane::Graphics::Shader::Instructions
{

using Decoders::RegisterType;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::OperandHelper;
using Insts = Translation::EmitterContextInsts;
using Operand = InstEmitHelper::Operand;
using EmitterContext = InstEmitHelper::EmitterContext;

namespace
{

// A half-precision bit pattern as the single-precision constant of the same value; every half
// has an exact single-precision form.
Operand *HalfConstant(uint32_t bits)
{
    // bit_cast needs two types of equal size, hence the narrowing to 16 bits, which drops anything
    // above bit 15. The pattern 0x3C00 gives 1.0f.
    const auto half = std::bit_cast<_Float16>(static_cast<uint16_t>(bits));
    return OperandHelper::ConstF(static_cast<float>(half));
}

Operand *GeneralRegister(int index)
{
    return OperandHelper::Register(index, RegisterType::GeneralPurpose);
}

[[noreturn]] void ThrowInvalidSwizzle(int32_t value)
{
    throw ArgumentException("Invalid swizzle " + TranslatorException::Quote(std::to_string(value)) +
                            ".");
}

} // namespace

// For example, 0x0F0 becomes 0x3C00, which is 1.0, and 0x2F0 becomes 0xBC00, which is -1.0.
HalfPair InstEmitHelper::GetHalfSrc(EmitterContext &, uint32_t low10, uint32_t high10)
{
    // Each immediate is the top 10 bits of its half; the low 6 mantissa bits are 0.
    return {HalfConstant(low10 << 6), HalfConstant(high10 << 6)};
}

HalfPair InstEmitHelper::GetHalfSrc(EmitterContext &, uint32_t imm32)
{
    return {HalfConstant(imm32 & 0xFFFF), HalfConstant(imm32 >> 16)};
}

HalfPair &InstEmitHelper::FPAbsNeg(EmitterContext &context, HalfPair &pair, bool absolute,
                                   bool negate)
{
    // The loop variable refers to the pointer in the array, so the assignments replace the
    // caller's elements.
    for (Operand *&element : pair) {
        if (absolute) {
            element = Insts::FPAbsolute(context, element, Instruction::FP32);
        }
        // Negation comes last so that both flags together give -|x|; taken first, its sign would
        // be removed by the absolute.
        if (negate) {
            element = Insts::FPNegate(context, element, Instruction::FP32);
        }
    }
    return pair;
}

HalfPair InstEmitHelper::GetHalfUnpacked(EmitterContext &context, Operand *source,
                                         HalfSwizzle swizzle)
{
    switch (swizzle) {
    case HalfSwizzle::F16: {
        Operand *low = Insts::UnpackHalf2x16(context, source, 0);
        return {low, Insts::UnpackHalf2x16(context, source, 1)};
    }
    case HalfSwizzle::F32:
        return {source, source};
    case HalfSwizzle::H0H0:
    case HalfSwizzle::H1H1: {
        const int half = swizzle == HalfSwizzle::H0H0 ? 0 : 1;
        Operand *first = Insts::UnpackHalf2x16(context, source, half);
        return {first, Insts::UnpackHalf2x16(context, source, half)};
    }
    }
    ThrowInvalidSwizzle(static_cast<int32_t>(swizzle));
}

Operand *InstEmitHelper::GetHalfPacked(EmitterContext &context, OFmt format, const HalfPair &pair,
                                       int rd)
{
    switch (format) {
    case OFmt::F16:
        return Insts::PackHalf2x16(context, pair[0], pair[1]);
    case OFmt::F32:
        return pair[0];
    // The half to keep is read from rd itself, so this must be emitted before rd is overwritten.
    // MrgH0 takes element 0 of the pair and MrgH1 element 1.
    case OFmt::MrgH0: {
        Operand *high = Insts::UnpackHalf2x16(context, GeneralRegister(rd), 1);
        return Insts::PackHalf2x16(context, pair[0], high);
    }
    case OFmt::MrgH1: {
        Operand *low = Insts::UnpackHalf2x16(context, GeneralRegister(rd), 0);
        return Insts::PackHalf2x16(context, low, pair[1]);
    }
    }
    ThrowInvalidSwizzle(static_cast<int32_t>(format));
}

Operand *InstEmitHelper::GetPredicate(EmitterContext &context, int index, bool invert)
{
    Operand *predicate = OperandHelper::Register(index, RegisterType::Predicate);
    return invert ? Insts::BitwiseNot(context, predicate) : predicate;
}

// A double expects an even rd: 4 writes registers 4 and 5. For an odd rd, rd | 1 is rd again and
// the second copy would replace the first.
void InstEmitHelper::SetDest(EmitterContext &context, Operand *value, int rd, bool isFP64)
{
    if (!isFP64) {
        Insts::Copy(context, GeneralRegister(rd), value);
        return;
    }
    Insts::Copy(context, GeneralRegister(rd), Insts::UnpackDouble2x32(context, value, 0));
    Insts::Copy(context, GeneralRegister(rd | 1), Insts::UnpackDouble2x32(context, value, 1));
}

Operand *InstEmitHelper::ZeroExtendTo32(EmitterContext &context, Operand *value, int size)
{
    // Size 8 shifts by 24 and gives 0xFF. The & 31 keeps the count in the range C++ defines; sizes
    // 32 and 0 both shift by 0 and keep the whole word.
    const uint32_t mask = 0xFFFFFFFFu >> ((32 - size) & 31);
    return Insts::BitwiseAnd(context, value, OperandHelper::Const(static_cast<int32_t>(mask)));
}

} // namespace Corvane::Graphics::Shader::Instructions
