// The case programs of the emitter tables translated whole, as EmittedShader sets them up, into
// our SPIR-V or into GLSL that glslang compiles. A case program is made whole so that nothing it
// computes is left unread (the optimiser would delete it, and validation and device runs would
// see only what survives).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/translator/support/emitted_shader.h"

namespace Corvane::Graphics::Shader::Testing
{

// A case program made whole: the registers it names (R0-R15 and any other) loaded from one row
// of the storage buffer whose descriptor is at 0x110 of constant buffer 0, word k for the k-th
// register, before it; after it every one of them stored back to its word, then each predicate
// it writes as 1 or 0, and EXIT. R20, R21, R24 and R25 belong to the wrapping.
struct WholeCase {
    // With the program header of the setup's stage.
    std::string Source;
    std::vector<int> Registers;
    std::vector<int> Predicates;

    size_t Words() const { return Registers.size() + Predicates.size(); }
};

WholeCase MakeWholeCase(std::string_view source, const EmissionSetup &setup = {});

// The whole case translated for the Vulkan target in language; a failure that carries the
// translator's message otherwise.
testing::AssertionResult TranslateWholeCase(const WholeCase &whole, const EmissionSetup &setup,
                                            Translation::TargetLanguage language,
                                            std::optional<Translation::ShaderProgram> &program);

// Success when the whole case of source translates to SPIR-V that spirv-val accepts.
testing::AssertionResult TranslatesToValidSpirv(std::string_view source,
                                                const EmissionSetup &setup = {});

// Success when the whole case of source translates to GLSL that glslangValidator compiles for
// the setup's stage into SPIR-V that spirv-val accepts; otherwise a failure that carries the
// translator's or the tools' messages.
testing::AssertionResult TranslatesToAcceptedGlsl(std::string_view source,
                                                  const EmissionSetup &setup = {});

} // namespace Corvane::Graphics::Shader::Testing
