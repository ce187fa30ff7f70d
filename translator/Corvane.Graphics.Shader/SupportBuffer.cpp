/*
 * Describes the support buffer's members by name, type and element count.
 */
#include "Corvane.Graphics.Shader/SupportBuffer.h"

namespace Corvane::Graphics::Shader
{

using IntermediateRepresentation::AggregateType;

StructuredIr::StructureType SupportBuffer::GetStructureType()
{
    // The order is a contract: the Field numbers in the header index this list and the offsets
    // follow from it. For example, render_scale begins at 192 and its 73 elements of 16 bytes end
    // at 1360, where tfe_offset starts.
    return {{
        {"alpha_test", AggregateType::U32, 1},
        {"is_bgra", AggregateType::Array | AggregateType::U32, 8},
        {"viewport_inverse", AggregateType::Vector4 | AggregateType::FP32, 1},
        {"viewport_size", AggregateType::Vector4 | AggregateType::FP32, 1},
        {"frag_scale_count", AggregateType::S32, 1},
        {"render_scale", AggregateType::Array | AggregateType::FP32, 73},
        {"tfe_offset", AggregateType::Vector4 | AggregateType::S32, 1},
        {"tfe_vertex_count", AggregateType::S32, 1},
        {"point_size", AggregateType::FP32, 1},
    }};
}

} // namespace Corvane::Graphics::Shader
