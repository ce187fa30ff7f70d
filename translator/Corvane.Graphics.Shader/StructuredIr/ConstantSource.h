// The sources of a syntax-tree operation that must be constants, such as the binding, field,
// memory id or IO variable that name the place a load or store reaches.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

class ConstantSource
{
  public:
    ConstantSource() = delete;

    // The constant operand at source index of operation, or null when that source is
    // something else.
    static const AstOperand *Find(const AstOperation &operation, int index);
    // The value of the constant at source index of operation; InvalidOperationException,
    // naming the source, the instruction and the storage kind, when that source is not one.
    static int32_t Value(const AstOperation &operation, int index);
};

} // namespace Corvane::Graphics::Shader::StructuredIr
