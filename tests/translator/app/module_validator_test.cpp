// The check of every module before a job reports it translated: SPIRV-Tools' validator for
// Vulkan 1.1, in the process, or under a budget in a child process that gets what the job has
// left.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/Translation/Translator.h"
#include "Corvane.Graphics.Shader/TranslationBudget.h"
#include "app/ModuleValidator.h"
#include "tests/support/test_paths.h"
#include "tests/translator/app/xlate_child.h"
#include "tests/translator/support/fake_gpu_accessor.h"
#include "tests/translator/support/maxwell_assembler.h"

namespace
{

using Corvane::Graphics::Shader::InvalidModuleException;
using Corvane::Graphics::Shader::LimitExceededException;
using Corvane::Graphics::Shader::TranslationBudget;
using namespace Corvane::Graphics::Shader::Translation;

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

// The resident memory of this process in bytes.
uint64_t ResidentBytes()
{
    FILE *status = fopen("/proc/self/status", "r");
    unsigned long long kilobytes = 0;
    char line[256];
    while (status && fgets(line, sizeof line, status))
        if (sscanf(line, "VmRSS: %llu kB", &kilobytes) == 1)
            break;
    if (status)
        fclose(status);
    return kilobytes << 10;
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

// A compute program of one loop around ifs count: its module has about 2 * ifs blocks, all
// inside the loop, which the validator takes a time for that grows with the square of.
std::vector<uint8_t> LoopAroundIfs(int ifs)
{
    std::string source = "top:\n";
    for (int i = 0; i < ifs; i++)
        source += "@P0 BRA skip" + std::to_string(i) + "\nIADD R0, R0, 1\nskip" +
                  std::to_string(i) + ":\n";
    source += "@P1 BRA top\nSTG R0, R10\nEXIT\n";
    Corvane::Graphics::Shader::Testing::FakeGpuAccessor accessor;
    accessor.Code = Corvane::Graphics::Shader::Testing::MaxwellAssembler::Assemble(source).Bytes();
    return Translator::DecodeShader(
               0, accessor,
               {TargetLanguage::Spirv, TargetGraphicsApi::Vulkan, TranslationFlags::Compute})
        .Translate(false)
        .BinaryCode();
}

// The message of the LimitExceededException that Check raises for module, or "" when it raises
// none.
std::string LimitFailure(const std::vector<uint8_t> &module)
{
    try {
        ModuleValidator::Check(module);
        return "";
    } catch (const LimitExceededException &failure) {
        return failure.what();
    }
}

// Past SmallModuleBlocks a child process validates, within the time
// and the memory the job has left; it is gone when Check returns.
TEST(XlateModuleValidator, ALargeModuleIsValidatedWithinTheTimeOfTheJob)
{
    ModuleValidator::SetChildProgram(test_build_dir() + "/translator/zyq_module_check");
    constexpr TranslationBudget::Limits Limits = TranslationBudget::JobLimits;
    const std::vector<uint8_t> module = LoopAroundIfs(400);
    {
        const TranslationBudget budget(Limits);
        EXPECT_EQ(Refusal(module), "");
    }
    std::vector<uint8_t> broken = module;
    broken[12] = 1; // an id bound of 1: no id of the module lies below it
    {
        const TranslationBudget budget(Limits);
        EXPECT_EQ(Refusal(broken).rfind("The SPIR-V module fails validation at instruction ", 0),
                  0u);
    }

    TranslationBudget::Limits hurried = Limits;
    hurried.Time = std::chrono::milliseconds(50);
    const std::vector<uint8_t> slow = LoopAroundIfs(3000);
    {
        const TranslationBudget budget(hurried);
        EXPECT_EQ(LimitFailure(slow),
                  "The job takes longer than 50 ms, its time limit, in the module check.");
    }
    EXPECT_TRUE(ChildrenOf(getpid()).empty());

    // What this process holds already counts against the limit; the child gets 4 MiB more, of
    // the about 20 MiB the validator needs for the slow module.
    TranslationBudget::Limits tight = Limits;
    tight.Memory = (ResidentBytes() >> 20 << 20) + (uint64_t{4} << 20);
    const TranslationBudget budget(tight);
    const std::string failure = LimitFailure(slow);
    EXPECT_EQ(failure.rfind("The job needs more than the ", 0), 0u) << failure;
    EXPECT_NE(failure.find(" of its memory limit of " + std::to_string(tight.Memory >> 20) +
                           " MiB that are left in the module check."),
              std::string::npos)
        << failure;
    EXPECT_TRUE(ChildrenOf(getpid()).empty());
}

// A module past the cap fails before any validation, in the process or out of it.
TEST(XlateModuleValidator, AModuleLargerThanTheCapFailsBeforeTheCheck)
{
    std::vector<uint32_t> words = EmptyComputeShader();
    words.resize(ModuleValidator::MaxModuleSize / 4 + 1, 1 << 16 | 0); // OpNop
    const std::vector<uint8_t> module = Bytes(words);
    const TranslationBudget budget(TranslationBudget::JobLimits);
    EXPECT_EQ(LimitFailure(module), "The SPIR-V module of 16777220 bytes is larger than the 16 MiB "
                                    "that a job may check.");
    EXPECT_TRUE(ChildrenOf(getpid()).empty());
}

} // namespace
