// A literal number operand: one word for the 32-bit kinds, two for the 64-bit ones. Records
// come from a module's literal pool and are filled by one of the Set conversions.
#pragma once

#include "Vantor/IOperand.h"

namespace Vantor
{

enum class IntegerType : int32_t {
    UInt32 = 0,
    Int32 = 1,
    UInt64 = 2,
    Int64 = 3,
    Float32 = 4,
    Float64 = 5,
};

class LiteralInteger final : public IOperand
{
  public:
    LiteralInteger() = default;

    // Int32, sign-extended.
    void Set(int32_t value);
    // UInt32, zero-extended.
    void Set(uint32_t value);
    // Int32 1 or 0.
    void Set(bool value);
    // Float32: the float's bits, zero-extended.
    void Set(float value);
    // Float64: the double's bits, two words.
    void Set(double value);

    IntegerType GetIntegerType() const { return integerType_; }
    // The value's bits as Set widened them.
    uint64_t GetData() const { return data_; }

    OperandType GetOperandType() const override { return OperandType::Number; }
    uint16_t GetWordCount() const override { return wordCount_; }
    // One word, the low half of the data, or two words, low half first.
    void WriteOperand(WordWriter &writer) const override;
    // Equal integer types and data; the word count follows from the type.
    bool Equals(const IOperand &other) const override;
    uint32_t GetHashCode() const override;

  private:
    void Assign(uint64_t data, IntegerType integerType, uint16_t wordCount);

    uint64_t data_ = 0;
    IntegerType integerType_ = IntegerType::UInt32;
    uint16_t wordCount_ = 1;
};

} // namespace Vantor
