// The replay path probe as the real program runs it on lavapipe with the validation layer on,
// and the ways it fails: a replay that loses an op (one per part), a validation error, no device.
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/modes.h"
#include "runtime/vk.h"
#include "runtime/vk_exec.h"
#include "tests/support/child.h"
#include "tests/support/guest_stage.h"
#include "tests/support/probe_vkexec.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

namespace
{

const std::string PROGRAM = test_build_dir() + "/runtime/zyq";
const std::string Census = test_build_dir() + "/build/v301/shaders";

// The probe in a child of the test program with the op handler op replaced by handler.
ChildResult probe_without(uint32_t op, VkExecOpFn handler)
{
    return run_on_device(
        probe_vkexec_settings(),
        [op, handler] {
            probe_vkexec_expect();
            vk_exec_handlers[op] = handler;
            EXPECT_EQ(probe_vkexec(), 1);
        },
        600);
}

// The run failed in the draw part at the line failed, the draw part's line after it.
void expect_draw_failure(const ChildResult &r, const std::string &failed)
{
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with(
        failed + "probe-vkexec: the draw part failed; the parts after it were "
                 "skipped\n"
                 "probe-vkexec: FAILED (a draw check failed, 0 validation errors)\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "draw part passed")) << r.out;
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
}

// The lines of the parts that print their own as they pass, after the draw part's.
const std::string ALIAS_STALE_PASSED =
    "probe-vkexec: alias part passed (a texture created in a submission copies its GPU-written "
    "source, not the storage bytes; of two GPU writes to one range the newer one is copied, "
    "though the older entry heads the chain; 32768 texels compared)\n"
    "probe-vkexec: stale part passed (a texture created in a submission over a GPU-written "
    "texture of another shape takes the render where they overlap and the storage elsewhere; "
    "that copy reads the storage again after a CPU write; a CPU rewrite after the render leaves "
    "the storage bytes; 12288 bytes compared)\n"
    "probe-vkexec: sync part passed (";

const std::string XFER_PASSED =
    "probe-vkexec: xfer part passed (B2B between CPU-visible pools, B2T + T2B round trip and T2T "
    "of a 64x64 RGBA8 texture exact, CLEAR_TEX exact, event WRITE + ADD, timestamp and "
    "samples-passed reports in guest memory after fence_wait, 36864 bytes compared, 0 "
    "validation errors)\n";

// The summary lines after the indirect part's, up to the mirror part's.
const std::string NVNX_ZERO_PASSED =
    "probe-vkexec: nvnx part passed (ClearBuffer then ReportValue in GPU order, a CPU-invisible "
    "pool fill copied out, Downsample 64x64 -> 32x32 within 1 of the 2x2 average, stencil view "
    "aspect of D24S8, 4224 bytes compared)\n"
    "probe-vkexec: c0 and zero parts passed (c0 tables, dispatch size, point size and base "
    "instance at their offsets, unbound slots zero; 16384 bytes of an unwritten physical-pool "
    "texture read zero, ZYQ_FIX_ZERO=1)\n";

// The program with the validation layer on, its shader and pipeline caches in a folder of its
// own, and the settings.
ChildResult run_probe(const std::vector<std::string> &settings)
{
    TempDir dir(true);
    std::vector<std::string> env = {"ZYQ_VK_VALIDATION=1", ProbeVkexecExpected,
                                    "ZYQ_SHADER_CACHE=" + dir / "shaders",
                                    "ZYQ_PIPELINE_CACHE=" + dir / "pipeline-cache.bin"};
    env.insert(env.end(), settings.begin(), settings.end());
    return run_program({PROGRAM, "--probe-vkexec"}, env, "", 600);
}

} // namespace

// The replay, present and completion threads, hence the suite. Memory on lavapipe is imported
// host memory, so the mirror part prints its skip line (its own tests run it with mirrors).
TEST(ProbeVkexecThreads, TheProgramPassesOnLavapipe)
{
    ChildResult r = run_probe({});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("vk_pipeline selftest: graphics 16/16 census pairs")) << r.out;
    EXPECT_TRUE(has(r.out, "\nvk_pipeline selftest: passed\nprobe-vkexec: in-flight feedback "
                           "part passed (64 targets of 32 to 158 wide: "))
        << r.out;
    EXPECT_TRUE(has(r.out, "; every draw equal to its waited reference)\nprobe-vkexec: "
                           "samples-passed part passed ("))
        << r.out;
    EXPECT_TRUE(has(r.out, " for two draws across a pass restart)\nprobe-vkexec: feedback part "
                           "passed (pair "))
        << r.out;
    EXPECT_TRUE(has(r.out, " texels equal the reference in both sync modes; with the copy off "))
        << r.out;
    EXPECT_TRUE(has(r.out, " 0 skipped)\nprobe-vkexec: mrt part passed (census pair ")) << r.out;
    EXPECT_TRUE(has(r.out, "\nprobe-vkexec: sync part passed (111 submissions, fences 1..111, "
                           "110 completion callbacks in submit order on the completion "
                           "thread, guest word visible after fence_wait, finish drained, "
                           "present "))
        << r.out;
    EXPECT_TRUE(has(r.out, " exact, 0 validation errors)\nprobe-vkexec: clear part passed (RGBA8 "
                           "+ D32 256x144: image clears outside a pass, scissored attachment "
                           "clears in a pass on 2048 texels, read back exact, 0 validation "
                           "errors)\nprobe-vkexec: draw part passed (pipeline self-test; one "
                           "triangle of census pair "))
        << r.out;
    EXPECT_TRUE(
        has(r.out, "; 4 census compute shaders dispatched; alpha test greater ref 2 and "
                   "never discard every fragment and gequal 0 keeps the draw (36864 "
                   "texels); 0 validation errors)\nprobe-vkexec: layout part passed (the "
                   "same draw through independent sets 0 and 1 and the shared set 0: "
                   "36864 of 36864 texels equal)\n" +
                       XFER_PASSED +
                       "probe-vkexec: indirect part passed (DrawElementsIndirect with "
                       "GPU-copied arguments: count 3 texel-equal to the direct draw, count 0 "
                       "draws nothing, 73728 texels compared; 4 census compute shaders "
                       "dispatched indirectly)\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, ALIAS_STALE_PASSED)) << r.out;
    EXPECT_TRUE(r.out.ends_with(
        "4 census compute shaders dispatched indirectly)\n" + NVNX_ZERO_PASSED +
        "probe-vkexec: mirror part skipped (memory mode import)\n"
        "probe-vkexec: transform feedback part passed (ZYQ's shader a2f7735bb66a8479: two draws "
        "in one Begin and End, the records in guest memory and through a GPU copy, a full buffer "
        "dropping the rest, an instanced draw, 72 floats compared, target unchanged under "
        "discard)\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "FAILED")) << r.out;
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
}

// With VRAM mirrors, filled from the submit-time staging, every part runs.
TEST(ProbeVkexecThreads, WithVramMirrorsEveryPartRuns)
{
    ChildResult r = run_probe({"ZYQ_MEMORY=mirror"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, ALIAS_STALE_PASSED)) << r.out;
    EXPECT_TRUE(r.out.ends_with(
        NVNX_ZERO_PASSED +
        "probe-vkexec: mirror part passed (B2B and fill in a VRAM mirror written back by the "
        "fence, a CPU write between submissions mirrored, CPU bytes beside a fill kept, 16384 "
        "bytes compared)\n"
        "probe-vkexec: transform feedback part passed (ZYQ's shader a2f7735bb66a8479: two draws "
        "in one Begin and End, the records in guest memory and through a GPU copy, a full buffer "
        "dropping the rest, an instanced draw, 72 floats compared, target unchanged under "
        "discard)\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, " part skipped")) << r.out;
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
}

// Memory imported without mirrors, and a device without transform feedback: those two parts
// print their skip lines, and the run still passes.
TEST(ProbeVkexecThreads, PartsTheSetupCannotRunAreSkipped)
{
    ChildResult r = run_probe({"ZYQ_MEMORY=import", "ZYQ_VK_HIDE_EXT=VK_EXT_transform_feedback"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, ALIAS_STALE_PASSED)) << r.out;
    EXPECT_TRUE(r.out.ends_with(
        NVNX_ZERO_PASSED +
        "probe-vkexec: mirror part skipped (memory mode import)\n"
        "probe-vkexec: transform feedback part skipped (no VK_EXT_transform_feedback)\n"))
        << r.out;
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
}

// Indexed indirect draws that the replay drops leave the cleared target where the direct draw
// drew.
TEST(ProbeVkexecThreads, AReplayLosingIndirectDrawsFailsTheDrawPart)
{
    ChildResult r = probe_without(OP_DRAW_IDX_IND, [](VkExec *, uint32_t, const void *) {});
    expect_draw_failure(r, "");
    EXPECT_TRUE(has(r.out, "\nprobe-vkexec: FAILED: indirect draw with count 3: ")) << r.out;
    EXPECT_TRUE(has(r.out, " of 36864 texels differ from the direct draw\nprobe-vkexec: the draw "
                           "part failed"))
        << r.out;
    EXPECT_TRUE(has(r.out, "probe-vkexec: feedback part passed"))
        << "the indirect draws come after";
    EXPECT_FALSE(has(r.out, "probe-vkexec: mrt part passed")) << r.out;
}

// A census without compute jobs, beside a copy of the program: the pipeline self-test fails with
// its own lines, and the draw part stops there without a line of its own.
TEST(ProbeVkexecThreads, ACensusWithoutComputeShadersFailsTheDrawPart)
{
    namespace fs = std::filesystem;
    TempDir dir(true);
    const std::string shaders = dir / "build/v301/shaders";
    fs::create_directories(shaders);
    fs::copy(Census + "/code", shaders + "/code", fs::copy_options::recursive);
    nlohmann::ordered_json jobs = nlohmann::ordered_json::parse(read_text(Census + "/jobs.json"));
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (const auto &j : jobs)
        if (j["job"]["stage"] != "cs")
            kept.push_back(j);
    write_text(shaders + "/jobs.json", kept.dump(2));
    fs::copy_file(PROGRAM, dir / "zyq");
    ChildResult r = run_program(
        {dir / "zyq", "--probe-vkexec"},
        {"ZYQ_VK_VALIDATION=1", "ZYQ_XLATE=" + std::string(test_translator_path()),
         "ZYQ_SHADER_CACHE=" + dir / "shaders", "ZYQ_PIPELINE_CACHE=" + dir / "pipeline-cache.bin"},
        "", 600);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("vk_pipeline selftest: graphics 16/16 census pairs")) << r.out;
    EXPECT_TRUE(
        r.out.ends_with(", compute 0/0, 0 shaders failed to translate; layouts 2 (2 push); "
                        "cache hits 16; dynamic state recorded 1; validation errors 0\n"
                        "vk_pipeline selftest: FAILED\n"
                        "probe-vkexec: the draw part failed; the parts after it were "
                        "skipped\n"
                        "probe-vkexec: FAILED (a draw check failed, 0 validation errors)\n"))
        << r.out;
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
}

// Without texture bindings no pair's draw depends on what it samples.
TEST(ProbeVkexecThreads, AReplayLosingTextureBindingsFailsTheFeedbackPart)
{
    ChildResult r = probe_without(OP_BIND_TEX, [](VkExec *, uint32_t, const void *) {});
    expect_draw_failure(r, "probe-vkexec: FAILED: none of 16 census pairs both sampled the target "
                           "it writes and used what it sampled\n"
                           "probe-vkexec: FAILED: feedback part failed\n");
}

// Without REPORT_COUNTER the zeroed report stays zero.
TEST(ProbeVkexecThreads, AReplayLosingCounterReportsFailsTheSamplesPassedPart)
{
    ChildResult r = probe_without(OP_REPORT_COUNTER, [](VkExec *, uint32_t, const void *) {});
    expect_draw_failure(r, "probe-vkexec: FAILED: one draw counted no samples passed\n"
                           "probe-vkexec: FAILED: feedback part failed\n");
    EXPECT_TRUE(has(r.out, "probe-vkexec: in-flight feedback part passed")) << r.out;
    EXPECT_FALSE(has(r.out, "probe-vkexec: feedback part passed")) << r.out;
}

// A replay that loses the scissored colour clear leaves its box in the first clear's colour: the
// clear part's check fails at the box's first texel, a line names the part, and the run ends in
// the FAILED summary with status 1.
TEST(ProbeVkexecThreads, AReplayLosingTheScissoredClearFailsTheClearPart)
{
    ChildResult r = run_on_device(
        {},
        [] {
            static VkExecOpFn clear = vk_exec_handlers[OP_CLEAR_COLOR];
            vk_exec_handlers[OP_CLEAR_COLOR] = [](VkExec *ex, uint32_t op, const void *payload) {
                const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
                if (memcmp(((const p_clear_color *)payload)->rgba, red, sizeof red))
                    clear(ex, op, payload);
            };
            EXPECT_EQ(probe_vkexec(), 1);
        },
        600);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("probe-vkexec: FAILED: colour texel (40,24) is ff996633, "
                                "expected ff0000ff\n"
                                "probe-vkexec: the clear part failed; the parts after it were "
                                "skipped\n"
                                "probe-vkexec: FAILED (a clear or xfer check failed, 0 validation "
                                "errors)\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "clear part passed")) << r.out;
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
}

// A completion callback waiting for a fence far ahead holds back every callback queued after it:
// the sync part sees fence_wait return before the callbacks of its submissions ran, and the run
// stops there.
TEST(ProbeVkexecThreads, AStalledCompletionQueueFailsTheSyncPart)
{
    ChildResult r = run_on_device(
        {},
        [] {
            ASSERT_EQ(vk_init(), 1);
            vk_completion_add(1u << 30, [](void *) {}, nullptr);
            EXPECT_EQ(probe_vkexec(), 1);
        },
        120);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("probe-vkexec: FAILED: ")) << r.out;
    EXPECT_TRUE(
        r.out.ends_with("\nprobe-vkexec: the sync part failed; the parts after it were "
                        "skipped\n"
                        "probe-vkexec: FAILED (a sync check failed, 0 validation errors)\n"))
        << r.out;
    EXPECT_EQ(count_of(r.out, "\n"), 3u) << r.out;
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
}

TEST(ProbeVkexecThreads, AValidationErrorFailsAPassingRun)
{
    expect_validation_error_fails(probe_vkexec, "probe-vkexec", "checks passed, 1 validation",
                                  probe_vkexec_settings());
}

TEST(ProbeVkexecThreads, WithoutADeviceTheProbeFailsWithItsLine)
{
    expect_probe_fails_without_device(PROGRAM, "probe-vkexec");
}
