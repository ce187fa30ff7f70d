// The destinations or sources of an operation: an array of operands that holds its first few in
// place.
#pragma once

#include <stddef.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/InlineVector.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

class Operand;

// Almost every operation has at most InlineCount destinations or sources; those live inside
// the operation, so making one allocates nothing beyond the operation itself. Longer lists (a
// call's arguments, a texture operation's coordinates) move to memory of their own.
template <size_t InlineCount>
using OperandList = InlineVector<Operand *, InlineCount>;

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
