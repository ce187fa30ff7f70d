/*
 * Answers three questions about a geometry shader's input topology through independent switches
 * that share no state. Points has no case of its own: it takes the default branch together with
 * values outside the enumeration.
 */
#include "Corvane.Graphics.Shader/InputTopology.h"

namespace Corvane::Graphics::Shader
{

const char *InputTopologyExtensions::GlslString(InputTopology topology)
{
    switch (topology) {
    case InputTopology::Lines:
        return "lines";
    case InputTopology::LinesAdjacency:
        return "lines_adjacency";
    case InputTopology::Triangles:
        return "triangles";
    case InputTopology::TrianglesAdjacency:
        return "triangles_adjacency";
    default:
        return "points";
    }
}

// Adjacency adds one neighbour per line end (2 + 2 = 4) or per triangle edge (3 + 3 = 6).
int InputTopologyExtensions::InputVertexCount(InputTopology topology)
{
    switch (topology) {
    case InputTopology::Lines:
        return 2;
    case InputTopology::LinesAdjacency:
        return 4;
    case InputTopology::Triangles:
        return 3;
    case InputTopology::TrianglesAdjacency:
        return 6;
    default:
        return 1;
    }
}

// Adjacent topologies share the case of their plain form, so TrianglesAdjacency gives 3 here.
int InputTopologyExtensions::InputVertexCountNoAdjacency(InputTopology topology)
{
    switch (topology) {
    case InputTopology::Lines:
    case InputTopology::LinesAdjacency:
        return 2;
    case InputTopology::Triangles:
    case InputTopology::TrianglesAdjacency:
        return 3;
    default:
        return 1;
    }
}

} // namespace Corvane::Graphics::Shader
