// The kinds of storage that loads, stores and atomics address.
#pragma once

#include <stdint.h>

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

enum class StorageKind : uint32_t {
    None = 0,
    Input = 1,
    InputPerPatch = 2,
    Output = 3,
    OutputPerPatch = 4,
    ConstantBuffer = 5,
    StorageBuffer = 6,
    LocalMemory = 7,
    SharedMemory = 8,
    SharedMemory8 = 9,
    SharedMemory16 = 10,
    GlobalMemory = 11,
    GlobalMemoryS8 = 12,
    GlobalMemoryS16 = 13,
    GlobalMemoryU8 = 14,
    GlobalMemoryU16 = 15,
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
