/*
 * Names instructions from an array expanded from the enumeration's own list, so a value is its
 * text's index.
 */
#include "Corvane.Graphics.Shader/Decoders/InstName.h"

#include <array>

namespace Corvane::Graphics::Shader::Decoders
{

namespace
{

constexpr std::array<std::string_view, InstNameCount> InstNameTexts = {
#define ZYQ_INST_NAME(name) #name,
#include "Corvane.Graphics.Shader/Decoders/InstName.def"
#undef ZYQ_INST_NAME
};

} // namespace

std::string_view ToString(InstName name)
{
    const auto index = static_cast<size_t>(name);
    // Xmad, 180, is the last valid index.
    return index < InstNameTexts.size() ? InstNameTexts[index] : std::string_view();
}

} // namespace Corvane::Graphics::Shader::Decoders
