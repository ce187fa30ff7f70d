// The text of a value of one type as a value of another: float conversions keep the bits,
// booleans become -1 or 0 and back, and S32 and U32 convert into each other by constructor.
#pragma once

#include <string>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/StructuredIr/IAstNode.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{

class CodeGenContext;

class TypeConversion
{
  public:
    TypeConversion() = delete;

    // node as destinationType: a constant is written directly as a literal of that type,
    // anything else is its expression converted.
    static std::string ReinterpretCast(CodeGenContext &context, StructuredIr::IAstNode *node,
                                       IntermediateRepresentation::AggregateType sourceType,
                                       IntermediateRepresentation::AggregateType destinationType);
    // expression, the text of node, converted from sourceType to destinationType; node decides
    // whether the expression needs parentheses inside the conversion. A pair without a
    // conversion raises ArgumentException.
    static std::string ReinterpretCast(const std::string &expression, StructuredIr::IAstNode *node,
                                       IntermediateRepresentation::AggregateType sourceType,
                                       IntermediateRepresentation::AggregateType destinationType);
    // The boolean expression as -1 (true) or 0 (false) of destinationType, S32 or U32.
    static std::string
    ReinterpretBoolToInt(const std::string &expression, StructuredIr::IAstNode *node,
                         IntermediateRepresentation::AggregateType destinationType);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl
