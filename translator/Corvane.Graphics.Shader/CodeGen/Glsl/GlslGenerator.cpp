#include "Corvane.Graphics.Shader/CodeGen/Glsl/GlslGenerator.h"

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{

std::string GlslGenerator::Generate(const StructuredIr::StructuredProgramInfo &,
                                    const CodeGenParameters &)
{
    throw NotImplementedException("Glsl");
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl
