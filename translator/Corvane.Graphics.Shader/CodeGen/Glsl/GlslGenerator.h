// The GLSL back end: turns the structured program of one shader into GLSL source text: the
// declarations, prototypes of the non-entry functions, their bodies, and the entry function
// "main" last.
#pragma once

#include <string>

#include "Corvane.Graphics.Shader/CodeGen/Glsl/CodeGenContext.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/CodeGenParameters.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstBlock.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredFunction.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgramInfo.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{

class GlslGenerator
{
  public:
    GlslGenerator() = delete;

    static std::string Generate(const StructuredIr::StructuredProgramInfo &info,
                                const CodeGenParameters &parameters);

    // The function under name, or under its own name when name is null.
    static void PrintFunction(CodeGenContext &context,
                              const StructuredIr::StructuredFunction &function,
                              const char *name = nullptr);
    static std::string GetFunctionSignature(CodeGenContext &context,
                                            const StructuredIr::StructuredFunction &function,
                                            const char *name = nullptr);
    // The statements of a function body.
    static void PrintBlock(CodeGenContext &context, StructuredIr::AstBlock *block,
                           bool isMainFunction);

  private:
    static std::string GetConditionExpression(CodeGenContext &context,
                                              StructuredIr::IAstNode *condition);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl
