/*
 * Names instruction forms from an array expanded from the same table, in the same order, as the
 * enumeration.
 */
#include "Corvane.Graphics.Shader/Decoders/InstForm.h"

#include <array>

namespace Corvane::Graphics::Shader::Decoders
{

namespace
{

constexpr std::array<std::string_view, InstFormCount> InstFormTexts = {
    "Invalid",
#define ZYQ_INST(form, name, operands, props, bits) #form,
#define ZYQ_INST_PATTERN(form, name, operands, props, bits)
#include "Corvane.Graphics.Shader/Decoders/InstTable.def"
#undef ZYQ_INST
#undef ZYQ_INST_PATTERN
};

} // namespace

std::string_view ToString(InstForm form)
{
    const auto index = static_cast<size_t>(form);
    // Count equals the array's size, so it too yields the empty text.
    return index < InstFormTexts.size() ? InstFormTexts[index] : std::string_view();
}

} // namespace Corvane::Graphics::Shader::Decoders
