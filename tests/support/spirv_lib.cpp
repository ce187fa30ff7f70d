/*
 * Wraps the SPIRV-Tools library for tests: text to words, words to text, and validation, each for
 * the Vulkan 1.3 environment. Each call makes its own tools object and gathers the library's
 * messages in a local string, which is shown only on failure.
 */
#include "tests/support/spirv_lib.h"

#include <spirv-tools/libspirv.hpp>

namespace
{

const spv_target_env TargetEnv = SPV_ENV_VULKAN_1_3;

// Collects the library's messages.
void collect(spvtools::SpirvTools &tools, std::string *messages)
{
    // The consumer keeps the pointer, so the string must outlive the last call on tools.
    tools.SetMessageConsumer(
        [messages](spv_message_level_t, const char *, const spv_position_t &p, const char *m) {
            *messages += "word " + std::to_string(p.index) + ": " + m + "\n";
        });
}

} // namespace

std::vector<uint32_t> spirv_assemble(const std::string &text)
{
    std::string messages;
    std::vector<uint32_t> words;
    spvtools::SpirvTools tools(TargetEnv);
    collect(tools, &messages);
    bool ok = tools.Assemble(text, &words);
    EXPECT_TRUE(ok) << messages << text;
    return words;
}

std::string spirv_text(const uint32_t *words, size_t n)
{
    std::string messages, text;
    spvtools::SpirvTools tools(TargetEnv);
    collect(tools, &messages);
    if (!tools.Disassemble(words, n, &text, SPV_BINARY_TO_TEXT_OPTION_NO_HEADER))
        ADD_FAILURE() << "the module does not disassemble: " << messages;
    return text;
}

testing::AssertionResult spirv_lib_valid(const uint32_t *words, size_t n)
{
    std::string messages;
    spvtools::SpirvTools tools(TargetEnv);
    collect(tools, &messages);
    if (tools.Validate(words, n))
        return testing::AssertionSuccess();
    // The listing follows the messages; a module that does not disassemble either adds a test
    // failure of its own.
    return testing::AssertionFailure() << messages << spirv_text(words, n);
}
