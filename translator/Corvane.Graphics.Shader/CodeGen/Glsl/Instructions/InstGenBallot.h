// The GLSL text of a subgroup ballot.
#pragma once

#include <string>

#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{
class CodeGenContext;
}

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

class InstGenBallot
{
  public:
    InstGenBallot() = delete;

    // One 32-bit word (the operation's Index, 0 to 3) of the ballot of source 0.
    static std::string Ballot(CodeGenContext &context, StructuredIr::AstOperation &operation);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
