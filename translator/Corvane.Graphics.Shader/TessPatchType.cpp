/*
 * Maps a tessellation domain to its GLSL layout qualifier, a string literal that the caller must
 * not free.
 */
#include "Corvane.Graphics.Shader/TessPatchType.h"

namespace Corvane::Graphics::Shader
{

const char *TessPatchTypeExtensions::Glsl(TessPatchType type)
{
    switch (type) {
    case TessPatchType::Isolines:
        return "isolines";
    case TessPatchType::Quads:
        return "quads";
    default:
        return "triangles";
    }
}

} // namespace Corvane::Graphics::Shader
