// The factories of operands. Each call makes a new operand in the current IrArena.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/Decoders/Register.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

class OperandHelper
{
  public:
    OperandHelper() = delete;

    static Operand *Argument(int index);
    // A constant holding value.
    static Operand *Const(int32_t value);
    // A constant holding the bits of value.
    static Operand *ConstF(float value);
    // The word at word offset of constant buffer slot. A slot outside 0 to 31 or an offset
    // outside 27 bits does not fit the operand and raises ArgumentOutOfRangeException.
    static Operand *Cbuf(int slot, int offset);
    static Operand *Label();
    // A new local variable, with no assigning node and no readers.
    static Operand *Local();
    // The zero register RZ reads as the constant 0 and the always-true predicate PT as the
    // constant -1 (true); any other register gives a Register operand. An index that does not
    // fit in 24 bits raises ArgumentOutOfRangeException.
    static Operand *Register(Decoders::Register reg);
    static Operand *Register(int index, Decoders::RegisterType type);
    static Operand *Undefined();
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
