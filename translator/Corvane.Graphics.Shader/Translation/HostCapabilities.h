// What the host GPU and its driver offer that changes the generated code, fixed per translation
// and handed to the code generator.
#pragma once

namespace Corvane::Graphics::Shader::Translation
{

struct HostCapabilities {
    // Float arithmetic may be contracted and reassociated unless an operation is marked precise.
    bool ReducedPrecision = false;
    bool SupportsFragmentShaderInterlock = false;
    bool SupportsFragmentShaderOrderingIntel = false;
    bool SupportsGeometryShaderPassthrough = false;
    // Ballots use the ARB extension's names.
    bool SupportsShaderBallot = false;
    // Barriers may stand in divergent control flow.
    bool SupportsShaderBarrierDivergence = false;
    bool SupportsShaderFloat64 = false;
    bool SupportsNonUniformResourceDecoration = false;
    // Explicit levels of detail on array and cube shadow samplers.
    bool SupportsTextureShadowLod = false;
    bool SupportsViewportMask = false;
};

} // namespace Corvane::Graphics::Shader::Translation
