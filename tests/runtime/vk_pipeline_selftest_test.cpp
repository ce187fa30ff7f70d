// The pipeline self-test on lavapipe with the validation layer on: against the build's shader
// census it passes without a validation message; censuses that give it no graphics pair or no
// usable entry fail it with its line and status 1.
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/vk.h"
#include "tests/support/guest_stage.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

namespace
{

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string Census = test_build_dir() + "/build/v301/shaders";

// Runs the self-test in a child with its caches in dir, from the test program where it lies
// or, with a census of its own, from a link in dir.
class SelftestRun
{
  public:
    // The build's jobs edited by edit, with their code, as the census of a linked program.
    void own_census(const std::function<void(Json &jobs)> &edit)
    {
        const std::string shaders = dir_ / "build/v301/shaders";
        fs::create_directories(shaders);
        fs::copy(Census + "/code", shaders + "/code", fs::copy_options::recursive);
        Json jobs = Json::parse(read_text(Census + "/jobs.json"));
        edit(jobs);
        write_text(shaders + "/jobs.json", jobs.dump(2));
    }

    ChildResult linked() const
    {
        return run_test_case_from(dir_.path(), "VkPipelineSelftest.DISABLED_Child_Run",
                                  {"ZYQ_VK_VALIDATION=1",
                                   "ZYQ_XLATE=" + std::string(test_translator_path()),
                                   "ZYQ_SHADER_CACHE=" + dir_ / "shaders",
                                   "ZYQ_PIPELINE_CACHE=" + dir_ / "pipeline-cache.bin"});
    }

    ChildResult here() const
    {
        const std::string shaders = dir_ / "shaders", pipelines = dir_ / "pipeline-cache.bin";
        return run_on_device({{"ZYQ_XLATE", test_translator_path()},
                              {"ZYQ_SHADER_CACHE", shaders.c_str()},
                              {"ZYQ_PIPELINE_CACHE", pipelines.c_str()}},
                             [] {
                                 EXPECT_EQ(vk_pipeline_selftest(), 0);
                                 fflush(stdout);
                             });
    }

    const TempDir &dir() const { return dir_; }

  private:
    TempDir dir_{true};
};

// The jobs of one stage dropped.
void drop_stage(Json &jobs, const std::string &stage)
{
    Json kept = Json::array();
    for (const Json &j : jobs)
        if (j["job"]["stage"] != stage)
            kept.push_back(j);
    jobs = kept;
}

} // namespace

TEST(VkPipelineSelftest, DISABLED_Child_Run)
{
    int status = vk_pipeline_selftest();
    fflush(stdout);
    EXPECT_EQ(status, 0);
}

TEST(VkPipelineSelftestThreads, PassesOnTheBuildsCensusWithoutAValidationMessage)
{
    SelftestRun run;
    ChildResult r = run.here();
    EXPECT_TRUE(ran_clean(r));
    // The build's census: 16 pairs and 12 compute shaders, all of them translated and built.
    EXPECT_NE(r.out.find("vk_pipeline selftest: graphics 16/16 census pairs ("), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(", compute 12/12, 0 shaders failed to translate; layouts "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("; dynamic state recorded 1; validation errors 0\n"
                         "vk_pipeline selftest: passed\n"),
              std::string::npos)
        << r.out;
    // Each pipeline's second lookup was a hit, and the pipeline files were saved.
    EXPECT_NE(r.out.find("; cache hits 28;"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(run.dir() / "pipeline-cache.bin"));
}

TEST(VkPipelineSelftestThreads, WithoutAGraphicsPairTheRunFailsAfterItsSummary)
{
    // Fragment shaders without a vertex shader of their source form no pair.
    SelftestRun run;
    run.own_census([](Json &jobs) { drop_stage(jobs, "vs"); });
    ChildResult r = run.linked();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("vk_pipeline selftest: graphics 0/0 census pairs (0 needed vertex outputs "
                         "added), compute 12/12, 0 shaders failed to translate;"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nvk_pipeline selftest: FAILED\n"), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.err, "vk validation "), 0u) << r.err;
}

TEST(VkPipelineSelftestThreads, FragmentShadersOfASourceTakeItsVertexShadersInTurn)
{
    // Two vertex and three fragment shaders of one source: three pairs; a job whose key is a
    // character short is not read; compute jobs without "local" run 1 x 1 x 1 groups.
    SelftestRun run;
    run.own_census([](Json &jobs) {
        Json kept = Json::array();
        int vs = 0, ps = 0;
        for (Json j : jobs) {
            const std::string stage = j["job"]["stage"];
            if (stage == "vs" ? vs++ >= 2 : stage == "ps" ? ps++ >= 4 : false)
                continue;
            if (stage != "cs")
                j["job"]["source"] = "one source";
            if (stage == "ps" && ps == 4)
                j["job"]["key"] = j["job"]["key"].get<std::string>().substr(1);
            if (stage == "cs")
                j["job"].erase("local");
            kept.push_back(j);
        }
        jobs = kept;
    });
    ChildResult r = run.linked();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("vk_pipeline selftest: graphics 3/3 census pairs ("), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("vk_pipeline selftest: passed\n"), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.err, "vk validation "), 0u) << r.err;
}

TEST(VkPipelineSelftestThreads, ACensusWithoutUsableJobsFailsAtOnce)
{
    SelftestRun run;
    run.own_census([](Json &jobs) {
        for (Json &j : jobs)
            j["job"]["key"] = j["job"]["key"].get<std::string>().substr(1);
    });
    ChildResult r = run.linked();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("vk_pipeline selftest: FAILED: no census entries\n"), std::string::npos)
        << r.out;
}

TEST(VkPipelineSelftestThreads, OfManyPairsSixtyFourAreTested)
{
    // The build's 16 pairs seven times over under other sources: 112 pairs, 64 of them tested.
    SelftestRun run;
    run.own_census([](Json &jobs) {
        Json more = Json::array();
        for (int copy = 0; copy < 7; copy++)
            for (Json j : jobs) {
                if (j["job"]["stage"] == "cs" && copy)
                    continue;
                j["job"]["source"] = j["job"]["source"].get<std::string>() + std::to_string(copy);
                more.push_back(j);
            }
        jobs = more;
    });
    ChildResult r = run.linked();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("vk_pipeline selftest: graphics 64/64 census pairs ("), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(", compute 12/12, "), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.err, "vk validation "), 0u) << r.err;
}
