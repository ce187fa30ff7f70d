/*
 * Widens numbers of five C++ types to 64 bits with a kind and a word count, from which writing,
 * equality and hashing work.
 */
#include "Vantor/LiteralInteger.h"

#include "Vantor/DeterministicHashCode.h"
#include "Vantor/WordWriter.h"

#include <bit>

namespace Vantor
{

void LiteralInteger::Set(int32_t value)
{
    // -1 is kept as 0xFFFFFFFFFFFFFFFF; WriteOperand still emits the one word 0xFFFFFFFF.
    Assign(static_cast<uint64_t>(static_cast<int64_t>(value)), IntegerType::Int32, 1);
}

void LiteralInteger::Set(uint32_t value)
{
    Assign(value, IntegerType::UInt32, 1);
}

void LiteralInteger::Set(bool value)
{
    Set(static_cast<int32_t>(value ? 1 : 0));
}

void LiteralInteger::Set(float value)
{
    Assign(std::bit_cast<uint32_t>(value), IntegerType::Float32, 1);
}

void LiteralInteger::Set(double value)
{
    // 1.0 is 0x3FF0000000000000 and is written as 0, then 0x3FF00000.
    Assign(std::bit_cast<uint64_t>(value), IntegerType::Float64, 2);
}

void LiteralInteger::WriteOperand(WordWriter &writer) const
{
    writer.WriteWord(static_cast<uint32_t>(data_));
    if (wordCount_ == 2)
        writer.WriteWord(static_cast<uint32_t>(data_ >> 32));
}

bool LiteralInteger::Equals(const IOperand &other) const
{
    if (other.GetOperandType() != OperandType::Number)
        return false;
    const auto &literal = static_cast<const LiteralInteger &>(other);
    return integerType_ == literal.integerType_ && data_ == literal.data_;
}

uint32_t LiteralInteger::GetHashCode() const
{
    // The leading 1 marks a number, as 2 marks a string. The integer type is left out, so Int32 1
    // and UInt32 1 share a hash and Equals tells them apart.
    return DeterministicHashCode::Combine({1, DeterministicHashCode::Fold(data_)});
}

void LiteralInteger::Assign(uint64_t data, IntegerType integerType, uint16_t wordCount)
{
    data_ = data;
    integerType_ = integerType;
    wordCount_ = wordCount;
}

} // namespace Vantor
