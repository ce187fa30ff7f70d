#include "Corvane.Graphics.Shader/CodeGen/Glsl/Declarations.h"

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{

std::string Declarations::GetVarTypeName(const CodeGenContext &,
                                         IntermediateRepresentation::AggregateType, bool)
{
    throw NotImplementedException("GetVarTypeName");
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl
