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
    uint32_t elements = ((static_cast<uint32_t>(type & AggregateType::ElementCountMask)) >>
                         static_cast<uint32_t>(AggregateType::ElementCountShift)) +
                        1;
    return ElementSize(type & AggregateType::ElementTypeMask) * elements;
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
