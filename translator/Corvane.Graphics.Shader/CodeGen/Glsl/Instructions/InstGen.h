// The GLSL expression of a node of the structured program: operands by name, operations by
// the instruction table or their own writers. The text has no statement terminator.
#pragma once

#include <string>

#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstInfo.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"
#include "Corvane.Graphics.Shader/StructuredIr/IAstNode.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{
class CodeGenContext;
}

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

class InstGen
{
  public:
    InstGen() = delete;

    // The expression of node; a node that is neither an operand nor an operation raises
    // ArgumentException.
    static std::string GetExpression(CodeGenContext &context, StructuredIr::IAstNode *node);

    // The negation of source 0 as a unary minus, which keeps the sign of a zero.
    static std::string Negate(CodeGenContext &context, StructuredIr::AstOperation &operation);

  private:
    static std::string GetOperationExpression(CodeGenContext &context,
                                              StructuredIr::AstOperation &operation);
    // The call of info's function on the operation's sources, or on its memory location for a
    // buffer or shared memory atomic.
    static std::string GetCallExpression(CodeGenContext &context,
                                         StructuredIr::AstOperation &operation,
                                         const InstInfo &info);
    // The operator of info over the operation's sources, each parenthesised where needed.
    static std::string GetOperatorExpression(CodeGenContext &context,
                                             StructuredIr::AstOperation &operation,
                                             const InstInfo &info);
    // Float inequality that is false for a NaN, as the IR means it; GLSL's != is true then.
    // Both operands are written twice, which is safe: operations with side effects are never
    // operands.
    static std::string OrderedNotEqual(CodeGenContext &context,
                                       StructuredIr::AstOperation &operation, const InstInfo &info);
    // The writers of the instructions marked Special; raises InvalidOperationException for
    // one without a writer.
    static std::string GetSpecialExpression(CodeGenContext &context,
                                            StructuredIr::AstOperation &operation,
                                            const InstInfo &info);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
