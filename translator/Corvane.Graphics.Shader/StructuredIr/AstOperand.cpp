/*
 * Builds operands in the current arena, from an IR operand or from a type and value. Each New call
 * makes a separate node.
 */
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

using IntermediateRepresentation::IrArena;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandType;

// Only the type and value are carried over; VarType stays S32 and the link sets start empty, until
// others fill them in.
AstOperand::AstOperand(const Operand &operand) : Type(operand.Type()), Value(operand.Value()) {}

AstOperand::AstOperand(OperandType type, int32_t value) : Type(type), Value(value) {}

AstOperand *AstOperand::New()
{
    return IrArena::Current().Make<AstOperand>();
}

AstOperand *AstOperand::New(const Operand &operand)
{
    return IrArena::Current().Make<AstOperand>(operand);
}

AstOperand *AstOperand::New(OperandType type, int32_t value)
{
    return IrArena::Current().Make<AstOperand>(type, value);
}

} // namespace Corvane::Graphics::Shader::StructuredIr
