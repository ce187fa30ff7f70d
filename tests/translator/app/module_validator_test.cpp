// The check of every module before a job reports it translated: SPIRV-Tools' validator for
// Vulkan 1.1, in the process.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "app/ModuleValidator.h"

namespace
{

using Corvane::Graphics::Shader::InvalidModuleException;

// An empty compute shader: "main" that returns at once.
std::vector<uint32_t> EmptyComputeShader()
{
    return {
        0x07230203,    0x00010300, 0,  5,          0,    // header, id bound 5
        2 << 16 | 17,  1,                                // OpCapability Shader
        3 << 16 | 14,  0,          1,                    // OpMemoryModel Logical GLSL450
        5 << 16 | 15,  5,          3,  0x6E69616D, 0,    // OpEntryPoint GLCompute %3 "main"
        6 << 16 | 16,  3,          17, 1,          1, 1, // OpExecutionMode %3 LocalSize 1 1 1
        2 << 16 | 19,  1,                                // %1 = OpTypeVoid
        3 << 16 | 33,  2,          1,                    // %2 = OpTypeFunction %1
        5 << 16 | 54,  1,          3,  0,          2,    // %3 = OpFunction %1 None %2
        2 << 16 | 248, 4,                                // %4 = OpLabel
        1 << 16 | 253,                                   // OpReturn
        1 << 16 | 56,                                    // OpFunctionEnd
    };
}

std::vector<uint8_t> Bytes(const std::vector<uint32_t> &words)
{
    std::vector<uint8_t> bytes(words.size() * 4);
    memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

// The message of the failure Check raises for module, or "" when it passes.
std::string Refusal(const std::vector<uint8_t> &module)
{
    try {
        ModuleValidator::Check(module);
        return "";
    } catch (const InvalidModuleException &failure) {
        return failure.what();
    }
}

TEST(XlateModuleValidator, AValidModulePasses)
{
    EXPECT_EQ(Refusal(Bytes(EmptyComputeShader())), "");
}

TEST(XlateModuleValidator, AnInvalidModuleFailsWithTheValidatorsMessage)
{
    // The entry point's return goes missing: its block has no terminator.
    std::vector<uint32_t> words = EmptyComputeShader();
    words.erase(words.end() - 2);
    const std::string refusal = Refusal(Bytes(words));
    EXPECT_EQ(refusal.rfind("The SPIR-V module fails validation at instruction ", 0), 0u)
        << refusal;
    EXPECT_NE(refusal.find("OpFunctionEnd"), std::string::npos) << refusal;

    // A stage the Vulkan environment does not have.
    words = EmptyComputeShader();
    words[11] = 6; // Kernel
    EXPECT_NE(Refusal(Bytes(words)), "");
}

TEST(XlateModuleValidator, BytesThatAreNoWholeWordsFail)
{
    std::vector<uint8_t> module = Bytes(EmptyComputeShader());
    module.push_back(0);
    EXPECT_EQ(Refusal(module), "The SPIR-V module of 141 bytes is not made of whole words.");
    EXPECT_NE(Refusal({}), "");
}

} // namespace
