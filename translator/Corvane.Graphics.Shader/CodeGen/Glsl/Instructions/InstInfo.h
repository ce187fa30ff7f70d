// The GLSL text of one instruction: its operator or function name, its form and, for
// operators, its precedence (smaller binds tighter).
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstType.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

struct InstInfo {
    // Null for an instruction without a text of its own.
    const char *OpName = nullptr;
    InstType Type = InstType::None;
    int32_t Precedence = 0;
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
