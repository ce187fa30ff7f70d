// How Maxwell code is laid out in words.
#pragma once

#include <cstdint>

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
};

} // namespace Corvane::Graphics::Shader::Instructions
