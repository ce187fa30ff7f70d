// The shader service probe as the real program runs it: against the build's census and
// translator it passes; with a census it cannot use, a shader that does not translate or no
// census at all it fails with its line and status 1.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace
{

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string Program = test_build_dir() + "/runtime/zyq";
const std::string Census = test_build_dir() + "/build/v301/shaders";
const std::string Translator = "ZYQ_XLATE=" + test_build_dir() + "/translator/zyq_xlate";

const char *const Passed =
    "probe-shader: passed (32 shaders, 32 cache hits, service survived malformed request)\n";

// The program's last line of standard output.
std::string last_line(const std::string &out)
{
    size_t end = out.size() && out.back() == '\n' ? out.size() - 1 : out.size();
    size_t start = out.rfind('\n', end ? end - 1 : 0);
    return out.substr(start == std::string::npos ? 0 : start + 1);
}

// The program linked into a folder of the build's file system, with a census of its own there:
// the build's jobs edited by edit, and their code.
class OwnCensus
{
  public:
    explicit OwnCensus(const std::function<void(Json &jobs, const std::string &code)> &edit)
        : dir_(true)
    {
        const std::string shaders = dir_ / "build/v301/shaders";
        fs::create_directories(shaders);
        fs::copy(Census + "/code", shaders + "/code", fs::copy_options::recursive);
        Json jobs = Json::parse(read_text(Census + "/jobs.json"));
        edit(jobs, shaders + "/code");
        write_text(shaders + "/jobs.json", jobs.dump(2));
        EXPECT_EQ(link(Program.c_str(), (dir_ / "zyq").c_str()), 0);
    }

    ChildResult run(const std::vector<std::string> &env = {}) const
    {
        std::vector<std::string> all = {Translator};
        all.insert(all.end(), env.begin(), env.end());
        return run_program({dir_ / "zyq", "--probe-shader"}, all);
    }

  private:
    TempDir dir_;
};

// The first jobs of each stage, and those of the others.
void keep_per_stage(Json &jobs, int vs, int ps, int cs)
{
    Json kept = Json::array();
    int left[3] = {vs, ps, cs};
    for (const Json &j : jobs) {
        const std::string stage = j["job"]["stage"];
        int &n = left[stage == "vs" ? 0 : stage == "ps" ? 1 : 2];
        if (n > 0) {
            n--;
            kept.push_back(j);
        }
    }
    jobs = kept;
}

} // namespace

TEST(ProbeShader, TheProgramPassesWithTheBuildsCensusAndTranslator)
{
    ChildResult r = run_program({Program, "--probe-shader"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, Passed) << r.err;
}

// Entries without key, stage or c1, with a key of another length, or with code another entry
// already has are not picked; with 31 usable shaders the probe fails.
TEST(ProbeShader, UnusableEntriesAreNotPicked)
{
    OwnCensus census([](Json &jobs, const std::string &code) {
        keep_per_stage(jobs, 11, 11, 10);
        Json broken = Json::array();
        for (const char *field : {"key", "stage", "c1"}) {
            Json j = jobs[0];
            j["job"].erase(field);
            broken.push_back(j);
        }
        Json short_key = jobs[1];
        short_key["job"]["key"] = std::string(63, 'a');
        broken.push_back(short_key);
        for (const Json &j : broken)
            jobs.push_back(j);
        // The last compute job's code under another key, in place of its own.
        Json &last = jobs[31];
        const std::string twin = std::string(64, 'b');
        fs::copy_file(code + "/" + jobs[30]["job"]["key"].get<std::string>() + ".code",
                      code + "/" + twin + ".code");
        last["job"]["key"] = twin;
    });
    ChildResult r = census.run();
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "probe-shader: FAILED: only 31 census shaders usable\n") << r.err;
}

