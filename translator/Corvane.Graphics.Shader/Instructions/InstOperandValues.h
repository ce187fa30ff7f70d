// The values of the intermediate representation's constant and constant-buffer operands that
// the immediate and constant-buffer fields of an instruction word stand for.
#pragma once

#include <cstdint>

namespace Corvane::Graphics::Shader::Instructions
{

class InstOperandValues
{
  public:
    // Imm20 of the integer forms: sign-extended from its bit 19 (word bit 56).
    static constexpr int32_t IntegerImm20(uint32_t imm20)
    {
        return static_cast<int32_t>(imm20 << 12) >> 12;
    }

    // Imm20 of the single-precision forms: the sign, exponent and top 11 mantissa bits.
    static constexpr uint32_t FloatImm20(uint32_t imm20) { return imm20 << 12; }

    // A constant-buffer operand: slot in bits 27-31, word offset in bits 0-26.
    static constexpr uint32_t ConstantBuffer(int slot, int offset)
    {
        return static_cast<uint32_t>(slot) << 27 | static_cast<uint32_t>(offset);
    }
};

} // namespace Corvane::Graphics::Shader::Instructions
