/*
 * Answers questions about image formats from one table whose row number is the numeric value of
 * the format. Lookups by format index the table after a bounds check, while parsing walks the
 * names and takes the row number as the result. Text that Name makes for a format in the table
 * therefore parses back to the same format.
 */
#include "Corvane.Graphics.Shader/TextureFormat.h"

#include <charconv>
#include <strings.h>

namespace Corvane::Graphics::Shader
{

using IntermediateRepresentation::AggregateType;

namespace
{

// The rows must stand in the order of the TextureFormat values, since no row stores its own value.
// A row inserted in the middle would shift every format after it.
struct FormatInfo {
    const char *name;
    const char *glsl;
    // What a shader sees after the format's conversion, so normalised formats such as R8Unorm
    // count as FP32.
    AggregateType component;
};

// Indexed by the format's value.
const FormatInfo Formats[] = {
    {"Unknown", "", AggregateType::FP32},
    {"R8Unorm", "r8", AggregateType::FP32},
    {"R8Snorm", "r8_snorm", AggregateType::FP32},
    {"R8Uint", "r8ui", AggregateType::U32},
    {"R8Sint", "r8i", AggregateType::S32},
    {"R16Float", "r16f", AggregateType::FP32},
    {"R16Unorm", "r16", AggregateType::FP32},
    {"R16Snorm", "r16_snorm", AggregateType::FP32},
    {"R16Uint", "r16ui", AggregateType::U32},
    {"R16Sint", "r16i", AggregateType::S32},
    {"R32Float", "r32f", AggregateType::FP32},
    {"R32Uint", "r32ui", AggregateType::U32},
    {"R32Sint", "r32i", AggregateType::S32},
    {"R8G8Unorm", "rg8", AggregateType::FP32},
    {"R8G8Snorm", "rg8_snorm", AggregateType::FP32},
    {"R8G8Uint", "rg8ui", AggregateType::U32},
    {"R8G8Sint", "rg8i", AggregateType::S32},
    {"R16G16Float", "rg16f", AggregateType::FP32},
    {"R16G16Unorm", "rg16", AggregateType::FP32},
    {"R16G16Snorm", "rg16_snorm", AggregateType::FP32},
    {"R16G16Uint", "rg16ui", AggregateType::U32},
    {"R16G16Sint", "rg16i", AggregateType::S32},
    {"R32G32Float", "rg32f", AggregateType::FP32},
    {"R32G32Uint", "rg32ui", AggregateType::U32},
    {"R32G32Sint", "rg32i", AggregateType::S32},
    {"R8G8B8A8Unorm", "rgba8", AggregateType::FP32},
    {"R8G8B8A8Snorm", "rgba8_snorm", AggregateType::FP32},
    {"R8G8B8A8Uint", "rgba8ui", AggregateType::U32},
    {"R8G8B8A8Sint", "rgba8i", AggregateType::S32},
    {"R16G16B16A16Float", "rgba16f", AggregateType::FP32},
    {"R16G16B16A16Unorm", "rgba16", AggregateType::FP32},
    {"R16G16B16A16Snorm", "rgba16_snorm", AggregateType::FP32},
    {"R16G16B16A16Uint", "rgba16ui", AggregateType::U32},
    {"R16G16B16A16Sint", "rgba16i", AggregateType::S32},
    {"R32G32B32A32Float", "rgba32f", AggregateType::FP32},
    {"R32G32B32A32Uint", "rgba32ui", AggregateType::U32},
    {"R32G32B32A32Sint", "rgba32i", AggregateType::S32},
    {"R10G10B10A2Unorm", "rgb10_a2", AggregateType::FP32},
    {"R10G10B10A2Uint", "rgb10_a2ui", AggregateType::U32},
    {"R11G11B10Float", "r11f_g11f_b10f", AggregateType::FP32},
};

// Taken from the table, so a row added at the end widens the bounds of the four functions below.
const uint32_t FormatCount = sizeof Formats / sizeof Formats[0];

} // namespace

const char *TextureFormatExtensions::ToGlslFormat(TextureFormat format)
{
    uint32_t value = static_cast<uint32_t>(format);
    return value < FormatCount ? Formats[value].glsl : "";
}

AggregateType TextureFormatExtensions::GetComponentType(TextureFormat format)
{
    uint32_t value = static_cast<uint32_t>(format);
    return value < FormatCount ? Formats[value].component : AggregateType::FP32;
}

std::string TextureFormatExtensions::Name(TextureFormat format)
{
    uint32_t value = static_cast<uint32_t>(format);
    return value < FormatCount ? Formats[value].name : std::to_string(value);
}

bool TextureFormatExtensions::TryParse(std::string_view text, TextureFormat &format)
{
    for (uint32_t value = 0; value < FormatCount; value++) {
        std::string_view name = Formats[value].name;
        // The sizes are compared first because strncasecmp with this length would also accept
        // longer text that begins with the name, and because text need not end in a null
        // character.
        if (name.size() == text.size() && strncasecmp(name.data(), text.data(), name.size()) == 0) {
            format = static_cast<TextureFormat>(value);
            return true;
        }
    }
    int32_t number = 0;
    const char *end = text.data() + text.size();
    // from_chars takes a minus sign but no plus sign or leading space, and reports a number beyond
    // int32_t as an error. For "12x" it stops at the x, and the comparison of stop with end
    // rejects the text.
    auto [stop, error] = std::from_chars(text.data(), end, number);
    if (text.empty() || error != std::errc() || stop != end)
        return false;
    // Numbers are not limited to the table: 10 gives R32Float, 500 a value outside the
    // enumeration, and -1 wraps to 4294967295.
    format = static_cast<TextureFormat>(number);
    return true;
}

} // namespace Corvane::Graphics::Shader
