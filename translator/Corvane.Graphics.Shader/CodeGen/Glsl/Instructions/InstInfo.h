// One row of the GLSL instruction table: the operator or function name, the expression form
// and the operator precedence.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstType.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

struct InstInfo {
    // Null for an instruction whose writer composes its own text. A ternary operator holds
    // its two characters in order ("?:").
    const char *OpName = nullptr;
    InstType Type = InstType::None;
    // Smaller binds tighter; 0 for calls.
    int32_t Precedence = 0;
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
