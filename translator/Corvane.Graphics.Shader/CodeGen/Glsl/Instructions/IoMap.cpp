#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/IoMap.h"

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

std::pair<std::string, IntermediateRepresentation::AggregateType>
IoMap::GetGlslVariable(const Translation::ShaderDefinitions &,
                       const Translation::HostCapabilities &,
                       IntermediateRepresentation::IoVariable, int, int, bool, bool)
{
    throw NotImplementedException("The GLSL input and output names are not written yet.");
}

bool IoMap::IsPerVertexBuiltIn(ShaderStage, IntermediateRepresentation::IoVariable, bool)
{
    throw NotImplementedException("The GLSL input and output names are not written yet.");
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
