/*
 * Turns a helper function's enum value into text through a table indexed by that value, with a
 * decimal number for values past its end.
 */
#include "Corvane.Graphics.Shader/Translation/HelperFunctionName.h"

#include <iterator>

namespace Corvane::Graphics::Shader::Translation
{

static const char *const Names[] = {
    "Invalid",
    "ConvertDoubleToFloat",
    "ConvertFloatToDouble",
    "SharedAtomicMaxS32",
    "SharedAtomicMinS32",
    "SharedStore8",
    "SharedStore16",
    "Shuffle",
    "ShuffleDown",
    "ShuffleUp",
    "ShuffleXor",
    "TexelFetchScale",
    "TextureSizeUnscale",
};
// The table needs 13 entries, one more than the last value, 12. The order of the entries is not
// checked.
static_assert(std::size(Names) == static_cast<size_t>(HelperFunctionName::TextureSizeUnscale) + 1);

std::string HelperFunctionNames::Of(HelperFunctionName name)
{
    uint32_t value = static_cast<uint32_t>(name);
    return value < std::size(Names) ? Names[value] : std::to_string(value);
}

} // namespace Corvane::Graphics::Shader::Translation
