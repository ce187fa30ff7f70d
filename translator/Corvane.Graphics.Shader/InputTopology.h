// The primitive topology a geometry shader receives.
#pragma once

#include <stdint.h>

namespace Corvane::Graphics::Shader
{

enum class InputTopology : uint8_t {
    Points = 0,
    Lines = 1,
    LinesAdjacency = 2,
    Triangles = 3,
    TrianglesAdjacency = 4,
};

// Values outside the enumeration answer as Points.
class InputTopologyExtensions
{
  public:
    // The GLSL layout word, "points" to "triangles_adjacency".
    static const char *GlslString(InputTopology topology);
    // Vertices per input primitive: 1, 2, 4, 3, 6.
    static int InputVertexCount(InputTopology topology);
    // Vertices per input primitive without the adjacent ones: 1, 2, 2, 3, 3.
    static int InputVertexCountNoAdjacency(InputTopology topology);
};

} // namespace Corvane::Graphics::Shader
