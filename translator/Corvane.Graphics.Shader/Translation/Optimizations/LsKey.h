// The place in local or shared memory where a shader stored a descriptor's base address.
#pragma once

#include <stdint.h>

#include <cstddef>
#include <functional>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

enum class LsMemoryType : uint32_t {
    Local = 0,
    Shared = 1,
};

// Equal when the three fields are; the base operand compares by identity (null for local
// memory).
struct LsKey {
    const IntermediateRepresentation::Operand *BaseOffset;
    int32_t ConstOffset;
    LsMemoryType Type;

    bool operator==(const LsKey &other) const = default;
};

struct LsKeyHash {
    size_t operator()(const LsKey &key) const
    {
        size_t hash = std::hash<const void *>()(key.BaseOffset);
        hash = hash * 31 + std::hash<int32_t>()(key.ConstOffset);
        return hash * 31 + static_cast<size_t>(key.Type);
    }
};

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
