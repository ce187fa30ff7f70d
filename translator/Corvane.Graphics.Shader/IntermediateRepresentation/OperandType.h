// What an operand of the intermediate representation stands for.
#pragma once

#include <stdint.h>

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

enum class OperandType : uint32_t {
    Argument = 0,
    Constant = 1,
    ConstantBuffer = 2,
    Label = 3,
    LocalVariable = 4,
    Register = 5,
    Undefined = 6,
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
