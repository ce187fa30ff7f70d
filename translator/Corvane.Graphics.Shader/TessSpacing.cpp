/*
 * Maps a tessellation spacing to its GLSL layout qualifier; EqualSpacing has no case of its own
 * and takes the default.
 */
#include "Corvane.Graphics.Shader/TessSpacing.h"

namespace Corvane::Graphics::Shader
{

const char *TessSpacingExtensions::Glsl(TessSpacing spacing)
{
    switch (spacing) {
    case TessSpacing::FractionalEvenSpacing:
        return "fractional_even_spacing";
    case TessSpacing::FractionalOddSpacing:
        return "fractional_odd_spacing";
    default:
        return "equal_spacing";
    }
}

} // namespace Corvane::Graphics::Shader
