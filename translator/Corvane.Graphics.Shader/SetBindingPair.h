// A descriptor's set and binding.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

namespace Corvane::Graphics::Shader
{

struct SetBindingPair {
    int32_t SetIndex;
    int32_t Binding;

    bool operator==(const SetBindingPair &other) const = default;
    // SetIndex * 0xA5555529 + Binding, wrapping at 32 bits.
    int32_t Hash() const;
    // "SetBindingPair { SetIndex = 0, Binding = 3 }".
    std::string ToString() const;
};

} // namespace Corvane::Graphics::Shader

template <>
struct std::hash<Corvane::Graphics::Shader::SetBindingPair> {
    size_t operator()(const Corvane::Graphics::Shader::SetBindingPair &pair) const
    {
        return static_cast<size_t>(static_cast<uint32_t>(pair.Hash()));
    }
};
