#include "tests/translator/support/spirv_tools.h"

#include <sstream>
#include <string_view>
#include <unistd.h>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

std::string find_on_path(const std::string &name)
{
    const char *path = getenv("PATH");
    std::string_view folders = path ? path : "";
    while (!folders.empty()) {
        const size_t end = folders.find(':');
        const std::string candidate = std::string(folders.substr(0, end)) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        folders = end == std::string_view::npos ? "" : folders.substr(end + 1);
    }
    return "";
}

namespace
{

// Writes the module to a file and runs the tool on it with arguments before the file's path.
ChildResult run_tool(const std::string &tool, std::vector<std::string> arguments,
                     const std::vector<uint8_t> &module)
{
    const std::string program = find_on_path(tool);
    if (program.empty()) {
        ChildResult missing;
        missing.err = tool + " is not on PATH";
        return missing;
    }
    TempDir dir;
    const std::string file = dir / "module.spv";
    write_text(file, std::string(module.begin(), module.end()));
    arguments.insert(arguments.begin(), program);
    arguments.push_back(file);
    return run_program(arguments);
}

bool succeeded(const ChildResult &result)
{
    return result.exited && result.status == 0;
}

} // namespace

testing::AssertionResult spirv_valid(const std::vector<uint8_t> &module)
{
    const ChildResult result = run_tool("spirv-val", {"--target-env", "vulkan1.1"}, module);
    if (succeeded(result))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "spirv-val refused the module:\n"
                                       << result.out << result.err << "\n"
                                       << spirv_disassemble(module);
}

std::string spirv_disassemble(const std::vector<uint8_t> &module)
{
    const ChildResult result =
        run_tool("spirv-dis", {"--raw-id", "--no-header", "--no-color", "--no-indent"}, module);
    EXPECT_TRUE(succeeded(result)) << "spirv-dis refused the module:\n" << result.err;
    return result.out;
}

std::vector<uint32_t> spirv_words(const std::vector<uint8_t> &module)
{
    EXPECT_EQ(module.size() % 4, 0u) << "a module is made of whole words";
    std::vector<uint32_t> words(module.size() / 4);
    for (size_t i = 0; i < words.size(); ++i)
        for (int byte = 0; byte < 4; ++byte)
            words[i] |= static_cast<uint32_t>(module[4 * i + byte]) << (8 * byte);
    return words;
}

std::vector<std::vector<uint32_t>> spirv_instructions(const std::vector<uint8_t> &module)
{
    const std::vector<uint32_t> words = spirv_words(module);
    std::vector<std::vector<uint32_t>> instructions;
    for (size_t at = 5; at < words.size();) {
        const size_t count = words[at] >> 16;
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
        for (std::string word; words >> word;)
            tokens.push_back(word);
        if (tokens.empty() || tokens[0][0] == ';')
            continue;
        if (tokens.size() > 2 && tokens[0][0] == '%' && tokens[1] == "=")
            tokens.erase(tokens.begin(), tokens.begin() + 2);
        instructions.push_back(tokens);
    }
    return instructions;
}
