// The spacing of tessellation subdivisions.
#pragma once

#include <stdint.h>

namespace Corvane::Graphics::Shader
{

enum class TessSpacing : uint32_t {
    EqualSpacing = 0,
    FractionalEvenSpacing = 1,
    FractionalOddSpacing = 2,
};

class TessSpacingExtensions
{
  public:
    // "fractional_even_spacing", "fractional_odd_spacing", and "equal_spacing" for every other
    // value.
    static const char *Glsl(TessSpacing spacing);
};

} // namespace Corvane::Graphics::Shader
