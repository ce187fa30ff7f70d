// The IR helper functions that the translator writes itself.
#pragma once

#include <stdint.h>

#include <string>

namespace Corvane::Graphics::Shader::Translation
{

enum class HelperFunctionName : uint32_t {
    Invalid = 0,
    ConvertDoubleToFloat = 1,
    ConvertFloatToDouble = 2,
    SharedAtomicMaxS32 = 3,
    SharedAtomicMinS32 = 4,
    SharedStore8 = 5,
    SharedStore16 = 6,
    Shuffle = 7,
    ShuffleDown = 8,
    ShuffleUp = 9,
    ShuffleXor = 10,
    TexelFetchScale = 11,
    TextureSizeUnscale = 12,
};

class HelperFunctionNames
{
  public:
    HelperFunctionNames() = delete;

    // The member's name; a value that no member has is named by its decimal value.
    static std::string Of(HelperFunctionName name);
};

} // namespace Corvane::Graphics::Shader::Translation
