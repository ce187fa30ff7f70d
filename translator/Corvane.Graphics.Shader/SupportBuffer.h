// The layout of "support_buffer", constant buffer 0 of every program, which the host fills.
#pragma once

#include "Corvane.Graphics.Shader/StructuredIr/StructureType.h"

namespace Corvane::Graphics::Shader
{

// Every member takes a 16-byte slot and array elements are 16 bytes apart, as the SPIR-V
// generator lays out the structure below.
class SupportBuffer
{
  public:
    static constexpr int FieldSize = 16;
    static constexpr int RequiredSize = 1408;

    static constexpr int AlphaTestOffset = 0;
    static constexpr int IsBgraOffset = 16;
    static constexpr int ViewportInverseOffset = 144;
    static constexpr int ViewportSizeOffset = 160;
    static constexpr int FragScaleCountOffset = 176;
    static constexpr int RenderScaleOffset = 192;
    static constexpr int TfeOffsetOffset = 1360;
    static constexpr int TfeVertexCountOffset = 1376;
    // Element 1 of "render_scale", the scale of the first texture.
    static constexpr int GraphicsRenderScaleOffset = 208;

    // The constant buffer the host binds it to, and the numbers of the members the translated
    // code reads (their places in GetStructureType).
    static constexpr int Binding = 0;
    static constexpr int ViewportInverseField = 2;
    static constexpr int ViewportSizeField = 3;
    static constexpr int FragScaleCountField = 4;
    static constexpr int RenderScaleField = 5;
    static constexpr int PointSizeField = 8;

    // A new description of the nine members: "alpha_test", "is_bgra" (8), "viewport_inverse",
    // "viewport_size", "frag_scale_count", "render_scale" (73), "tfe_offset",
    // "tfe_vertex_count", "point_size".
    static StructuredIr::StructureType GetStructureType();
};

} // namespace Corvane::Graphics::Shader
