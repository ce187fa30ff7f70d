// The source operands that the emitters build from the register, predicate, flag, immediate and
// constant-buffer fields of an instruction word, in integer, single and double precision, and the
// warnings the emitters give the accessor's log.
#pragma once

#include <stdint.h>

#include <string>

#include "Corvane.Graphics.Shader/Instructions/InstEmitHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstOperandValues.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Instruction.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContext.h"

namespace Corvane::Graphics::Shader::Instructions
{

class InstEmitOperands
{
  public:
    using Operand = IntermediateRepresentation::Operand;
    using EmitterContext = Translation::EmitterContext;

    InstEmitOperands() = delete;

    // Condition flag indices.
    static constexpr int ZeroFlag = 0;
    static constexpr int SignFlag = 1;
    static constexpr int CarryFlag = 2;
    static constexpr int OverflowFlag = 3;

    // General register index; RZ reads as the constant 0.
    static Operand *Register(int index);
    // Predicate index; PT reads as the constant true.
    static Operand *Predicate(int index);
    // Condition flag index.
    static Operand *Flag(int index);
    // The constant of a 32-bit pattern.
    static Operand *Constant(uint32_t bits);
    static Operand *Constant(int32_t value) { return Constant(static_cast<uint32_t>(value)); }
    // Whether operand is the constant 0.
    static bool IsConstantZero(const Operand *operand);
    // The float immediate: Imm20 as the top 20 bits of a single-precision pattern.
    static Operand *FloatImmediate(uint32_t imm20);
    // The integer immediate: Imm20 sign-extended from its bit 19.
    static Operand *IntegerImmediate(uint32_t imm20);
    // The word at word offset of constant buffer slot.
    static Operand *ConstantBuffer(int slot, int offset);

    // The same operands from the fields of a decoded instruction.
    template <class Op>
    static Operand *ConstantBuffer(const Op &op)
    {
        return ConstantBuffer(op.CbufSlot(), op.CbufOffset());
    }
    template <class Op>
    static Operand *IntegerImmediate(const Op &op)
    {
        return IntegerImmediate(op.Imm20());
    }
    template <class Op>
    static Operand *Immediate32(const Op &op)
    {
        return Constant(op.Imm32());
    }

    // The double in registers index (low word) and index | 1 (high word).
    static Operand *DoubleRegister(EmitterContext &context, int index);
    // The double immediate: Imm20 at the top of the high word, the low word 0.
    static Operand *DoubleImmediate(EmitterContext &context, uint32_t imm20);
    // The double in the words at offset (low) and offset + 1 (high) of slot.
    static Operand *DoubleConstantBuffer(EmitterContext &context, int slot, int offset);

    // Register index read as a half pair with swizzle, each lane made absolute and then
    // negated as asked.
    static HalfPair HalfRegister(EmitterContext &context, int index, HalfSwizzle swizzle,
                                 bool absolute, bool negate);
    // A constant-buffer word as a pair: both lanes get the word as one single-precision value.
    static HalfPair HalfConstantBuffer(EmitterContext &context, int slot, int offset, bool absolute,
                                       bool negate);
    // The pair of two 10-bit immediates of word: bits 20-29 (lane 0) and high10 (lane 1).
    static HalfPair HalfImmediates(EmitterContext &context, uint64_t word, uint32_t high10);

    // value made absolute and then negated as asked, in the precision of fpType.
    static Operand *FPAbsNeg(EmitterContext &context, Operand *value, bool absolute, bool negate,
                             IntermediateRepresentation::Instruction fpType);

    // A warning for the accessor's log; it never stops the translation.
    static void Warn(EmitterContext &context, const std::string &message);
};

} // namespace Corvane::Graphics::Shader::Instructions
