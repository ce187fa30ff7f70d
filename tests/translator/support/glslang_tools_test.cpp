/*
 * Checks the GLSL helpers from text to result. A compute text is compiled and its module run on a
 * Vulkan device, a text with an undeclared name must fail with a readable message, and one
 * fragment text is tried under two stages.
 */
#include "tests/translator/support/glslang_tools.h"

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/translator/support/vulkan_harness.h"

namespace
{

using Corvane::Graphics::Shader::ShaderStage;

// Each workgroup writes its index times three into its word of the buffer at binding 2.
const char *const Tripling = R"(#version 460 core
layout (local_size_x = 1) in;
layout (set = 0, binding = 2, std430) buffer Words { uint words[]; };
void main()
{
    words[gl_WorkGroupID.x] = gl_WorkGroupID.x * 3u;
}
)";

TEST(GlslangToolsThreads, ACompiledTextRunsOnTheDevice)
{
    std::vector<uint8_t> module;
    ASSERT_TRUE(glsl_compiled(Tripling, ShaderStage::Compute, module));
    std::vector<HarnessBuffer> buffers(1);
    buffers[0].binding = 2;
    // Four words of four bytes, one for each of the four workgroups dispatched below; workgroup 3
    // fills the last with 9.
    buffers[0].data.resize(4 * 4);
    ASSERT_TRUE(VulkanHarness::Get().Dispatch(module, buffers, 4));
    uint32_t words[4];
    memcpy(words, buffers[0].data.data(), sizeof words);
    EXPECT_THAT(words, ::testing::ElementsAre(0u, 3u, 6u, 9u));
}

TEST(GlslangToolsThreads, ARefusedTextFailsWithTheCompilersMessageAndTheNumberedText)
{
    const std::string broken = "#version 460 core\nvoid main()\n{\n    undeclared = 1;\n}\n";
    const testing::AssertionResult result = glsl_accepted(broken, ShaderStage::Fragment);
    EXPECT_FALSE(result);
    EXPECT_THAT(result.message(), ::testing::HasSubstr("undeclared"));
    // The assignment is the fourth line, and its own indent of four spaces follows the one space
    // of the number's prefix.
    EXPECT_THAT(result.message(), ::testing::HasSubstr("4:     undeclared = 1;"));
}

TEST(GlslangToolsThreads, TheStageDecidesWhatTheTextMayUse)
{
    const std::string fragment = "#version 460 core\nlayout (location = 0) out vec4 colour;\n"
                                 "void main()\n{\n    colour = gl_FragCoord;\n}\n";
    EXPECT_TRUE(glsl_accepted(fragment, ShaderStage::Fragment));
    // gl_FragCoord is built in for fragment shaders only, so the same text has an undeclared name
    // as a vertex shader.
    EXPECT_FALSE(glsl_accepted(fragment, ShaderStage::Vertex));
}

} // namespace
