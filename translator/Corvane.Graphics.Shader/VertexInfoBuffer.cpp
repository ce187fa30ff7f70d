/*
 * Builds the field list of the vertex information buffer, in the order of the header's field
 * indexes.
 */
#include "Corvane.Graphics.Shader/VertexInfoBuffer.h"

namespace Corvane::Graphics::Shader
{

using IntermediateRepresentation::AggregateType;

StructuredIr::StructureType VertexInfoBuffer::GetStructureType()
{
    // At 16 bytes a vector, the fields start at 0, 16, 32 and 32 + 32 * 16 = 544, and end at 1056.
    return {{
        {"vertex_counts", AggregateType::Vector4 | AggregateType::U32, 1},
        {"geometry_counts", AggregateType::Vector4 | AggregateType::U32, 1},
        {"vertex_strides", AggregateType::Array | AggregateType::Vector4 | AggregateType::U32, 32},
        {"vertex_offsets", AggregateType::Array | AggregateType::Vector4 | AggregateType::U32, 32},
    }};
}

} // namespace Corvane::Graphics::Shader
