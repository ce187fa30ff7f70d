// A constant or storage buffer that a translated program binds.
#pragma once

#include <stdint.h>

namespace Corvane::Graphics::Shader
{

struct BufferDescriptor {
    int32_t Set;
    int32_t Binding;
    // The guest constant buffer slot (0-17) or storage buffer slot (0-15).
    uint8_t Slot;
    // For a storage buffer, the guest constant buffer slot that holds its address; else 0.
    uint8_t CbSlot;
    // For a storage buffer, the word offset of that address; else 0.
    uint16_t CbOffset;
    // 1 when the shader writes the storage buffer, else 0.
    uint8_t Flags;
};
static_assert(sizeof(BufferDescriptor) == 16, "descriptor arrays store 16-byte records");

} // namespace Corvane::Graphics::Shader
