// The boot prewarm, the stage-library prebuild and the warm-up modes on lavapipe with the
// validation layer counting. Shaders come through the shader manager as a game's would: their
// requests stored, their modules in its disk cache; a first run records pipeline states, a
// second reads the key file and builds them again before any draw.
#include <array>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/gfx_shader_internal.h"
#include "runtime/vk_pipeline_internal.h"
#include "tests/support/child.h"
#include "tests/support/pipeline_shaders.h"
#include "tests/support/shader_cache_entry.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

namespace
{

using namespace pipeline_shaders;

typedef std::array<uint8_t, 32> Id;

static const std::string ZYQ = test_build_dir() + "/runtime/zyq";

// The shaders of the tests, each one request: two vertex shaders, one fragment shader, one
// compute shader.
enum { VS1, FS, VS2, CS, SHADERS };

// A shader the manager knows: its request stored (while requests are recorded) and its module in
// the disk cache; the request id. seed makes the request distinct.
Id store_code(int stage, const std::string &text, const std::vector<uint8_t> &code)
{
    ShRequest req;
    EXPECT_TRUE(sh_request_make(stage, nullptr, code.data(), (uint32_t)code.size(), nullptr,
                                nullptr, &req));
    std::vector<uint32_t> words = spirv_assemble(text);
    EXPECT_TRUE(spirv_lib_valid(words.data(), words.size()));
    sh_cache_store(sh_request_cache_name(req.iid), req.iid, stage,
                   std::string((const char *)words.data(), words.size() * 4),
                   R"({"cbufs": [], "sbufs": [], "textures": [], "images": []})");
    sh_records_note(&req);
    Id id;
    memcpy(id.data(), req.iid, 32);
    return id;
}

Id store_shader(int stage, const std::string &text, uint8_t seed)
{
    return store_code(stage, text, std::vector<uint8_t>(96, seed));
}

// Compute shader number n, a request of its own.
Id store_compute(int n)
{
    std::vector<uint8_t> code(96, 0xc5);
    memcpy(code.data(), &n, sizeof n);
    return store_code(GFX_STAGE_CS, ComputeText, code);
}

std::array<Id, SHADERS> store_all()
{
    return {store_shader(GFX_STAGE_VS, vertex_text({}), 1),
            store_shader(GFX_STAGE_FS, fragment_text({}, {0}), 2),
            store_shader(GFX_STAGE_VS, vertex_text({}), 3),
            store_shader(GFX_STAGE_CS, ComputeText, 4)};
}

GfxShader *load(const Id &id)
{
    return gfx_shader_load_input(id.data(), 0);
}

// The recorded states: each vertex shader with the fragment shader.
VkPipeState recorded(const std::array<Id, SHADERS> &ids, int which)
{
    return state(load(ids[which ? VS2 : VS1]), load(ids[FS]));
}

// Where the runs keep their files: the pipeline and shader caches, and a stand-in translator
// file that identifies the translator (no shader is translated here).
struct Files {
    TempDir dir;
    std::string cache = dir / "pipeline-cache.bin", shaders = dir / "shader-cache",
                xlate = dir / "xlate";
    Files() { write_text(xlate, "a translator"); }
    std::vector<Setting> settings(std::vector<Setting> more = {}) const
    {
        std::vector<Setting> all = {{"ZYQ_PIPELINE_CACHE", cache.c_str()},
                                    {"ZYQ_SHADER_CACHE", shaders.c_str()},
                                    {"ZYQ_XLATE", xlate.c_str()}};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
    std::vector<std::string> env(std::vector<std::string> more = {}) const
    {
        std::vector<std::string> all = {"ZYQ_VK_VALIDATION=1", "ZYQ_PIPELINE_CACHE=" + cache,
                                        "ZYQ_SHADER_CACHE=" + shaders, "ZYQ_XLATE=" + xlate};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
};

// The first run: the shaders stored, both states built by the workers and recorded.
void record(const Files &f)
{
    ChildResult r = run_on_device(f.settings(), [] {
        vk_pipeline_async_enable();
        ASSERT_TRUE(ensure_init());
        std::array<Id, SHADERS> ids = store_all();
        for (int which = 0; which < 2; which++)
            EXPECT_NE(until_built(recorded(ids, which)), VK_NULL_HANDLE);
        vk_pipeline_shutdown();
    });
    ASSERT_TRUE(ran_clean(r));
    ASSERT_EQ(read_text(f.dir / "pipeline-keys.bin").size(), 16u + 2 * 424u);
}

// Waits up to 20 s for the library prebuild to have built n compute pipelines.
bool prebuilt_compute(uint64_t n)
{
    for (int i = 0; i < 2000 && stats().compute < n; i++)
        usleep(10000);
    return stats().compute >= n;
}

// Waits up to 20 s for the library prebuild to have handled all of its entries, so that a draw
// made afterwards finds what it kept instead of racing it for the same libraries.
bool prebuild_finished()
{
    uint64_t cs_draw;
    for (int i = 0; i < 2000 && lb_handled() < lb_entries(&cs_draw); i++)
        usleep(10000);
    return lb_handled() >= lb_entries(&cs_draw);
}

} // namespace

TEST(VkPipelinePrewarmThreads, ASecondRunReadsTheKeyFileAndPrewarms)
{
    Files f;
    record(f);
    ChildResult r = run_on_device(f.settings(), [] {
        vk_pipeline_async_enable();
        vk_pipeline_prewarm();
        VkPipeStats st = stats();
        EXPECT_EQ(st.graphics, 2u);
        EXPECT_EQ(st.async_built, 2u);
        std::array<Id, SHADERS> ids = store_all();
        for (int which = 0; which < 2; which++) {
            VkPipeState s = recorded(ids, which);
            int pending = 1;
            EXPECT_NE(vk_pipeline_graphics_async(&s, nullptr, &pending, 0), VK_NULL_HANDLE);
            EXPECT_EQ(pending, 0) << "prewarmed before the draw";
        }
        EXPECT_EQ(stats().hits, 2u);
        EXPECT_EQ(stats().graphics, 2u);
        EXPECT_TRUE(prebuilt_compute(1)) << "the compute shader of the warm list";
        vk_pipeline_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    std::string keys = f.dir / "pipeline-keys.bin";
    EXPECT_EQ(count_of(r.err, "vk_pipeline: prewarm: 2 records in " + keys +
                                  ": 2 pipelines built, 0 failed, 0 already built, 0 dropped "
                                  "(shader neither cached nor stored); shaders "),
              1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "records not built"), 0u) << "the prewarm took them";
    EXPECT_EQ(count_of(r.err, "shader: prewarm: 3 of 3 shaders ready"), 1u)
        << "the shared fragment shader is asked for once";
    EXPECT_EQ(count_of(r.err, "vk_pipeline: vertex output unions: 2 vertex shaders, 1.00 "
                              "locations each; 2 pairs read 1.00 each"),
              1u);
    EXPECT_EQ(count_of(r.err, "vk_pipeline: stage library prebuild: 1 compute pipelines and 0 "
                              "recorded variants' libraries (ZYQ_LIB_PREBUILD_KEEP 0) on 1 "
                              "idle-priority threads; library state clamp 0, polygon mode 0, "),
              1u);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("stage library prebuild (done|stopped): 1 of 1 "
                                                    "variants in [0-9]+ ms; kept: vertex 0 built "
                                                    "\\(avg 0.0 ms\\), 0 there; fragment 0 built "
                                                    "\\(avg 0.0 ms\\), 0 there; compute 1 built")))
        << r.err;
    EXPECT_EQ(count_of(r.err, "vk_pipeline: gpl: prebuilt libraries a draw used: "
                              "pre-rasterization 0, fragment shader 0; compute pipelines built on "
                              "the replay thread 0"),
              1u);
    EXPECT_EQ(read_text(keys).size(), 16u + 2 * 424u) << "prebuilds note no records";
}

TEST(VkPipelinePrewarmThreads, KeptLibrariesServeDrawsAndMissingShadersAreDropped)
{
    Files f;
    record(f);
    // The second vertex shader leaves the disk cache; its stored request cannot be translated.
    ChildResult clear = run_on_device(f.settings(), [] {
        vk_pipeline_async_enable();
        ASSERT_TRUE(ensure_init());
        std::vector<uint8_t> code(96, 3);
        ShRequest req;
        ASSERT_TRUE(
            sh_request_make(GFX_STAGE_VS, nullptr, code.data(), 96, nullptr, nullptr, &req));
        std::string entry = sh_cache_dir() + "/" + sh_request_cache_name(req.iid) + ".zsh";
        EXPECT_EQ(unlink(entry.c_str()), 0) << entry;
    });
    ASSERT_TRUE(ran_clean(clear));
    ChildResult r = run_on_device(f.settings({{"ZYQ_LIB_PREBUILD_KEEP", "2"}}), [] {
        vk_pipeline_async_enable();
        vk_pipeline_prewarm();
        EXPECT_EQ(stats().graphics, 1u);
        ASSERT_TRUE(prebuilt_compute(1));
        ASSERT_TRUE(prebuild_finished());
        // The vertex and fragment libraries of the first two warm entries were kept.
        plat_mutex_lock(&P.lock);
        PipeLibStats g = P.g;
        plat_mutex_unlock(&P.lock);
        EXPECT_EQ(g.lib_n[LIB_PRE_RASTER], 0u) << "the prebuild is not counted as draws' builds";
        // A state of the kept shaders that was never built links their prebuilt libraries.
        std::array<Id, SHADERS> ids = store_all();
        VkPipeState s = recorded(ids, 0);
        s.color_fmt[0] = NVN_FORMAT_R8;
        EXPECT_NE(until_built(s), VK_NULL_HANDLE);
        vk_pipeline_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, ": 1 pipelines built, 0 failed, 0 already built, 1 dropped "
                              "(shader neither cached nor stored)"),
              1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "vk_pipeline: stage library prebuild: 1 compute pipelines and 2 "
                              "recorded variants' libraries (ZYQ_LIB_PREBUILD_KEEP 2)"),
              1u);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("kept: vertex 1 built \\(avg [0-9.]+ ms\\), 0 "
                                                    "there; fragment 1 built")))
        << r.err;
    EXPECT_EQ(count_of(r.err, "vk_pipeline: gpl: prebuilt libraries a draw used: "
                              "pre-rasterization 1, fragment shader 1; "),
              1u)
        << r.err;
}

