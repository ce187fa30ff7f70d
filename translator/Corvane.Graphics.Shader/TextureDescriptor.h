// A texture or an image that a translated program binds.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/SamplerType.h"
#include "Corvane.Graphics.Shader/TextureFormat.h"
#include "Corvane.Graphics.Shader/TextureUsageFlags.h"

namespace Corvane::Graphics::Shader
{

struct TextureDescriptor {
    int32_t Set;
    int32_t Binding;
    SamplerType Type;
    TextureFormat Format;
    // The guest constant buffer slot of the handle; -1 for the stage's texture constant buffer.
    int32_t CbufSlot;
    // The word offset of the handle in that constant buffer.
    int32_t Handle;
    // 1 for a single texture.
    int32_t ArrayLength;
    // Texture and sampler handles are separate.
    bool Separate;
    TextureUsageFlags Flags;
};

} // namespace Corvane::Graphics::Shader
