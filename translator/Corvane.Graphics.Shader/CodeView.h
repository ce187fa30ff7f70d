// The guest code as 64-bit little-endian words, read in place from the bytes that hold it: a
// view hands out the code without copying it, however often it is asked for.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <bit>
#include <cstring>

namespace Corvane::Graphics::Shader
{

// Bytes that do not fill a last word are left out. A view stays valid as long as the bytes it
// was made from (those of the accessor that gave it).
class CodeView
{
  public:
    CodeView() = default;
    CodeView(const uint8_t *bytes, size_t byteCount) : bytes_(bytes), wordCount_(byteCount / 8) {}

    size_t WordCount() const { return wordCount_; }
    bool Empty() const { return wordCount_ == 0; }

    // The word at index, below WordCount(); the bytes need not be aligned.
    uint64_t Word(size_t index) const
    {
        uint64_t word;
        std::memcpy(&word, bytes_ + index * sizeof word, sizeof word);
        if constexpr (std::endian::native == std::endian::big)
            word = __builtin_bswap64(word);
        return word;
    }

  private:
    const uint8_t *bytes_ = nullptr;
    size_t wordCount_ = 0;
};

} // namespace Corvane::Graphics::Shader