TEST(VkPipelinePrewarmThreads, WithPrebuildOffTheRecordsAreDroppedAndLibrariesStillPrebuilt)
{
    Files f;
    record(f);
    ChildResult r = run_on_device(f.settings({{"ZYQ_PIPE_PREBUILD", "0"}}), [] {
        vk_pipeline_async_enable();
        vk_pipeline_prewarm();
        EXPECT_EQ(stats().graphics, 0u);
        EXPECT_TRUE(prebuilt_compute(1));
        vk_pipeline_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk_pipeline: prebuild off (ZYQ_PIPE_PREBUILD=0); 2 records not "
                              "built"),
              1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "library state clamp 0, polygon mode 0, depth -w..w 1, samples 1"),
              1u)
        << "the default library state";
}

TEST(VkPipelinePrewarmThreads, NoPrewarmWhenBuildingIsSynchronous)
{
    Files f;
    record(f);
    ChildResult r = run_on_device(f.settings({{"ZYQ_PIPE_SYNC", "1"}}), [] {
        vk_pipeline_async_enable();
        vk_pipeline_prewarm();
        EXPECT_FALSE(P.ready) << "nothing set up";
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "prewarm"), 0u) << r.err;
}

TEST(VkPipelinePrewarmThreads, ShutdownStopsTheLibraryPrebuild)
{
    Files f;
    record(f);
    ChildResult r = run_on_device(f.settings({{"ZYQ_LIB_PREBUILD_THREADS", "1"}}), [] {
        vk_pipeline_async_enable();
        ASSERT_TRUE(ensure_init());
        // Many compute shaders on one idle-priority thread outlast an immediate shutdown.
        for (int i = 0; i < 300; i++)
            store_compute(i);
        vk_pipeline_prewarm();
        vk_pipeline_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m,
                                  std::regex("stage library prebuild stopped: ([0-9]+) of ([0-9]+) "
                                             "variants")))
        << r.err;
    EXPECT_LT(std::stoi(m[1]), std::stoi(m[2]));
    EXPECT_EQ(count_of(r.err, "stage library prebuild done"), 0u);
}

