// The type of an operand of the structured program.
#pragma once

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandType.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

class OperandInfo
{
  public:
    OperandInfo() = delete;

    // A local variable's VarType; for any other operand the type of its operand type.
    static IntermediateRepresentation::AggregateType GetVarType(const AstOperand &operand);
    // S32 for Argument, Constant and Undefined; any other type raises ArgumentException
    // "Invalid operand type "<type>".".
    static IntermediateRepresentation::AggregateType
    GetVarType(IntermediateRepresentation::OperandType type);
};

} // namespace Corvane::Graphics::Shader::StructuredIr
