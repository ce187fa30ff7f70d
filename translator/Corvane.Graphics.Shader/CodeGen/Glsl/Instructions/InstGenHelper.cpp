#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenHelper.h"

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

const InstInfo &InstGenHelper::GetInstructionInfo(IntermediateRepresentation::Instruction)
{
    throw NotImplementedException("The GLSL instruction table is not written yet.");
}

bool InstGenHelper::NeedsParenthesis(StructuredIr::IAstNode *,
                                     IntermediateRepresentation::Instruction, const InstInfo &,
                                     bool)
{
    throw NotImplementedException("The GLSL parenthesis rule is not written yet.");
}

bool InstGenHelper::IsNegativeConst(StructuredIr::IAstNode *)
{
    throw NotImplementedException("The GLSL parenthesis rule is not written yet.");
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
