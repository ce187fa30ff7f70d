// The features a program uses, gathered while decoding and extended by the passes.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/EnumFlags.h"

namespace Corvane::Graphics::Shader::Translation
{

enum class FeatureFlags : uint32_t {
    None = 0,
    // A fragment shader reads the fragment coordinate's X or Y.
    FragCoordXY = 0x2,
    // An instruction uses a bindless handle.
    Bindless = 0x4,
    // A vertex shader reads the instance id.
    InstanceId = 0x8,
    DrawParameters = 0x10,
    RtLayer = 0x20,
    Shuffle = 0x40,
    ViewportIndex = 0x80,
    ViewportMask = 0x100,
    // Fixed-function attributes are read.
    FixedFuncAttr = 0x200,
    LocalMemory = 0x400,
    SharedMemory = 0x800,
    // Atomics, global and surface stores write memory.
    Store = 0x1000,
    VtgAsCompute = 0x2000,
};
CORVANE_FLAG_OPERATORS(FeatureFlags)

} // namespace Corvane::Graphics::Shader::Translation
