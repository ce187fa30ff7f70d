/*
 * Keeps the use and definition sets of local variables current and builds small nodes. The nodes
 * call it when their operands change, and the filter on local variables sits in one place, so
 * callers may pass whatever node they hold, or null.
 */
#include "Corvane.Graphics.Shader/StructuredIr/AstHelper.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::OperandType;

// The operand whose links are kept: a local variable, else null.
static AstOperand *LocalVariable(IAstNode *node)
{
    // A null node, such as the condition of a block that has none, ends up as null here and the
    // caller does nothing.
    AstOperand *operand = node != nullptr ? node->AsOperand() : nullptr;
    return operand != nullptr && operand->Type == OperandType::LocalVariable ? operand : nullptr;
}

void AstHelper::AddUse(IAstNode *node, IAstNode *user)
{
    if (AstOperand *operand = LocalVariable(node))
        operand->Uses.Add(user);
}

void AstHelper::AddDef(IAstNode *node, IAstNode *definer)
{
    if (AstOperand *operand = LocalVariable(node))
        operand->Defs.Add(definer);
}

void AstHelper::RemoveUse(IAstNode *node, IAstNode *user)
{
    if (AstOperand *operand = LocalVariable(node))
        operand->Uses.Remove(user);
}

AstOperation *AstHelper::InverseCond(IAstNode *condition)
{
    // The condition itself is left unchanged and becomes the operand of the new node.
    return AstOperation::New(Instruction::LogicalNot, {condition});
}

AstOperand *AstHelper::Const(int32_t value)
{
    return AstOperand::New(OperandType::Constant, value);
}

AstAssignment *AstHelper::Assign(IAstNode *destination, IAstNode *source)
{
    return AstAssignment::New(destination, source);
}

} // namespace Corvane::Graphics::Shader::StructuredIr
