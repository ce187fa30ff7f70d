// What a translation is asked to produce: the target language, the host graphics interface and
// the translation flags.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/EnumFlags.h"

namespace Corvane::Graphics::Shader::Translation
{

enum class TargetLanguage : int32_t {
    Glsl = 0,
    Spirv = 1,
    Arb = 2,
};

// The binding model the output is meant for.
enum class TargetGraphicsApi : int32_t {
    OpenGL = 0, // OpenGL-style bindings
    Vulkan = 1, // Vulkan-style descriptor sets
};

enum class TranslationFlags : int32_t {
    None = 0,
    VertexA = 1,
    Compute = 2,
    // Debug comments in the code; the structured program keeps every assignment.
    DebugMode = 4,
    // Never set by a job: the optimiser only does the rewrites code generation depends on
    // (storage buffers, bindless handles, doubles on hosts without them), so that tests can
    // compare what programs compute with and without its other rewrites.
    NoOptimizations = 0x100,
};
CORVANE_FLAG_OPERATORS(TranslationFlags)

struct TranslationOptions {
    Translation::TargetLanguage TargetLanguage;
    TargetGraphicsApi TargetApi;
    TranslationFlags Flags;
};

} // namespace Corvane::Graphics::Shader::Translation