TEST(VkPipelinePrewarm, ThreadCountsFollowTheProcessors)
{
    const struct {
        int cpus, translators, builders, prebuilders;
    } cases[] = {{40, 16, 40, 10}, {100, 16, 64, 16}, {1, 1, 1, 1}, {4, 2, 4, 1}, {33, 16, 33, 8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cpus);
        EXPECT_EQ(prewarm_translators_for(c.cpus, -1), c.translators);
        EXPECT_EQ(prewarm_builders_for(c.cpus), c.builders);
        EXPECT_EQ(lb_threads_for(c.cpus, -1, 1000), c.prebuilders);
    }
    EXPECT_EQ(prewarm_translators_for(8, 0), 1) << "at least one";
    EXPECT_EQ(lb_threads_for(64, 40, 1000), 16) << "at most 16";
    EXPECT_EQ(lb_threads_for(64, -1, 3), 3) << "at most one per entry";
}

TEST(VkPipelinePrewarm, LibraryStateIsTheMostCommonRecordedState)
{
    uint64_t hist[16] = {}, samples[4] = {};
    LibState st = lb_state(hist, samples);
    EXPECT_EQ(st.clamp, 0);
    EXPECT_EQ(st.poly, 0);
    EXPECT_EQ(st.minus_w, 1) << "empty histograms: depth -w..w";
    EXPECT_EQ(st.samples, 1);
    hist[2] = hist[5] = 7;
    samples[1] = samples[3] = 4;
    st = lb_state(hist, samples);
    EXPECT_EQ(st.clamp, 0) << "bucket 2, the lower of a tie";
    EXPECT_EQ(st.poly, 1);
    EXPECT_EQ(st.minus_w, 0);
    EXPECT_EQ(st.samples, 2) << "8 samples only when strictly more common";
    samples[3] = 5;
    hist[13] = 9;
    st = lb_state(hist, samples);
    EXPECT_EQ(st.samples, 8);
    EXPECT_EQ(st.clamp, 1);
    EXPECT_EQ(st.poly, 2);
    EXPECT_EQ(st.minus_w, 1);
}

