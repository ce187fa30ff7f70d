// The pipeline stage of a shader program.
#pragma once

#include <stdint.h>

namespace Corvane::Graphics::Shader
{

// Count is the number of stages, not a stage.
enum class ShaderStage : uint8_t {
    Compute = 0,
    Vertex = 1,
    TessellationControl = 2,
    TessellationEvaluation = 3,
    Geometry = 4,
    Fragment = 5,
    Count = 6,
};

} // namespace Corvane::Graphics::Shader
