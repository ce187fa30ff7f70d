// An operand of the syntax tree: a constant, a variable, an argument or an IO value.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandType.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstNode.h"
#include "Corvane.Graphics.Shader/StructuredIr/OrderedSet.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

// Constants are operands of Type Constant; false is 0 and true is -1. Defs and Uses are kept
// for local variables only, and only by AstHelper's AddDef, AddUse and RemoveUse, which the
// nodes call whenever they start or stop reading or writing an operand.
class AstOperand : public AstNode
{
  public:
    // Type Argument, Value 0, VarType S32: the start of constants and temporaries.
    AstOperand() = default;
    // Type and Value of operand.
    explicit AstOperand(const IntermediateRepresentation::Operand &operand);
    AstOperand(IntermediateRepresentation::OperandType type, int32_t value);

    static AstOperand *New();
    static AstOperand *New(const IntermediateRepresentation::Operand &operand);
    static AstOperand *New(IntermediateRepresentation::OperandType type, int32_t value);

    AstOperand *AsOperand() override { return this; }

    // The nodes that write and read this operand.
    OrderedSet<IAstNode *> Defs;
    OrderedSet<IAstNode *> Uses;

    IntermediateRepresentation::OperandType Type =
        IntermediateRepresentation::OperandType::Argument;
    IntermediateRepresentation::AggregateType VarType =
        IntermediateRepresentation::AggregateType::S32;
    int32_t Value = 0;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
