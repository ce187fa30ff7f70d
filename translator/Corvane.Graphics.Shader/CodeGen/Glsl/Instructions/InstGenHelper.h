// The GLSL instruction table, the parenthesis rule of operator expressions, and the reading of
// an operation's sources as a given type.
#pragma once

#include <string>

#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstInfo.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Instruction.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"
#include "Corvane.Graphics.Shader/StructuredIr/IAstNode.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{
class CodeGenContext;
}

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

class InstGenHelper
{
  public:
    InstGenHelper() = delete;

    // The table row of inst's operation code (the float width bits do not select rows); an
    // empty row for a code without one.
    static const InstInfo &GetInstructionInfo(IntermediateRepresentation::Instruction inst);

    // node, an operand of the operator parentInst (whose row is parentInfo), must be written in
    // parentheses: its operator binds more loosely than the parent's, or as tightly on the
    // right, except where regrouping gives the same bits (an integer or logical commutative
    // operator nested in itself), or it is a negative constant after a unary operator.
    static bool NeedsParenthesis(StructuredIr::IAstNode *node,
                                 IntermediateRepresentation::Instruction parentInst,
                                 const InstInfo &parentInfo, bool isLeftOperand);

    // inst carries a float width: regrouping its operands changes the rounding, and its
    // comparisons are false for a NaN.
    static bool IsFloatOperation(IntermediateRepresentation::Instruction inst);

    // node is a constant operand whose value, read as a signed integer, is negative.
    static bool IsNegativeConst(StructuredIr::IAstNode *node);

    // Source index of operation, converted from its own type to type (a constant is printed
    // directly in type).
    static std::string GetSourceExpr(CodeGenContext &context,
                                     const StructuredIr::AstOperation &operation, int index,
                                     IntermediateRepresentation::AggregateType type);
    // "." and the component letter x, y, z or w of index, which must be below count (2 to 4);
    // another index raises ArgumentOutOfRangeException naming what.
    static std::string GetComponentSuffix(int index, int count, const char *what);

    // Source index as the type the instruction table gives it.
    static std::string GetSourceExpr(CodeGenContext &context,
                                     const StructuredIr::AstOperation &operation, int index);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
