// The kind of a texture or an image, with its array, multisample and shadow flags.
#pragma once

#include <stdint.h>

#include <string>

#include "Corvane.Graphics.Shader/EnumFlags.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"

namespace Corvane::Graphics::Shader
{

// The kind in the low 8 bits (Mask), the flags above it.
enum class SamplerType : uint32_t {
    None = 0,
    Texture1D = 1,
    TextureBuffer = 2,
    Texture2D = 3,
    Texture3D = 4,
    TextureCube = 5,
    Mask = 0xFF,
    Array = 0x100,
    Multisample = 0x200,
    Shadow = 0x400,
};
CORVANE_FLAG_OPERATORS(SamplerType)

// The names below are built from the kind and then the suffixes of the flags, in the order
// multisample, array, shadow. A kind outside Texture1D to TextureCube raises ArgumentException
// ("Invalid sampler type", or "Invalid texture type" for GlslTextureTypeName), except where
// stated.
class SamplerTypeExtensions
{
  public:
    // The number of coordinates of the kind: 1, 1, 2, 3, 3; the flags add none.
    static int Dimensions(SamplerType type);
    // "1d", "b", "2d", "3d", "cube", then "ms", "a", "s".
    static std::string ShortTypeName(SamplerType type);
    // "sampler1D" ... "samplerCube", and "sampler" for None, then "MS", "Array", "Shadow".
    static std::string GlslSamplerTypeName(SamplerType type);
    // "texture1D" ... "textureCube", then "MS", "Array"; Shadow adds nothing.
    static std::string GlslTextureTypeName(SamplerType type);
    // "image1D" ... "imageCube", then "MS", "Array", prefixed "i" for an S32 and "u" for a U32
    // componentType.
    static std::string
    GetGlslImageTypeName(SamplerType type, IntermediateRepresentation::AggregateType componentType);
    // The member name of type, or its decimal value when it is no single member.
    static std::string Name(SamplerType type);
};

} // namespace Corvane::Graphics::Shader
