// The bookkeeping of who reads and writes a variable, and small factories of tree nodes.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/StructuredIr/AstAssignment.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

class AstHelper
{
  public:
    AstHelper() = delete;

    // user reads (definer writes) node. Only local-variable operands keep these links; for
    // every other node the calls do nothing.
    static void AddUse(IAstNode *node, IAstNode *user);
    static void AddDef(IAstNode *node, IAstNode *definer);
    static void RemoveUse(IAstNode *node, IAstNode *user);

    // A new LogicalNot of condition.
    static AstOperation *InverseCond(IAstNode *condition);

    // The neighbour of node in its block, null at either end or when detached.
    static IAstNode *Next(IAstNode *node) { return node->Next(); }
    static IAstNode *Previous(IAstNode *node) { return node->Previous(); }

    // A new constant operand holding value; ConstBool(false) is 0, ConstBool(true) is -1.
    static AstOperand *Const(int32_t value);
    static AstOperand *ConstBool(bool value) { return Const(value ? -1 : 0); }
    // A new assignment of source to destination.
    static AstAssignment *Assign(IAstNode *destination, IAstNode *source);
};

} // namespace Corvane::Graphics::Shader::StructuredIr
