// How a program uses a texture or an image; set by the resource manager.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/EnumFlags.h"

namespace Corvane::Graphics::Shader
{

enum class TextureUsageFlags : uint32_t {
    None = 0,
    ResScaleUnsupported = 0x1,
    NeedsScaleValue = 0x2,
    ImageStore = 0x4,
    ImageCoherent = 0x8,
    SintFormat = 0x10,
    UintFormat = 0x20,
};
CORVANE_FLAG_OPERATORS(TextureUsageFlags)

} // namespace Corvane::Graphics::Shader
