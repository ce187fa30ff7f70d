#include "tests/translator/support/translated_shader.h"

#include <optional>
#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "tests/translator/support/glslang_tools.h"

namespace Corvane::Graphics::Shader::Testing
{

namespace
{

// The registers that the program finds loaded and whose values are stored after it.
constexpr int KeptRegisters = 16;

// Loads or stores of R0 to R15 from or to the storage buffer whose descriptor is at 0x110 of
// constant buffer 0, through R20 and R21, which the programs leave alone.
std::string Transfers(const char *operation)
{
    std::string text;
    for (int reg = 0; reg < KeptRegisters; reg++)
        text += std::string(operation) + ".E.Bits(48,3)=4.Bits(20,24)=" + std::to_string(4 * reg) +
                " R" + std::to_string(reg) + ", R20\n";
    return text;
}

// source between the loads of its registers, which keep it from working on undefined values,
// and the stores of its results, which keep them in use; then EXIT.
std::string WithLoadedAndStoredRegisters(std::string_view source)
{
    return "MOV R20, c[0][0x110]\nMOV R21, c[0][0x114]\n" + Transfers("LDG") + std::string(source) +
           "\n" + Transfers("STG") + "EXIT\n";
}

} // namespace

testing::AssertionResult TranslatesToAcceptedGlsl(std::string_view source,
                                                  const EmissionSetup &setup)
{
    const AssembledShader shader = MaxwellAssembler::Assemble(
        WithProgramHeader(WithLoadedAndStoredRegisters(source), setup.Stage));
    AssembledGpuAccessor accessor(shader);
    accessor.HostSubgroupSize = setup.HostSubgroupSize;
    accessor.SamplerTypes = setup.SamplerTypes;
    accessor.GraphicsState = setup.GraphicsState;
    std::optional<Translation::ShaderProgram> program;
    try {
        Translation::TranslatorContext context(EmissionDefinitions(setup), accessor,
                                               {Translation::TargetLanguage::Glsl,
                                                Translation::TargetGraphicsApi::Vulkan,
                                                setup.Flags},
                                               shader.CodeStart());
        program = context.Translate(setup.AsCompute);
    } catch (const TranslatorException &error) {
        return testing::AssertionFailure() << "translation failed: " << error.what();
    }
    return glsl_accepted(program->Code(), setup.Stage);
}

} // namespace Corvane::Graphics::Shader::Testing
