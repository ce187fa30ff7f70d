// The component type of a vertex attribute or a fragment output.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/EnumFlags.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"

namespace Corvane::Graphics::Shader
{

// The base type in the low 6 bits; bits 6 and 7 mark packed formats.
enum class AttributeType : uint8_t {
    Float = 0,
    Sint = 1,
    Uint = 2,
    Sscaled = 3,
    Uscaled = 4,
    Packed = 0x40,
    PackedRgb10A2Signed = 0x80,
    AnyPacked = 0xC0,
};
CORVANE_FLAG_OPERATORS(AttributeType)

class AttributeTypeExtensions
{
  public:
    // The element type of type's base type: Float FP32, Sint S32, Uint U32. Any other base type
    // raises ArgumentException.
    static IntermediateRepresentation::AggregateType Aggregate(AttributeType type);
    // As Aggregate, and also the scaled base types: FP32 when supportsScaledFormats, else S32 for
    // Sscaled and U32 for Uscaled.
    static IntermediateRepresentation::AggregateType AsAggregate(AttributeType type,
                                                                 bool supportsScaledFormats);
};

} // namespace Corvane::Graphics::Shader
