/*
 * Maps the type of a vertex attribute to the aggregate type that shader code uses for it. Both
 * conversions look only at the base type under the mask; AsAggregate settles the scaled types
 * itself and leaves the others to Aggregate, which throws for what it does not know.
 */
#include "Corvane.Graphics.Shader/AttributeType.h"

#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader
{

using IntermediateRepresentation::AggregateType;

// Keeps the low six bits, so flags in the top two do not affect which case is chosen.
static const uint8_t BaseTypeMask = 0x3F;

// The member name of type, or its decimal value when it is no single member.
static std::string Name(AttributeType type)
{
    switch (type) {
    case AttributeType::Float:
        return "Float";
    case AttributeType::Sint:
        return "Sint";
    case AttributeType::Uint:
        return "Uint";
    case AttributeType::Sscaled:
        return "Sscaled";
    case AttributeType::Uscaled:
        return "Uscaled";
    case AttributeType::Packed:
        return "Packed";
    case AttributeType::PackedRgb10A2Signed:
        return "PackedRgb10A2Signed";
    case AttributeType::AnyPacked:
        return "AnyPacked";
    }
    return std::to_string(static_cast<unsigned>(type));
}

// Builds the exception for the caller to throw, from the unmasked type, so the message shows any
// flags as well.
static ArgumentException InvalidType(AttributeType type)
{
    return ArgumentException("Invalid attribute type " + TranslatorException::Quote(Name(type)) +
                             ".");
}

AggregateType AttributeTypeExtensions::Aggregate(AttributeType type)
{
    switch (static_cast<AttributeType>(static_cast<uint8_t>(type) & BaseTypeMask)) {
    case AttributeType::Float:
        return AggregateType::FP32;
    case AttributeType::Sint:
        return AggregateType::S32;
    case AttributeType::Uint:
        return AggregateType::U32;
    default:
        throw InvalidType(type);
    }
}

// Scaled types become floats when the formats are supported, otherwise integers of the same
// signedness: Sscaled gives FP32 or S32. Passed straight to Aggregate, they would throw.
AggregateType AttributeTypeExtensions::AsAggregate(AttributeType type, bool supportsScaledFormats)
{
    switch (static_cast<AttributeType>(static_cast<uint8_t>(type) & BaseTypeMask)) {
    case AttributeType::Sscaled:
        return supportsScaledFormats ? AggregateType::FP32 : AggregateType::S32;
    case AttributeType::Uscaled:
        return supportsScaledFormats ? AggregateType::FP32 : AggregateType::U32;
    default:
        return Aggregate(type);
    }
}

} // namespace Corvane::Graphics::Shader
