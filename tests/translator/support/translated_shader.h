// Assembled test programs translated through the whole driver into GLSL, as EmittedShader sets
// them up, for the tables of emitter tests whose programs must also make GLSL that glslang
// accepts.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "tests/translator/support/emitted_shader.h"

namespace Corvane::Graphics::Shader::Testing
{

// Success when the program, source between loads of R0-R15 from a storage buffer and stores of
// them back (which keep its results in use), then EXIT, translates to GLSL that glslangValidator
// compiles for the setup's stage into SPIR-V that spirv-val accepts; otherwise a failure that
// carries the translator's or the tools' messages.
testing::AssertionResult TranslatesToAcceptedGlsl(std::string_view source,
                                                  const EmissionSetup &setup = {});

} // namespace Corvane::Graphics::Shader::Testing
