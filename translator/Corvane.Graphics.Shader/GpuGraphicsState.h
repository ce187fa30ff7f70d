// The guest pipeline state that changes the code of a shader.
#pragma once

#include <stdint.h>

#include <array>

#include "Corvane.Graphics.Shader/AttributeType.h"
#include "Corvane.Graphics.Shader/InputTopology.h"
#include "Corvane.Graphics.Shader/TessPatchType.h"
#include "Corvane.Graphics.Shader/TessSpacing.h"

namespace Corvane::Graphics::Shader
{

// A plain record held by value; the GPU accessor fills it from the job and the shader
// definitions keep a copy.
struct GpuGraphicsState {
    GpuGraphicsState(bool forceEarlyFragmentTests, InputTopology topology, bool tessClockwise,
                     Shader::TessPatchType tessPatchType, Shader::TessSpacing tessSpacing,
                     bool alphaToCoverageEnable, bool alphaToCoverageDitherEnable,
                     bool viewportTransformDisable, bool vertexEpilogueFlag, bool unusedFlag,
                     float unusedValue, int32_t alphaTestCompare, float alphaTestReference,
                     const std::array<AttributeType, 32> &attributeTypes, bool unusedAttributeFlag,
                     const std::array<AttributeType, 8> &fragmentOutputTypes, bool dualSourceBlend,
                     bool flipFragCoordY, bool fragCoordOriginUpperLeft, bool halvePrimitiveId);

    // Fragment shaders declare early fragment tests.
    bool ForceEarlyFragmentTests;
    // The input primitive topology of a geometry shader.
    InputTopology Topology;
    bool TessClockwise;
    Shader::TessPatchType TessPatchType;
    Shader::TessSpacing TessSpacing;
    bool AlphaToCoverageEnable;
    // Alpha-to-coverage is emulated by dithered discards.
    bool AlphaToCoverageDitherEnable;
    // Vertex positions arrive in window units and are mapped to -1..1 in the epilogue.
    bool ViewportTransformDisable;
    // Tested by the vertex epilogue, without effect.
    bool VertexEpilogueFlag;
    // Read by nothing in this translator.
    bool UnusedFlag;
    // Read by nothing in this translator.
    float UnusedValue;
    // 1 never, 2 less, 3 equal, 4 less or equal, 5 greater, 6 not equal, 7 greater or equal,
    // 8 always (no alpha test).
    int32_t AlphaTestCompare;
    float AlphaTestReference;
    std::array<AttributeType, 32> AttributeTypes;
    // Read by nothing in this translator.
    bool UnusedAttributeFlag;
    std::array<AttributeType, 8> FragmentOutputTypes;
    // Colour outputs 0 and 1 share one location with indexes 0 and 1.
    bool DualSourceBlend;
    // The fragment coordinate's y becomes the viewport height minus y.
    bool FlipFragCoordY;
    bool FragCoordOriginUpperLeft;
    // The primitive id a fragment shader reads is shifted right by one.
    bool HalvePrimitiveId;
};

} // namespace Corvane::Graphics::Shader
