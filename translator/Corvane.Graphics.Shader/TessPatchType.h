// The domain of a tessellation.
#pragma once

#include <stdint.h>

namespace Corvane::Graphics::Shader
{

enum class TessPatchType : uint32_t {
    Isolines = 0,
    Triangles = 1,
    Quads = 2,
};

class TessPatchTypeExtensions
{
  public:
    // "isolines", "quads", and "triangles" for every other value.
    static const char *Glsl(TessPatchType type);
};

} // namespace Corvane::Graphics::Shader
