// The primitive topology a geometry shader emits, in the guest's encoding.
#pragma once

#include <stdint.h>

namespace Corvane::Graphics::Shader
{

enum class OutputTopology : uint32_t {
    PointList = 1,
    LineStrip = 6,
    TriangleStrip = 7,
};

class OutputTopologyExtensions
{
  public:
    // "line_strip", "triangle_strip", and "points" for every other value.
    static const char *GlslString(OutputTopology topology);
};

} // namespace Corvane::Graphics::Shader
