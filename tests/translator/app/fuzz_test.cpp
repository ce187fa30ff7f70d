// Hostile jobs through the real serve loop: random programs of every instruction form and
// mutations of small programs (tests/translator/support/fuzz_programs.h), a fixed set of seeds.
// Every job gets exactly one reply naming it, the session ends cleanly, and every module
// reported "ok" passes spirv-val. The large run of this kind is bench/xlate_fuzz, by hand.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/translator/app/xlate_child.h"
#include "tests/translator/support/fuzz_programs.h"
#include "tests/translator/support/spirv_tools.h"

namespace
{

using Corvane::Graphics::Shader::Testing::FuzzJob;
using Corvane::Graphics::Shader::Testing::FuzzJobObject;
using Corvane::Graphics::Shader::Testing::MakeFuzzJob;

// A few seconds of jobs in the plain build; a sample of them under the sanitizers, which make
// each job several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t Seeds = 60;
#else
constexpr uint64_t Seeds = 600;
#endif

TEST(XlateFuzz, EveryJobIsAnsweredOnceAndEveryOkModuleIsValid)
{
    TempDir dir;
    const std::string code = dir / "code.bin";
    const std::string out = dir / "out";
    ServeSession serve;
    int ok = 0;
    for (uint64_t seed = 0; seed < Seeds; seed++) {
        const FuzzJob job = MakeFuzzJob(seed);
        write_text(code, std::string(job.Code.begin(), job.Code.end()));
        const std::string key = "s" + std::to_string(seed);
        const std::string reply = serve.Request("{\"job\": " + FuzzJobObject(job, key, code) +
                                                ", \"out\": \"" + out + "\"}");
        if (reply == "ok " + key) {
            ok++;
            const std::string module = read_text(out + "/" + key + ".spv");
            EXPECT_TRUE(spirv_valid(std::vector<uint8_t>(module.begin(), module.end())))
                << "seed " << seed << ", " << job.Origin;
        } else {
            EXPECT_EQ(reply.rfind("fail " + key + " ", 0), 0u)
                << "seed " << seed << ", " << job.Origin << ": " << reply;
        }
        std::filesystem::remove_all(out);
    }
    const ServeSession::End end = serve.Finish();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.output, "");
    // Both kinds of reply are exercised: the fuzzed jobs are neither all refused nor all taken.
    EXPECT_GT(ok, static_cast<int>(Seeds / 5));
    EXPECT_LT(ok, static_cast<int>(Seeds));
}

} // namespace
