/*
 * Gives tests access to SPIRV-Tools for modules held as bytes: validation, disassembly and
 * splitting into instructions. All of it rests on spirv_words, which turns the bytes into words;
 * one splitter then walks the binary, the other cuts up the disassembled text. Malformed input is
 * reported as a test failure from inside the helpers, so callers need not check for it.
 */
#include "tests/translator/support/spirv_tools.h"

#include <sstream>

#include <spirv-tools/libspirv.hpp>

namespace
{

// The library's tools for Vulkan 1.1, with the messages they give about a module.
struct SpirvTools {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_1};
    std::string messages;

    SpirvTools()
    {
        // The callback holds this pointer, so the object must stay where it was built. A copy
        // would go on writing to the messages of the original.
        tools.SetMessageConsumer([this](spv_message_level_t, const char *, const spv_position_t &at,
                                        const char *message) {
            messages += "word " + std::to_string(at.index) + ": " + message + "\n";
        });
    }
};

} // namespace

testing::AssertionResult spirv_valid(const std::vector<uint8_t> &module)
{
    SpirvTools spirv;
    const std::vector<uint32_t> words = spirv_words(module);
    if (spirv.tools.Validate(words))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "spirv-val refused the module:\n"
                                       << spirv.messages << "\n"
                                       << spirv_disassemble(module);
}

std::string spirv_disassemble(const std::vector<uint8_t> &module)
{
    SpirvTools spirv;
    std::string text;
    // As spirv-dis --raw-id --no-header --no-color --no-indent writes it.
    EXPECT_TRUE(
        spirv.tools.Disassemble(spirv_words(module), &text, SPV_BINARY_TO_TEXT_OPTION_NO_HEADER))
        << "spirv-dis refused the module:\n"
        << spirv.messages;
    return text;
}

std::vector<uint32_t> spirv_words(const std::vector<uint8_t> &module)
{
    // The check does not stop the function. Bytes after the last whole word are left out: 10 bytes
    // give 2 words.
    EXPECT_EQ(module.size() % 4, 0u) << "a module is made of whole words";
    std::vector<uint32_t> words(module.size() / 4);
    // Assembles little-endian words whatever the host's byte order: 03 02 23 07 becomes
    // 0x07230203, the SPIR-V magic number.
    for (size_t i = 0; i < words.size(); ++i)
        for (int byte = 0; byte < 4; ++byte)
            words[i] |= static_cast<uint32_t>(module[4 * i + byte]) << (8 * byte);
    return words;
}

std::vector<std::vector<uint32_t>> spirv_instructions(const std::vector<uint8_t> &module)
{
    const std::vector<uint32_t> words = spirv_words(module);
    std::vector<std::vector<uint32_t>> instructions;
    // The first five words are the module header, not an instruction.
    for (size_t at = 5; at < words.size();) {
        // The high half of an instruction's first word is its length, itself included: 0x0003003E
        // is opcode 62 with 3 words.
        const size_t count = words[at] >> 16;
        // A length of 0 would keep the loop in place forever, and one past the end would read
        // outside the vector. The instructions found before it are still returned.
        if (count == 0 || at + count > words.size()) {
            ADD_FAILURE() << "the instruction at word " << at << " claims " << count << " words";
            break;
        }
        instructions.emplace_back(words.begin() + at, words.begin() + at + count);
        at += count;
    }
    return instructions;
}

std::vector<std::vector<std::string>>
spirv_disassembled_instructions(const std::vector<uint8_t> &module)
{
    std::vector<std::vector<std::string>> instructions;
    std::istringstream lines(spirv_disassemble(module));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> tokens;
        // Splits at white space only, so a quoted name with a space in it becomes two tokens.
        for (std::string word; words >> word;)
            tokens.push_back(word);
        if (tokens.empty() || tokens[0][0] == ';')
            continue;
        // Drops the result id so that the opcode is the first token: "%5 = OpTypeInt 32 0" becomes
        // "OpTypeInt 32 0".
        if (tokens.size() > 2 && tokens[0][0] == '%' && tokens[1] == "=")
            tokens.erase(tokens.begin(), tokens.begin() + 2);
        instructions.push_back(tokens);
    }
    return instructions;
}
