// The formats of images, as the guest names them.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"

namespace Corvane::Graphics::Shader
{

enum class TextureFormat : uint32_t {
    Unknown = 0,
    R8Unorm = 1,
    R8Snorm = 2,
    R8Uint = 3,
    R8Sint = 4,
    R16Float = 5,
    R16Unorm = 6,
    R16Snorm = 7,
    R16Uint = 8,
    R16Sint = 9,
    R32Float = 10,
    R32Uint = 11,
    R32Sint = 12,
    R8G8Unorm = 13,
    R8G8Snorm = 14,
    R8G8Uint = 15,
    R8G8Sint = 16,
    R16G16Float = 17,
    R16G16Unorm = 18,
    R16G16Snorm = 19,
    R16G16Uint = 20,
    R16G16Sint = 21,
    R32G32Float = 22,
    R32G32Uint = 23,
    R32G32Sint = 24,
    R8G8B8A8Unorm = 25,
    R8G8B8A8Snorm = 26,
    R8G8B8A8Uint = 27,
    R8G8B8A8Sint = 28,
    R16G16B16A16Float = 29,
    R16G16B16A16Unorm = 30,
    R16G16B16A16Snorm = 31,
    R16G16B16A16Uint = 32,
    R16G16B16A16Sint = 33,
    R32G32B32A32Float = 34,
    R32G32B32A32Uint = 35,
    R32G32B32A32Sint = 36,
    R10G10B10A2Unorm = 37,
    R10G10B10A2Uint = 38,
    R11G11B10Float = 39,
};

// Values outside the enumeration have no GLSL word, are FP32 and are named by their number.
class TextureFormatExtensions
{
  public:
    // The GLSL image format qualifier, "" for Unknown.
    static const char *ToGlslFormat(TextureFormat format);
    // The type of one component: S32 for the signed and U32 for the unsigned integer formats,
    // FP32 for every other.
    static IntermediateRepresentation::AggregateType GetComponentType(TextureFormat format);
    // The member name, or the value in decimal when it is no member.
    static std::string Name(TextureFormat format);
    // Reads text as a member name, compared without regard to case, or as a decimal number.
    // False when it is neither.
    static bool TryParse(std::string_view text, TextureFormat &format);
};

} // namespace Corvane::Graphics::Shader