TEST(VkPipelinePrewarm, PrebuildEntriesComputeFirstThenKeptOthers)
{
    // In list order: vertex, compute, fragment of priority 1, fragment, compute, vertex.
    const uint8_t stages[] = {0, 5, 4, 4, 5, 0}, prios[] = {0, 0, 1, 0, 0, 0};
    GfxWarmEnt list[6] = {};
    for (int i = 0; i < 6; i++) {
        list[i].iid[0] = (uint8_t)i;
        list[i].stage = stages[i];
        list[i].prio = prios[i];
    }
    const struct {
        long keep, limit;
        std::vector<int> chosen;
    } cases[] = {
        {0, 1, {1, 4}},          // compute only; "1" keeps all
        {2, 1, {1, 4, 0, 3}},    // then the first two others of priority 0
        {9, 0, {1, 4, 0, 3, 5}}, // every other of priority 0
        {9, 3, {1, 4, 0}},       // the first three
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keep * 10 + c.limit);
        GfxWarmEnt out[6];
        size_t n = lb_choose(list, 6, c.keep, c.limit, out);
        std::vector<int> got;
        for (size_t i = 0; i < n; i++)
            got.push_back(out[i].iid[0]);
        EXPECT_EQ(got, c.chosen);
    }
}

// --- the warm-up modes as the real program runs them -----------------------------------------

namespace
{

// "shader-prepared.bin" of the entries, with extra bytes of a partial entry at the end.
std::string prepared(const std::vector<std::pair<int, Id>> &entries, size_t extra = 0)
{
    std::string file(16, 'h');
    for (const auto &[stage, id] : entries) {
        file += (char)stage;
        file += std::string(3, '\0');
        file.append((const char *)id.data(), 32);
    }
    return file + std::string(extra, 'x');
}

// Stores the shaders (and their requests, beside the key file) in a first run; their ids.
std::array<Id, SHADERS> seed(const Files &f)
{
    std::array<Id, SHADERS> ids;
    std::string saved = f.dir / "ids";
    ChildResult r = run_on_device(f.settings(), [&] {
        vk_pipeline_async_enable();
        ASSERT_TRUE(ensure_init());
        std::string text;
        for (const Id &id : store_all())
            text.append((const char *)id.data(), 32);
        write_text(saved, text);
        vk_pipeline_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    std::string text = read_text(saved);
    EXPECT_EQ(text.size(), sizeof ids);
    memcpy(ids.data(), text.data(), std::min(text.size(), sizeof ids));
    return ids;
}

ChildResult run_mode(const Files &f, const char *mode, std::vector<std::string> env = {})
{
    TempDir bin(true);
    return run_program_from(bin.path(), ZYQ, {mode}, f.env(env), 120);
}

const std::regex WarmLine("(^|\n)prepare-shaders: ([0-9]+) variants built into the driver cache "
                          "on ([0-9]+) threads in [0-9]+ ms\n");

} // namespace

TEST(VkPipelinePrepareShadersThreads, WarmShadersCompilesThePreparedList)
{
    Files f;
    std::array<Id, SHADERS> ids = seed(f);
    // Three entries and a partial fourth.
    write_text(
        f.dir / "shader-prepared.bin",
        prepared({{GFX_STAGE_VS, ids[VS1]}, {GFX_STAGE_FS, ids[FS]}, {GFX_STAGE_CS, ids[CS]}}, 10));
    ChildResult r = run_mode(f, "--warm-shaders");
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, WarmLine)) << r.out << r.err;
    EXPECT_EQ(m[2], "3");
    EXPECT_EQ(count_of(r.err, "vk validation "), 0u) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("stage library prebuild preparation done: 3 of "
                                                    "3 variants in [0-9]+ ms; kept: vertex 0 "
                                                    "built")))
        << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("driver cache only: vertex 1 \\(avg [0-9.]+ "
                                                    "ms\\), fragment 1 \\(avg [0-9.]+ ms\\), "
                                                    "compute 1 \\(avg [0-9.]+ ms\\); 0 failed, 0 "
                                                    "not in the shader cache")))
        << r.err;
    EXPECT_GE(read_text(f.dir / "pipeline-cache.bin").size(), 32u) << "the driver cache is saved";
}

