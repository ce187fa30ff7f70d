// The type of a value: an element type, a vector size and an array bit.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/EnumFlags.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

enum class AggregateType : uint32_t {
    Invalid = 0,
    Void = 1,
    Bool = 2,
    FP32 = 3,
    FP64 = 4,
    S32 = 5,
    U32 = 6,
    ElementTypeMask = 0xFF,

    ElementCountShift = 8,
    ElementCountMask = 0x300,
    Scalar = 0,
    Vector2 = 0x100,
    Vector3 = 0x200,
    Vector4 = 0x300,

    Array = 0x400,
};
CORVANE_FLAG_OPERATORS(AggregateType)

class AggregateTypeExtensions
{
  public:
    // The size of one value of type in bytes: 4 per Bool, FP32, S32 or U32 element and 8 per
    // FP64 element, times the vector size; 0 for the other element types. The Array bit does not
    // change it.
    static uint32_t GetSizeInBytes(AggregateType type);
    // The components of one value of type: 2, 3 or 4 for a vector, 1 otherwise.
    static int ComponentCount(AggregateType type);
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
