// The GLSL text of reading a value from another lane of the subgroup.
#pragma once

#include <string>

#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{
class CodeGenContext;
}

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

class InstGenShuffle
{
  public:
    InstGenShuffle() = delete;

    // Source 0 (a float) read from the lane of source 1, which may differ between lanes.
    static std::string Shuffle(CodeGenContext &context, StructuredIr::AstOperation &operation);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
