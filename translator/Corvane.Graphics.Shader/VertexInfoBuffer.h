// The layout of "vb_info", the vertex information that programs translated to run as compute
// shaders read; the host fills it.
#pragma once

#include "Corvane.Graphics.Shader/StructuredIr/StructureType.h"

namespace Corvane::Graphics::Shader
{

class VertexInfoBuffer
{
  public:
    static constexpr int RequiredSize = 1056;

    // The members, by field index.
    static constexpr int VertexCountsField = 0;
    static constexpr int GeometryCountsField = 1;
    static constexpr int VertexStridesField = 2;
    static constexpr int VertexOffsetsField = 3;

    static constexpr int VertexCountsOffset = 0;
    static constexpr int GeometryCountsOffset = 16;
    static constexpr int VertexStridesOffset = 32;
    static constexpr int VertexOffsetsOffset = 544;

    // A new description of the four members: "vertex_counts", "geometry_counts",
    // "vertex_strides" (32), "vertex_offsets" (32).
    static StructuredIr::StructureType GetStructureType();
};

} // namespace Corvane::Graphics::Shader
