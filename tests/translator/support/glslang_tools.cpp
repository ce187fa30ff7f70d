/*
 * Turns GLSL text into a validated SPIR-V module inside the test process, through glslang's C
 * interface. The text is preprocessed, parsed, linked and generated in that order, and each step
 * works on what the one before left in the shader or program object. The first step that fails
 * ends the run with an assertion failure that names the step and carries the compiler's log and
 * the numbered text. The words that come out are copied into the caller's vector and then
 * validated, so success means that both tools accepted the text.
 */
#include "tests/translator/support/glslang_tools.h"

#include <memory>
#include <sstream>

#include <glslang/Include/glslang_c_interface.h>
#include <glslang/Public/resource_limits_c.h>

#include "tests/translator/support/spirv_tools.h"

namespace
{

using Corvane::Graphics::Shader::ShaderStage;

glslang_stage_t StageOf(ShaderStage stage)
{
    switch (stage) {
    case ShaderStage::Compute:
        return GLSLANG_STAGE_COMPUTE;
    case ShaderStage::Vertex:
        return GLSLANG_STAGE_VERTEX;
    case ShaderStage::TessellationControl:
        return GLSLANG_STAGE_TESSCONTROL;
    case ShaderStage::TessellationEvaluation:
        return GLSLANG_STAGE_TESSEVALUATION;
    case ShaderStage::Geometry:
        return GLSLANG_STAGE_GEOMETRY;
    case ShaderStage::Fragment:
    case ShaderStage::Count:
        break;
    }
    // Fragment gets here by its break, and Count, which is no stage of its own, is treated the
    // same way.
    return GLSLANG_STAGE_FRAGMENT;
}

// The text with each line behind its number, as the compiler's messages count them.
std::string Numbered(const std::string &text)
{
    std::istringstream lines(text);
    std::string numbered;
    int number = 1;
    for (std::string line; std::getline(lines, line); number++)
        numbered += std::to_string(number) + ": " + line + "\n";
    return numbered;
}

// What glslangValidator's -V asks of the front end: SPIR-V under Vulkan's rules.
constexpr glslang_messages_t VulkanRules =
    glslang_messages_t(GLSLANG_MSG_SPV_RULES_BIT | GLSLANG_MSG_VULKAN_RULES_BIT);

// The process-wide tables of the compiler, set up once for the test program.
void InitialiseOnce()
{
    // The initialiser of a function-local static runs on the first call alone, even when several
    // threads arrive together, so later calls cost next to nothing.
    static const bool initialised = glslang_initialize_process() != 0;
    (void)initialised;
}

using Shader = std::unique_ptr<glslang_shader_t, decltype(&glslang_shader_delete)>;
using Program = std::unique_ptr<glslang_program_t, decltype(&glslang_program_delete)>;

testing::AssertionResult Refused(const char *step, const char *log, const char *debugLog,
                                 const std::string &text)
{
    // A log may be null, as the debug log of the SPIR-V step is, and streaming a null char pointer
    // is undefined, so an empty string takes its place.
    return testing::AssertionFailure() << "glslang refused the text (" << step << "):\n"
                                       << (log ? log : "") << (debugLog ? debugLog : "") << "\n"
                                       << Numbered(text);
}

} // namespace

testing::AssertionResult glsl_compiled(const std::string &text, ShaderStage stage,
                                       std::vector<uint8_t> &module)
{
    InitialiseOnce();
    // The input keeps a bare pointer into text, which must stay alive through the preprocess and
    // parse calls. The default version and profile count only for a text without a #version line,
    // since they are not forced.
    const glslang_input_t input = {
        .language = GLSLANG_SOURCE_GLSL,
        .stage = StageOf(stage),
        .client = GLSLANG_CLIENT_VULKAN,
        .client_version = GLSLANG_TARGET_VULKAN_1_1,
        .target_language = GLSLANG_TARGET_SPV,
        .target_language_version = GLSLANG_TARGET_SPV_1_3,
        .code = text.c_str(),
        .default_version = 100,
        .default_profile = GLSLANG_NO_PROFILE,
        .force_default_version_and_profile = false,
        .forward_compatible = false,
        .messages = VulkanRules,
        .resource = glslang_default_resource(),
        .callbacks = {},
        .callbacks_ctx = nullptr,
    };
    // Declared before the program and so destroyed after it: glslang needs a program to go before
    // the shaders added to it.
    Shader shader(glslang_shader_create(&input), glslang_shader_delete);
    if (!glslang_shader_preprocess(shader.get(), &input))
        return Refused("preprocessing", glslang_shader_get_info_log(shader.get()),
                       glslang_shader_get_info_debug_log(shader.get()), text);
    if (!glslang_shader_parse(shader.get(), &input))
        return Refused("parsing", glslang_shader_get_info_log(shader.get()),
                       glslang_shader_get_info_debug_log(shader.get()), text);
    Program program(glslang_program_create(), glslang_program_delete);
    glslang_program_add_shader(program.get(), shader.get());
    if (!glslang_program_link(program.get(), VulkanRules))
        return Refused("linking", glslang_program_get_info_log(program.get()),
                       glslang_program_get_info_debug_log(program.get()), text);
    glslang_program_SPIRV_generate(program.get(), input.stage);
    // Generation returns no status, so its messages are the only sign of trouble. Any text in them
    // counts as a refusal, a warning included.
    if (const char *messages = glslang_program_SPIRV_get_messages(program.get());
        messages && *messages)
        return Refused("SPIR-V generation", messages, nullptr, text);
    const auto *words =
        reinterpret_cast<const uint8_t *>(glslang_program_SPIRV_get_ptr(program.get()));
    // The size is in 32-bit words, so a module of 100 words gives 400 bytes. The copy is needed
    // because the words belong to the program, which dies with this call.
    module.assign(words, words + glslang_program_SPIRV_get_size(program.get()) * sizeof(uint32_t));
    // A refusal here leaves the rejected words in module, while the earlier failures return before
    // touching it.
    if (testing::AssertionResult valid = spirv_valid(module); !valid)
        return valid << "\nfrom the text:\n" << Numbered(text);
    return testing::AssertionSuccess();
}

testing::AssertionResult glsl_accepted(const std::string &text, ShaderStage stage)
{
    std::vector<uint8_t> module;
    return glsl_compiled(text, stage, module);
}
