// The operands of the integer, move, shift, video and warp emitters: registers, flags,
// predicates, immediates and constant-buffer words as IR operands, and the warnings these
// emitters give the accessor's log.
#pragma once

#include <stdint.h>

#include <string>

#include "Corvane.Graphics.Shader/Decoders/Register.h"
#include "Corvane.Graphics.Shader/Instructions/InstOperandValues.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContext.h"

namespace Corvane::Graphics::Shader::Instructions
{

class InstEmitIntOperands
{
  public:
    using Operand = IntermediateRepresentation::Operand;
    using OperandHelper = IntermediateRepresentation::OperandHelper;

    InstEmitIntOperands() = delete;

    static constexpr int ZeroFlag = 0;
    static constexpr int SignFlag = 1;
    static constexpr int CarryFlag = 2;
    static constexpr int OverflowFlag = 3;

    static Operand *Const(int32_t value) { return OperandHelper::Const(value); }
    static Operand *Const(uint32_t value) { return Const(static_cast<int32_t>(value)); }
    // Register 255 reads as the constant 0.
    static Operand *Reg(int index)
    {
        return OperandHelper::Register(index, Decoders::RegisterType::GeneralPurpose);
    }
    // Predicate 7 reads as the constant true.
    static Operand *Pred(int index)
    {
        return OperandHelper::Register(index, Decoders::RegisterType::Predicate);
    }
    static Operand *Flag(int index)
    {
        return OperandHelper::Register(index, Decoders::RegisterType::ConditionFlag);
    }

    template <class Op>
    static Operand *Cbuf(const Op &op)
    {
        return OperandHelper::Cbuf(op.CbufSlot(), op.CbufOffset());
    }
    // The 20-bit immediate sign-extended from its bit 19.
    template <class Op>
    static Operand *Imm20(const Op &op)
    {
        return Const(InstOperandValues::IntegerImm20(op.Imm20()));
    }
    template <class Op>
    static Operand *Imm32(const Op &op)
    {
        return Const(op.Imm32());
    }

    static bool IsConstZero(const Operand *operand)
    {
        return operand->Type() == IntermediateRepresentation::OperandType::Constant &&
               operand->Value() == 0;
    }

    // A warning for the accessor's log; it never stops the translation.
    static void Warn(Translation::EmitterContext &context, const std::string &message);
};

} // namespace Corvane::Graphics::Shader::Instructions
