// The place in local or shared memory where a shader stored a descriptor's base address.
#pragma once

#include <stdint.h>

#include <cstddef>
#include <functional>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

enum class LocalOrSharedMemory : uint32_t {
    Local = 0,
    Shared = 1,
};

// Equal when the three fields are; the base operand compares by identity (null for local
// memory).
struct LocalOrSharedPlace {
    const IntermediateRepresentation::Operand *BaseOffset;
    int32_t ConstOffset;
    LocalOrSharedMemory Type;

    bool operator==(const LocalOrSharedPlace &other) const = default;
};

struct LocalOrSharedPlaceHash {
    size_t operator()(const LocalOrSharedPlace &key) const
    {
        size_t hash = std::hash<const void *>()(key.BaseOffset);
        hash = hash * 31 + std::hash<int32_t>()(key.ConstOffset);
        return hash * 31 + static_cast<size_t>(key.Type);
    }
};

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
