// The helper functions that a generated GLSL text must append, as bits.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/EnumFlags.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

// FSI: the fragment shader interlock begin and end helpers. AtomicMinS32 and AtomicMaxS32: the
// signed minimum and maximum on the uint words of storage buffers and shared memory, which GLSL
// has only on int members.
enum class HelperFunctionsMask : int32_t {
    None = 0,
    MultiplyHighS32 = 0x4,
    MultiplyHighU32 = 0x8,
    SwizzleAdd = 0x400,
    FSI = 0x800,
    AtomicMinS32 = 0x1000,
    AtomicMaxS32 = 0x2000,
};
CORVANE_FLAG_OPERATORS(HelperFunctionsMask)

} // namespace Corvane::Graphics::Shader::StructuredIr
