// The byte stream a SPIR-V module is written to: little-endian 32-bit words, and the bytes of
// string literals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace Vantor
{

class WordWriter
{
  public:
    // An empty stream whose buffer holds capacity bytes before it first grows.
    explicit WordWriter(size_t capacity);

    void WriteWord(uint32_t word);
    // The bytes of text as they are, then count zero bytes.
    void WriteBytes(std::string_view text, size_t zeros);

    // The bytes written so far; the stream is empty afterwards.
    std::vector<uint8_t> TakeBytes();

  private:
    std::vector<uint8_t> bytes_;
};

} // namespace Vantor
