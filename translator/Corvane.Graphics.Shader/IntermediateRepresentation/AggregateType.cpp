/*
 * Unpacks a packed type value: the low byte selects an element size, bits 8 and 9 give the
 * component count, and the byte size is their product.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

static uint32_t ElementSize(AggregateType element)
{
    switch (element) {
    case AggregateType::Bool:
    case AggregateType::FP32:
    case AggregateType::S32:
    case AggregateType::U32:
        return 4;
    case AggregateType::FP64:
        return 8;
    default:
        return 0;
    }
}

uint32_t AggregateTypeExtensions::GetSizeInBytes(AggregateType type)
{
    return ElementSize(type & AggregateType::ElementTypeMask) *
           static_cast<uint32_t>(ComponentCount(type));
}

int AggregateTypeExtensions::ComponentCount(AggregateType type)
{
    // The field holds the count less one: Vector3's 0x200 shifts to 2 and gives 3, Scalar's 0
    // gives 1.
    return static_cast<int>(static_cast<uint32_t>(type & AggregateType::ElementCountMask) >>
                            static_cast<uint32_t>(AggregateType::ElementCountShift)) +
           1;
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
