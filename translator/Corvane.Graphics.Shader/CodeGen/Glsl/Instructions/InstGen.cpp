#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGen.h"

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

std::string InstGen::GetExpression(CodeGenContext &, StructuredIr::IAstNode *)
{
    throw NotImplementedException("GLSL expressions are not written yet.");
}

std::string InstGen::Negate(CodeGenContext &, StructuredIr::AstOperation &)
{
    throw NotImplementedException("GLSL negation is not written yet.");
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
