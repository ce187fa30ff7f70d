// The GLSL text of a call of one of the program's functions.
#pragma once

#include <string>

#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{
class CodeGenContext;
}

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

class InstGenCall
{
  public:
    InstGenCall() = delete;

    // Source 0 is the callee's function index, the others its arguments in order; a callee
    // that is no operand raises InvalidOperationException.
    static std::string Call(CodeGenContext &context, StructuredIr::AstOperation &operation);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
