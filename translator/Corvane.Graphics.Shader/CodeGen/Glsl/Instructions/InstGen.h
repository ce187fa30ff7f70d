// The GLSL expression of a node of the syntax tree: an operand's text or an operation's
// expression, without a statement terminator.
#pragma once

#include <string>

#include "Corvane.Graphics.Shader/CodeGen/Glsl/CodeGenContext.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"
#include "Corvane.Graphics.Shader/StructuredIr/IAstNode.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

class InstGen
{
  public:
    InstGen() = delete;

    // An empty text means the operation has nothing to write (interlock without host support).
    // A node that is neither an operation nor an operand raises ArgumentException.
    static std::string GetExpression(CodeGenContext &context, StructuredIr::IAstNode *node);
    static std::string Negate(CodeGenContext &context, StructuredIr::AstOperation &operation);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
