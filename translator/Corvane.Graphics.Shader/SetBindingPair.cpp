/*
 * Folds a set and binding into one 32-bit hash and prints them as text.
 */
#include "Corvane.Graphics.Shader/SetBindingPair.h"

namespace Corvane::Graphics::Shader
{

int32_t SetBindingPair::Hash() const
{
    // Unsigned arithmetic makes the wrap well defined; set 1, binding 3 gives 0xA555552C.
    uint32_t hash = static_cast<uint32_t>(SetIndex) * 0xA5555529u + static_cast<uint32_t>(Binding);
    return static_cast<int32_t>(hash);
}

std::string SetBindingPair::ToString() const
{
    return "SetBindingPair { SetIndex = " + std::to_string(SetIndex) +
           ", Binding = " + std::to_string(Binding) + " }";
}

} // namespace Corvane::Graphics::Shader
