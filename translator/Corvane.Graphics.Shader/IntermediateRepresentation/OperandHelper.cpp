/*
 * Makes operands by packing what describes them into the one 32-bit value that Operand::New takes.
 * Cbuf and Register check ranges first, since a field that is too wide would run into its
 * neighbour.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"

#include <bit>
#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

using Decoders::RegisterType;

Operand *OperandHelper::Argument(int index)
{
    return Operand::New(OperandType::Argument, index);
}

Operand *OperandHelper::Const(int32_t value)
{
    return Operand::New(OperandType::Constant, value);
}

Operand *OperandHelper::ConstF(float value)
{
    // The bits are kept, not the number: 1.0f becomes 0x3F800000, not 1.
    return Const(std::bit_cast<int32_t>(value));
}

Operand *OperandHelper::Cbuf(int slot, int offset)
{
    if (slot < 0 || slot > 31)
        throw ArgumentOutOfRangeException("The constant buffer slot " +
                                          TranslatorException::Quote(std::to_string(slot)) +
                                          " is outside 0 to 31.");
    if (offset < 0 || offset > Operand::CbufOffsetMask)
        throw ArgumentOutOfRangeException("The constant buffer word offset " +
                                          TranslatorException::Quote(std::to_string(offset)) +
                                          " does not fit in 27 bits.");
    // Slot 2 with offset 5 gives 0x10000005. The shift is done unsigned because slots from 16 up
    // reach the sign bit.
    return Operand::New(
        OperandType::ConstantBuffer,
        static_cast<int32_t>(static_cast<uint32_t>(slot) << Operand::CbufSlotShift) | offset);
}

Operand *OperandHelper::Label()
{
    // Labels and locals hold 0 and are told apart by address, so each call gives a distinct one.
    return Operand::New(OperandType::Label, 0);
}

Operand *OperandHelper::Local()
{
    return Operand::New(OperandType::LocalVariable, 0);
}

Operand *OperandHelper::Register(Decoders::Register reg)
{
    return Register(reg.Index, reg.Type);
}

Operand *OperandHelper::Register(int index, RegisterType type)
{
    // These two cases return a Constant, so a caller cannot count on getting an operand of type
    // Register.
    if (type == RegisterType::GeneralPurpose && index == Decoders::Register::ZeroIndex)
        return Const(0);
    if (type == RegisterType::Predicate && index == Decoders::Register::PredicateTrueIndex)
        return Const(-1);
    // A negative index would overwrite the type bits when the two are combined below.
    if (index < 0 || index > Operand::RegisterIndexMask)
        throw ArgumentOutOfRangeException("The register index " +
                                          TranslatorException::Quote(std::to_string(index)) +
                                          " does not fit in 24 bits.");
    return Operand::New(
        OperandType::Register,
        static_cast<int32_t>(static_cast<uint32_t>(type) << Operand::RegisterTypeShift) | index);
}

Operand *OperandHelper::Undefined()
{
    return Operand::New(OperandType::Undefined, 0);
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
