// Tables of single instructions with the IR they emit: each case is one instruction (or a few)
// assembled into a compute program that ends with EXIT, and the operations it must emit between
// the entry label and the return.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/translator/support/emitted_shader.h"
#include "tests/translator/support/translated_shader.h"

namespace Corvane::Graphics::Shader::Testing
{

struct InstructionCase {
    const char *Source;
    // The operations after the entry label and before the return of EXIT.
    const char *Ir;
};

// Emits the case and checks its IR, its def-use links, that it goes into SSA form with sound
// links, and that the translation of its whole case (which keeps everything it computes) is a
// valid SPIR-V module.
inline void ExpectInstructionEmits(const InstructionCase &test)
{
    SCOPED_TRACE(test.Source);
    EmittedShader emitted(std::string(test.Source) + "\nEXIT\n");
    EXPECT_EQ(emitted.Dump(), std::string("MarkLabel L0\n") + test.Ir + "Return\n");
    EXPECT_THAT(emitted.Violations(), ::testing::IsEmpty());
    emitted.SsaDump();
    EXPECT_THAT(emitted.SsaViolations, ::testing::IsEmpty());
    EXPECT_TRUE(TranslatesToValidSpirv(test.Source));
}

} // namespace Corvane::Graphics::Shader::Testing
