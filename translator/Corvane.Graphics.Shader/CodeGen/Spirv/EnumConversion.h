// The SPIR-V values of the translator's own enumerations.
#pragma once

#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Vantor/Spirv.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

class EnumConversion
{
  public:
    EnumConversion() = delete;

    // The execution model of stage; a value that is no stage raises ArgumentException.
    static Vantor::ExecutionModel Convert(ShaderStage stage);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
