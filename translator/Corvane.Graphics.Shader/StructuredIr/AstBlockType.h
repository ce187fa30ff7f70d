// The kinds of block of the structured program.
#pragma once

#include <stdint.h>

namespace Corvane::Graphics::Shader::StructuredIr
{

// Only Main, If, Else and DoWhile blocks are made; ElseIf and While complete the code set.
enum class AstBlockType : int32_t {
    DoWhile = 0,
    If = 1,
    Else = 2,
    ElseIf = 3,
    Main = 4,
    While = 5,
};

} // namespace Corvane::Graphics::Shader::StructuredIr
