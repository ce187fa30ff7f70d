/*
 * Builds the record of guest pipeline state by copying every constructor argument unchanged into
 * the member it is named after.
 */
#include "Corvane.Graphics.Shader/GpuGraphicsState.h"

namespace Corvane::Graphics::Shader
{

// Nothing is validated here, and neighbouring parameters often share a type, so two swapped bools
// at a call site still compile. Both arrays come in by reference but are copied, so the caller's
// arrays need not outlive the call. The Shader:: prefix is needed because, inside the class scope,
// the bare names TessPatchType and TessSpacing find the data members instead of the types.
GpuGraphicsState::GpuGraphicsState(
    bool forceEarlyFragmentTests, InputTopology topology, bool tessClockwise,
    Shader::TessPatchType tessPatchType, Shader::TessSpacing tessSpacing,
    bool alphaToCoverageEnable, bool alphaToCoverageDitherEnable, bool viewportTransformDisable,
    bool vertexEpilogueFlag, bool unusedFlag, float unusedValue, int32_t alphaTestCompare,
    float alphaTestReference, const std::array<AttributeType, 32> &attributeTypes,
    bool unusedAttributeFlag, const std::array<AttributeType, 8> &fragmentOutputTypes,
    bool dualSourceBlend, bool flipFragCoordY, bool fragCoordOriginUpperLeft, bool halvePrimitiveId)
    : ForceEarlyFragmentTests(forceEarlyFragmentTests), Topology(topology),
      TessClockwise(tessClockwise), TessPatchType(tessPatchType), TessSpacing(tessSpacing),
      AlphaToCoverageEnable(alphaToCoverageEnable),
      AlphaToCoverageDitherEnable(alphaToCoverageDitherEnable),
      ViewportTransformDisable(viewportTransformDisable), VertexEpilogueFlag(vertexEpilogueFlag),
      UnusedFlag(unusedFlag), UnusedValue(unusedValue), AlphaTestCompare(alphaTestCompare),
      AlphaTestReference(alphaTestReference), AttributeTypes(attributeTypes),
      UnusedAttributeFlag(unusedAttributeFlag), FragmentOutputTypes(fragmentOutputTypes),
      DualSourceBlend(dualSourceBlend), FlipFragCoordY(flipFragCoordY),
      FragCoordOriginUpperLeft(fragCoordOriginUpperLeft), HalvePrimitiveId(halvePrimitiveId)
{
}

} // namespace Corvane::Graphics::Shader