// The picks spread over each stage's entries: a census of all the build's shaders passes, one
// with fewer than wanted of a stage fails with the number it got.
TEST(ProbeShader, StagesWithFewerEntriesGiveFewerPicks)
{
    OwnCensus full([](Json &, const std::string &) {});
    ChildResult r = full.run();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, Passed);

    OwnCensus few([](Json &jobs, const std::string &) { keep_per_stage(jobs, 16, 16, 4); });
    r = few.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "probe-shader: FAILED: only 26 census shaders usable\n") << r.err;
}

// A census shader whose code the translator refuses fails the first pass, and the probe's
// cache folder is removed all the same.
TEST(ProbeShader, AShaderThatDoesNotTranslateFailsTheProbe)
{
    std::string key;
    OwnCensus census([&](Json &jobs, const std::string &code) {
        key = jobs[0]["job"]["key"];
        write_text(code + "/" + key + ".code", std::string(96, '\xFF'));
    });
    TempDir tmp;
    ChildResult r = census.run({"TMPDIR=" + tmp.path()});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_line(r.out), "probe-shader: FAILED: shader " + key + " did not translate\n")
        << r.out << r.err;
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "the probe's cache folder is gone";
}

// Without a translator nothing translates.
TEST(ProbeShader, WithoutATranslatorTheFirstShaderFails)
{
    ChildResult r = run_program({Program, "--probe-shader"}, {"ZYQ_XLATE=/no/such/zyq_xlate"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_line(r.out).rfind("probe-shader: FAILED: shader ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" did not translate\n"), std::string::npos) << r.out;
}

// A program with no census at or above its folder says which tool writes one.
TEST(ProbeShader, WithoutACensusTheProbeNamesTheToolThatWritesIt)
{
    TempDir dir;
    fs::copy_file(Program, dir / "zyq");
    ChildResult r = run_program({dir / "zyq", "--probe-shader"}, {Translator});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "probe-shader: FAILED: build/v301/shaders/jobs.json not found (run "
                     "tools/shader_census.py)\n");
}

// The census reads as the draw checks' reader scans it too: each job runs from its job mark to
// the next origin mark and holds key, stage, c1 and source before it; vertex and fragment jobs
// pair by source, and every compute job names its workgroup.
TEST(ProbeShader, TheCensusReadsAsTheDrawChecksScanIt)
{
    const std::string text = read_text(Census + "/jobs.json");
    ASSERT_FALSE(text.empty());
    std::map<std::string, std::string> stages_of_source;
    int jobs = 0, locals = 0;
    for (size_t at = text.find("\"job\": {"); at != std::string::npos;
         at = text.find("\"job\": {", at + 8)) {
        const size_t end = text.find("\"origin\": ", at);
        ASSERT_NE(end, std::string::npos);
        std::map<std::string, std::string> fields;
        for (const char *name : {"key", "stage", "c1", "source"}) {
            const std::string mark = std::string("\"") + name + "\": \"";
            const size_t field = text.find(mark, at);
            ASSERT_LT(field, end) << name;
            const size_t value = field + mark.size(), close = text.find('"', value);
            ASSERT_LT(close, end) << name;
            fields[name] = text.substr(value, close - value);
        }
        EXPECT_EQ(fields["key"].size(), 64u);
        EXPECT_TRUE(fs::exists(Census + "/code/" + fields["key"] + ".code"));
        const size_t local = text.find("\"local\": [", at);
        if (fields["stage"] == "cs") {
            ASSERT_LT(local, end);
            EXPECT_LT(local, text.find("\"source\": ", at)) << "the probe reads it before source";
            locals++;
        }
        stages_of_source[fields["source"]] += fields["stage"];
        jobs++;
    }
    EXPECT_EQ(jobs, 45) << "16 pairs, 12 compute shaders and the transform-feedback vertex shader";
    EXPECT_EQ(locals, 12);
    int pairs = 0;
    for (const auto &[source, stages] : stages_of_source)
        pairs += stages == "vsps";
    EXPECT_EQ(pairs, 16);
}
