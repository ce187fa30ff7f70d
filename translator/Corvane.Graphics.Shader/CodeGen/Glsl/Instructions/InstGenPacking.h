// The GLSL text of packing two words into a double or two halves into a word, and back.
#pragma once

#include <string>

#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{
class CodeGenContext;
}

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

class InstGenPacking
{
  public:
    InstGenPacking() = delete;

    static std::string PackDouble2x32(CodeGenContext &context,
                                      StructuredIr::AstOperation &operation);
    static std::string PackHalf2x16(CodeGenContext &context, StructuredIr::AstOperation &operation);
    // The operation's Index (0 or 1) selects the word or half; another raises
    // ArgumentException.
    static std::string UnpackDouble2x32(CodeGenContext &context,
                                        StructuredIr::AstOperation &operation);
    static std::string UnpackHalf2x16(CodeGenContext &context,
                                      StructuredIr::AstOperation &operation);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
