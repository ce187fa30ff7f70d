// The limits of a translation: a program that needs more of one fails with the limit's message,
// whatever it is, and the translator's own uses without a budget are not limited.
#include "Corvane.Graphics.Shader/TranslationBudget.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/Translation/Translator.h"
#include "tests/translator/support/fake_gpu_accessor.h"
#include "tests/translator/support/maxwell_assembler.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Translation;
using Corvane::Graphics::Shader::Testing::FakeGpuAccessor;
using Corvane::Graphics::Shader::Testing::MaxwellAssembler;

constexpr TranslationOptions Compute{TargetLanguage::Spirv, TargetGraphicsApi::Vulkan,
                                     TranslationFlags::Compute};

// Limits no test program comes near, to lower one at a time.
constexpr TranslationBudget::Limits Generous = {
    .Instructions = 1 << 20,
    .Blocks = 1 << 20,
    .IrNodes = 1 << 24,
    .Time = std::chrono::hours(1),
    .Memory = uint64_t{1} << 40,
};

// A compute program of branches: 3 instructions and one block per round, then EXIT.
std::string Program(int rounds)
{
    std::string source;
    for (int round = 0; round < rounds; round++)
        source += "IADD R0, R0, 1\n@P0 BRA next" + std::to_string(round) + "\nNOP\nnext" +
                  std::to_string(round) + ":\n";
    return source + "EXIT\n";
}

// The message the translation of source fails with under limits, or "" when it succeeds.
std::string FailureUnder(const TranslationBudget::Limits &limits, const std::string &source)
{
    FakeGpuAccessor accessor;
    accessor.Code = MaxwellAssembler::Assemble(source).Bytes();
    const TranslationBudget budget(limits);
    try {
        Translator::DecodeShader(0, accessor, Compute).Translate(false);
        return "";
    } catch (const LimitExceededException &failure) {
        return failure.what();
    }
}

TEST(TranslationBudget, AProgramPastALimitFailsNamingIt)
{
    const std::string program = Program(200);
    ASSERT_EQ(FailureUnder(Generous, program), "");

    struct Case {
        TranslationBudget::Limits limits;
        const char *failure;
    };
    Case cases[] = {
        {Generous, "The shader needs more than 500 decoded instructions, the limit of a job."},
        {Generous, "The shader needs more than 100 decoded blocks, the limit of a job."},
        {Generous,
         "The shader needs more than 1000 nodes of intermediate representation, the limit of a "
         "job."},
        // The time is up before the decoding starts.
        {Generous, "The job takes longer than 0 s, its time limit, in the reading of the job."},
    };
    cases[0].limits.Instructions = 500;
    cases[1].limits.Blocks = 100;
    cases[2].limits.IrNodes = 1000;
    cases[3].limits.Time = std::chrono::seconds(0);
    for (const Case &c : cases)
        EXPECT_EQ(FailureUnder(c.limits, program), c.failure);
}

TEST(TranslationBudget, OnlyTheInnermostBudgetCountsAndNoneLimitsNothing)
{
    const std::string program = Program(50);
    TranslationBudget::Limits tight = Generous;
    tight.Instructions = 10;
    {
        const TranslationBudget outer(tight);
        EXPECT_EQ(FailureUnder(Generous, program), "");
        EXPECT_TRUE(TranslationBudget::TimeLeft().has_value());
    }
    EXPECT_FALSE(TranslationBudget::TimeLeft().has_value());
    FakeGpuAccessor accessor;
    accessor.Code = MaxwellAssembler::Assemble(program).Bytes();
    EXPECT_NO_THROW(Translator::DecodeShader(0, accessor, Compute).Translate(false));
}

} // namespace
