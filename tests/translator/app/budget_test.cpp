// The budget of a whole job in the real serve loop: hostile programs end within the budget the
// session gives its jobs, failing with a reason that names the stage they were stopped in, and
// leave no process behind; the session serves the next job.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/translator/app/xlate_child.h"
#include "tests/translator/support/hostile_programs.h"
#include "tests/translator/support/maxwell_assembler.h"

namespace
{

using Corvane::Graphics::Shader::Testing::CrossingSsySource;
using Corvane::Graphics::Shader::Testing::MaxwellAssembler;
using Corvane::Graphics::Shader::Testing::NestedSsySource;

const char *const Stages[] = {
    "the reading of the job", "the decoding",
    "the translation",        "the structuring",
    "the SPIR-V generation",  "the writing of the SPIR-V module",
    "the module check",       "the writing of the result files",
};

// The stage a failure of the job's time names, or "" when reply is no such failure.
std::string StageOfTimeFailure(const std::string &reply, const std::string &key,
                               const std::string &limit)
{
    const std::string head = "fail " + key + " LimitExceededException: The job takes longer than " +
                             limit + ", its time limit, in ";
    if (reply.rfind(head, 0) != 0 || reply.back() != '.')
        return "";
    const std::string stage = reply.substr(head.size(), reply.size() - head.size() - 1);
    for (const char *known : Stages)
        if (stage == known)
            return stage;
    return "";
}

struct Hostile {
    const char *key;
    std::string source;
};

// A session whose jobs have 200 ms: the nested program needs minutes of the module check, the
// crossing one seconds of structuring and more of the check. Each fails naming its stage, with
// nothing left running, long before the default budget of 20 s would have ended it (a bound
// that no load makes a job of 200 ms pass); and the session goes on.
TEST(XlateBudget, HostileJobsEndWithinASmallBudgetNamingTheirStage)
{
    TempDir dir;
    const Hostile hostiles[] = {
        {"nested", NestedSsySource(500)},
        {"crossing", CrossingSsySource(1000)},
    };
    for (const Hostile &hostile : hostiles) {
        const std::vector<uint8_t> code = MaxwellAssembler::Assemble(hostile.source).Bytes();
        write_text(dir / (std::string(hostile.key) + ".bin"),
                   std::string(code.begin(), code.end()));
    }
    write_text(dir / "small.bin", [] {
        const std::vector<uint8_t> code = MaxwellAssembler::Assemble(NestedSsySource(3)).Bytes();
        return std::string(code.begin(), code.end());
    }());
    ServeSession serve({std::string(DwakXlate::TimeLimitVariable) + "=200"});
    const auto request = [&](const std::string &key) {
        return serve.Request("{\"job\": {\"key\": \"" + key +
                             "\", \"stage\": \"cs\", \"code\": \"" + dir / (key + ".bin") +
                             "\"}, \"out\": \"" + dir / "out" + "\"}");
    };
    for (const Hostile &hostile : hostiles) {
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = request(hostile.key);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(StageOfTimeFailure(reply, hostile.key, "200 ms"), "") << reply;
        EXPECT_LT(took, std::chrono::seconds(10)) << hostile.key;
        EXPECT_TRUE(ChildrenOf(serve.Pid()).empty()) << hostile.key;
    }
    EXPECT_EQ(request("small"), "ok small");
    EXPECT_FALSE(std::filesystem::exists(dir / "out/nested.spv"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out/crossing.spv"));
    EXPECT_EQ(serve.Finish().status, 0);
}

// With the default budget the crossing program, whose module is larger than the module check
// takes, fails with a limit of the job (the module cap, or under a sanitizer's slowness the
// time) and the session goes on.
TEST(XlateBudget, TheDefaultBudgetEndsTheCrossingProgram)
{
    TempDir dir;
    const std::vector<uint8_t> code = MaxwellAssembler::Assemble(CrossingSsySource(1000)).Bytes();
    write_text(dir / "crossing.bin", std::string(code.begin(), code.end()));
    ServeSession serve;
    const auto start = std::chrono::steady_clock::now();
    const std::string reply =
        serve.Request("{\"job\": {\"key\": \"crossing\", \"stage\": \"cs\", \"code\": \"" +
                      dir / "crossing.bin" + "\"}, \"out\": \"" + dir / "out" + "\"}");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(StageOfTimeFailure(reply, "crossing", "20 s") != "" ||
                reply.rfind("fail crossing LimitExceededException: The SPIR-V module of ", 0) == 0)
        << reply;
    EXPECT_LT(took, std::chrono::seconds(50));
    EXPECT_TRUE(ChildrenOf(serve.Pid()).empty());
    EXPECT_EQ(serve.Finish().status, 0);
}

} // namespace
