/*
 * Appends words and raw bytes to one growing buffer, which TakeBytes hands to the caller by move.
 */
#include "Vantor/WordWriter.h"

#include <utility>

namespace Vantor
{

WordWriter::WordWriter(size_t capacity)
{
    bytes_.reserve(capacity);
}

void WordWriter::WriteWord(uint32_t word)
{
    // Low byte first, whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
    for (int shift = 0; shift < 32; shift += 8)
        bytes_.push_back(static_cast<uint8_t>(word >> shift));
}

void WordWriter::WriteBytes(std::string_view text, size_t zeros)
{
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.insert(bytes_.end(), zeros, 0);
}

std::vector<uint8_t> WordWriter::TakeBytes()
{
    return std::exchange(bytes_, {});
}

} // namespace Vantor
