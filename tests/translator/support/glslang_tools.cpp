#include "tests/translator/support/glslang_tools.h"

#include <sstream>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "tests/translator/support/spirv_tools.h"

namespace
{

using Corvane::Graphics::Shader::ShaderStage;

// The stage names glslangValidator takes after -S.
const char *StageName(ShaderStage stage)
{
    switch (stage) {
    case ShaderStage::Compute:
        return "comp";
    case ShaderStage::Vertex:
        return "vert";
    case ShaderStage::TessellationControl:
        return "tesc";
    case ShaderStage::TessellationEvaluation:
        return "tese";
    case ShaderStage::Geometry:
        return "geom";
    case ShaderStage::Fragment:
    case ShaderStage::Count:
        break;
    }
    return "frag";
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

} // namespace

testing::AssertionResult glsl_compiled(const std::string &text, ShaderStage stage,
                                       std::vector<uint8_t> &module)
{
    const std::string compiler = find_on_path("glslangValidator");
    if (compiler.empty())
        return testing::AssertionFailure() << "glslangValidator is not on PATH";
    TempDir dir;
    const std::string source = dir / "shader.glsl";
    const std::string output = dir / "shader.spv";
    write_text(source, text);
    const ChildResult result = run_program({compiler, "-V", "--target-env", "vulkan1.1", "-S",
                                            StageName(stage), "-o", output, source});
    if (!result.exited || result.status != 0)
        return testing::AssertionFailure() << "glslangValidator refused the text:\n"
                                           << result.out << result.err << "\n"
                                           << Numbered(text);
    const std::string bytes = read_text(output);
    module.assign(bytes.begin(), bytes.end());
    if (testing::AssertionResult valid = spirv_valid(module); !valid)
        return valid << "\nfrom the text:\n" << Numbered(text);
    return testing::AssertionSuccess();
}

testing::AssertionResult glsl_accepted(const std::string &text, ShaderStage stage)
{
    std::vector<uint8_t> module;
    return glsl_compiled(text, stage, module);
}