// The count is of what was built, not of what the list asks for: a shader the cache lacks, and
// one whose entry is damaged (its stage changed in place), build nothing, and the run fails.
TEST(VkPipelinePrepareShadersThreads, WarmShadersCountsWhatItBuiltAndFailsOnTheRest)
{
    Files f;
    std::array<Id, SHADERS> ids = seed(f);
    Id unknown = {};
    unknown[0] = 0x5a;
    write_text(f.dir / "shader-prepared.bin", prepared({{GFX_STAGE_VS, ids[VS1]},
                                                        {GFX_STAGE_CS, unknown},
                                                        {GFX_STAGE_FS, ids[FS]},
                                                        {GFX_STAGE_CS, ids[CS]}}));
    for (const auto &e : std::filesystem::directory_iterator(f.shaders)) {
        std::string bytes = read_text(e.path());
        if (cache_entry_stage(bytes) != GFX_STAGE_CS)
            continue;
        cache_entry_set_stage(bytes, GFX_STAGE_VS);
        write_text(e.path(), bytes);
    }
    ChildResult r = run_mode(f, "--warm-shaders");
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, WarmLine)) << r.out << r.err;
    EXPECT_EQ(m[2], "2");
    EXPECT_EQ(count_of(r.err, "warm-shaders: 2 of 4 variants were not built (see the vk_pipeline "
                              "lines)\n"),
              1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "the disk cache entry is damaged (its checksum does not match its "
                              "contents); it is not used\n"),
              1u)
        << r.err;
    EXPECT_TRUE(has(r.err, "0 failed, 2 not in the shader cache")) << r.err;
    EXPECT_EQ(count_of(r.err, "vk validation "), 0u) << r.err;
}

TEST(VkPipelinePrepareShadersThreads, PrepareShadersTranslatesTheStoredRequestsFirst)
{
    Files f;
    std::array<Id, SHADERS> ids = seed(f);
    write_text(f.dir / "shader-prepared.bin", prepared({{GFX_STAGE_CS, ids[CS]}}));
    ChildResult r = run_mode(f, "--prepare-shaders");
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "prepare-shaders: 4 of 4 stored shader requests are in the shader "
                              "cache\n"),
              1u)
        << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, WarmLine)) << r.out;
    EXPECT_EQ(m[2], "1");
    EXPECT_EQ(count_of(r.err, "vk validation "), 0u) << r.err;
}

TEST(VkPipelinePrepareShadersThreads, FailingAndEmptyRuns)
{
    Files f;
    std::string list = f.dir / "shader-prepared.bin";
    // No list: the message with its full path, status 1.
    ChildResult none = run_mode(f, "--warm-shaders");
    ASSERT_TRUE(none.exited) << none.err;
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(
        count_of(none.err, "warm-shaders: no " + list + " (tools/prepare_shaders.py writes it)\n"),
        1u)
        << none.err;
    // No stored requests: the preparation cannot start.
    ChildResult unprepared = run_mode(f, "--prepare-shaders");
    ASSERT_TRUE(unprepared.exited) << unprepared.err;
    EXPECT_EQ(unprepared.status, 1);
    EXPECT_EQ(count_of(unprepared.err, "prepare-shaders: no "), 1u) << unprepared.err;
    // A list of 51 bytes holds no whole entry: nothing is compiled and nothing printed.
    write_text(list, std::string(51, 'x'));
    ChildResult empty = run_mode(f, "--warm-shaders");
    ASSERT_TRUE(empty.exited) << empty.err;
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(count_of(empty.out, "prepare-shaders:"), 0u) << empty.out;
    // Without a Vulkan device.
    for (const char *mode : {"--warm-shaders", "--prepare-shaders"}) {
        ChildResult r = run_mode(
            f, mode,
            {"VK_ICD_FILENAMES=/nonexistent/icd.json", "VK_DRIVER_FILES=/nonexistent/icd.json"});
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(count_of(r.err, std::string(mode + 2) + ": no Vulkan device\n"), 1u) << r.err;
    }
}
