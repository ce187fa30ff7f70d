#include "Corvane.Graphics.Shader/CodeGen/Glsl/GlslGenerator.h"

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Translation/Translator.h"
#include "tests/translator/support/fake_gpu_accessor.h"
#include "tests/translator/support/glslang_tools.h"
#include "tests/translator/support/maxwell_assembler.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Translation;
using Testing::FakeGpuAccessor;
using Testing::MaxwellAssembler;

std::string TranslateToGlsl(const std::string &source, TranslationFlags flags)
{
    FakeGpuAccessor accessor;
    accessor.Code = MaxwellAssembler::Assemble(source).Bytes();
    TranslatorContext context = Translator::DecodeShader(
        0, accessor, {TargetLanguage::Glsl, TargetGraphicsApi::Vulkan, flags});
    const ShaderProgram program = context.Translate(false);
    EXPECT_EQ(program.Language(), TargetLanguage::Glsl);
    return program.Code();
}

TEST(GlslGenerator, ComputeProgramIsAccepted)
{
    const std::string text = TranslateToGlsl(R"(
        MOV R0, c[0][0x110]
        MOV R1, c[0][0x114]
        LDG.E.Bits(48,3)=4 R2, R0
        FADD R3, R2, R2
        STG.E.Bits(48,3)=4 R3, R0
        EXIT
    )",
                                             TranslationFlags::Compute);
    std::cout << text;
    EXPECT_TRUE(glsl_accepted(text, ShaderStage::Compute));
}

} // namespace
