// The GLSL text of the fragment-shader interlock: the ARB interlock, else Intel ordering, else
// nothing.
#pragma once

#include <string>

#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{
class CodeGenContext;
}

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

class InstGenFSI
{
  public:
    InstGenFSI() = delete;

    // Empty when the host has neither.
    static std::string FSIBegin(CodeGenContext &context, StructuredIr::AstOperation &operation);
    // Empty unless the host has the ARB interlock.
    static std::string FSIEnd(CodeGenContext &context, StructuredIr::AstOperation &operation);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
