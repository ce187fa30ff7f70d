// What the translation hands the GLSL generator besides the structured program: the same
// records as for the SPIR-V generator.
#pragma once

#include "Corvane.Graphics.Shader/CodeGen/Spirv/CodeGenParameters.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{

using CodeGenParameters = Spirv::CodeGenParameters;

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl
