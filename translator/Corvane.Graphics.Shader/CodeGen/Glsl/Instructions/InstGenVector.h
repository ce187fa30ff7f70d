// The GLSL text of one component of a vector.
#pragma once

#include <string>

#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{
class CodeGenContext;
}

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

class InstGenVector
{
  public:
    InstGenVector() = delete;

    // Component source 1 of vector source 0: a swizzle for a constant 0 to 3 (another constant
    // raises ArgumentException), an index otherwise.
    static std::string VectorExtract(CodeGenContext &context,
                                     StructuredIr::AstOperation &operation);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
