// How Maxwell code is laid out in words.
#pragma once

#include <stdio.h>

#include <cstdint>
#include <string>

namespace Corvane::Graphics::Shader::Instructions
{

class CodeLayout
{
  public:
    // Little-endian 64-bit words; addresses are byte offsets from the first word of the code.
    static constexpr uint64_t WordSize = 8;

    // Every fourth word, at each multiple of 32, is a scheduling control word for the three
    // instructions after it: not an instruction, never looked up.
    static constexpr bool IsControlWord(uint64_t address) { return (address & 0x1F) == 0; }

    // A code address or word in messages: "0x", then at least minimumDigits upper-case
    // hexadecimal digits.
    static std::string HexText(uint64_t value, int minimumDigits = 1)
    {
        char text[24];
        snprintf(text, sizeof text, "0x%0*llX", minimumDigits,
                 static_cast<unsigned long long>(value));
        return text;
    }
};

} // namespace Corvane::Graphics::Shader::Instructions
