/*
 * Maps an output topology to the GLSL layout name of the primitive, with points as the fallback.
 */
#include "Corvane.Graphics.Shader/OutputTopology.h"

namespace Corvane::Graphics::Shader
{

const char *OutputTopologyExtensions::GlslString(OutputTopology topology)
{
    switch (topology) {
    case OutputTopology::LineStrip:
        return "line_strip";
    case OutputTopology::TriangleStrip:
        return "triangle_strip";
    default:
        return "points";
    }
}

} // namespace Corvane::Graphics::Shader
