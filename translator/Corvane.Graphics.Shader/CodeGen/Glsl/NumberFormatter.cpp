/*
 * Writes 32-bit constants as GLSL literal text. The typed entry point picks the form from the
 * requested type: truth values by a test against zero, floats by reinterpreting the bits, integers
 * by passing them to the signed or unsigned writer. Float text is built in two stages, first a
 * trimmed general form and then, where needed, an ending that keeps it a float literal.
 */
#include "Corvane.Graphics.Shader/CodeGen/Glsl/NumberFormatter.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{

using IntermediateRepresentation::AggregateType;

namespace
{

std::string InvalidType(AggregateType type)
{
    return "Invalid variable type \"" + IntermediateRepresentation::MemberNames::Of(type) + "\".";
}

std::string Hexadecimal(uint32_t value)
{
    // Eight digits hold any 32-bit value; to_chars writes no terminator, so the end comes from
    // result.ptr.
    char digits[8];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value, 16);
    std::string text = "0x";
    for (const char *digit = digits; digit != result.ptr; ++digit)
        text += static_cast<char>(*digit >= 'a' ? *digit - 'a' + 'A' : *digit);
    return text;
}

// The general form with nine significant digits: every float reads back as itself. Plain
// notation for decimal exponents from -4 to 8, else d.dddE+xx; no trailing zeros.
std::string GeneralForm(float value)
{
    char buffer[32];
    // One digit before the point and eight after it give nine. The exponent is read from this
    // rounded text, so a value that rounds up to the next power of ten is classed by its rounded
    // size.
    const auto precise =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific, 8);
    const std::string scientific(buffer, precise.ptr);
    const size_t e = scientific.find('e');
    const int exponent = std::stoi(scientific.substr(e + 1));
    std::string text;
    if (exponent > -5 && exponent < 9) {
        // 0.5 has exponent -1, so nine decimals are written, "0.500000000", and trimmed below to
        // "0.5".
        const auto plain = std::to_chars(buffer, buffer + sizeof(buffer), value,
                                         std::chars_format::fixed, 8 - exponent);
        text.assign(buffer, plain.ptr);
    } else {
        text = scientific.substr(0, e);
    }
    // Only zeros after a point may go: "100000000" has no point and must keep its zeros.
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.')
            text.pop_back();
    }
    if (exponent > -5 && exponent < 9)
        return text;
    const int magnitude = exponent < 0 ? -exponent : exponent;
    return text + (exponent < 0 ? "E-" : "E+") + (magnitude < 10 ? "0" : "") +
           std::to_string(magnitude);
}

} // namespace

std::optional<std::string> NumberFormatter::TryFormat(int32_t value, AggregateType type)
{
    switch (type) {
    case AggregateType::Bool:
        return value != 0 ? "true" : "false";
    case AggregateType::FP32:
        return TryFormatFloat(std::bit_cast<float>(value));
    default:
        return FormatInt(value, type);
    }
}

std::optional<std::string> NumberFormatter::TryFormatFloat(float value)
{
    if (std::isnan(value) || std::isinf(value))
        return std::nullopt;
    std::string text = GeneralForm(value);
    // "1" would be an integer literal in GLSL, so it becomes "1.0"; "1E+10" is already a float.
    if (text.find_first_of(".eE") == std::string::npos)
        text += ".0";
    return text;
}

std::string NumberFormatter::FormatFloat(float value)
{
    std::optional<std::string> text = TryFormatFloat(value);
    if (!text)
        throw ArgumentException("Failed to convert float value to string.");
    return *text;
}

std::string NumberFormatter::FormatInt(int32_t value)
{
    if (value >= -256 && value <= 256)
        return std::to_string(value);
    // -257 is written as its two's complement bits, 0xFFFFFEFF, which GLSL reads back as the same
    // int.
    return Hexadecimal(static_cast<uint32_t>(value));
}

std::string NumberFormatter::FormatInt(int32_t value, AggregateType type)
{
    switch (type) {
    case AggregateType::S32:
        return FormatInt(value);
    case AggregateType::U32:
        return FormatUint(static_cast<uint32_t>(value));
    default:
        throw ArgumentException(InvalidType(type));
    }
}

std::string NumberFormatter::FormatUint(uint32_t value)
{
    if (value <= 256)
        return std::to_string(value) + "u";
    return Hexadecimal(value) + "u";
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl
