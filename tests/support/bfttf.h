// The console's shared-font container for tests: the magic and the font size masked with a key,
// big-endian, then the font data masked word by word with the same key.
#pragma once

#include <stdint.h>

#include <vector>

static const uint32_t BFTTF_MAGIC = 0x18029A7F, BFTTF_KEY = 0x49621806;

inline void bfttf_put_be32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back((uint8_t)(v >> shift));
}

inline std::vector<uint8_t> bfttf_of(const std::vector<uint8_t> &font, uint32_t key = BFTTF_KEY)
{
    std::vector<uint8_t> out;
    bfttf_put_be32(out, BFTTF_MAGIC ^ key);
    bfttf_put_be32(out, (uint32_t)font.size() ^ key);
    for (size_t i = 0; i < font.size(); i++)
        out.push_back(font[i] ^ (uint8_t)(key >> (24 - 8 * (i % 4))));
    return out;
}
