// How a texture or image operation samples or accesses its resource.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/EnumFlags.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

// Flags in the low bits; an image atomic's operation in bits 16 to 19 (AtomicMask).
enum class TextureFlags : uint32_t {
    None = 0,
    Bindless = 0x1,
    Gather = 0x2,
    Derivatives = 0x4,
    IntCoords = 0x8,
    LodBias = 0x10,
    LodLevel = 0x20,
    Offset = 0x40,
    Offsets = 0x80,
    Coherent = 0x100,

    AtomicMask = 0xF0000,
    Add = 0x00000,
    Minimum = 0x10000,
    Maximum = 0x20000,
    Increment = 0x30000,
    Decrement = 0x40000,
    BitwiseAnd = 0x50000,
    BitwiseOr = 0x60000,
    BitwiseXor = 0x70000,
    Swap = 0x80000,
    CompareAndSwap = 0x90000,
};
CORVANE_FLAG_OPERATORS(TextureFlags)

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
