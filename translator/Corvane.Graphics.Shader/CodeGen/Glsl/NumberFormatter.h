// 32-bit constants as GLSL literals. Integers from -256 to 256 are decimal, others "0x" with
// upper-case hexadecimal digits; unsigned literals end in "u". Floats are written so that they
// read back as the same value.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{

class NumberFormatter
{
  public:
    NumberFormatter() = delete;

    // The bits of value as a literal of type Bool, FP32, S32 or U32; nothing for a float NaN
    // or infinity, which has no literal. Other types raise ArgumentException.
    static std::optional<std::string> TryFormat(int32_t value,
                                                IntermediateRepresentation::AggregateType type);
    // Nine significant digits, plain or with a capital E exponent, always with a point or an
    // exponent ("1.0", "-0.0", "1E+10"); nothing for a NaN or an infinity.
    static std::optional<std::string> TryFormatFloat(float value);
    // As TryFormatFloat; a NaN or an infinity raises ArgumentException.
    static std::string FormatFloat(float value);
    static std::string FormatInt(int32_t value);
    // value as S32 or U32; other types raise ArgumentException.
    static std::string FormatInt(int32_t value, IntermediateRepresentation::AggregateType type);
    static std::string FormatUint(uint32_t value);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl
