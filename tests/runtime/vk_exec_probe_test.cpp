// The replay path probe as the real program runs it on lavapipe with the validation layer on,
// and the ways it fails: a replay that loses an op, a validation error, no device.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/modes.h"
#include "runtime/vk.h"
#include "runtime/vk_exec.h"
#include "tests/support/child.h"
#include "tests/support/guest_stage.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

namespace
{

const std::string PROGRAM = ZYQ_BUILD_DIR "/runtime/zyq";

// The lines of a run that passed, in order: the parts that print their line as they pass, then
// the summary block (the sync line is split around the present size, which is the window's).
const std::vector<std::string> PASSED_LINES = {
    "probe-vkexec: alias part passed (a texture created in a submission copies its GPU-written "
    "source, not the storage bytes; of two GPU writes to one range the newer one is copied, "
    "though the older entry heads the chain; 32768 texels compared)\n",
    "probe-vkexec: stale part passed (a texture created in a submission over a GPU-written "
    "texture of another shape takes the render where they overlap and the storage elsewhere; "
    "that copy reads the storage again after a CPU write; a CPU rewrite after the render leaves "
    "the storage bytes; 12288 bytes compared)\n",
    "probe-vkexec: sync part passed (111 submissions, fences 1..111, 110 completion callbacks in "
    "submit order on the completion thread, guest word visible after fence_wait, finish "
    "drained, present ",
    " exact, 0 validation errors)\n",
    "probe-vkexec: clear part passed (RGBA8 + D32 256x144: image clears outside a pass, "
    "scissored attachment clears in a pass on 2048 texels, read back exact, 0 validation "
    "errors)\n",
    "probe-vkexec: xfer part passed (B2B between CPU-visible pools, B2T + T2B round trip and T2T "
    "of a 64x64 RGBA8 texture exact, CLEAR_TEX exact, event WRITE + ADD, timestamp and "
    "samples-passed reports in guest memory after fence_wait, 36864 bytes compared, 0 "
    "validation errors)\n",
    "probe-vkexec: nvnx part passed (ClearBuffer then ReportValue in GPU order, a CPU-invisible "
    "pool fill copied out, Downsample 64x64 -> 32x32 within 1 of the 2x2 average, stencil view "
    "aspect of D24S8, 4224 bytes compared)\n",
    "probe-vkexec: c0 and zero parts passed (c0 tables, dispatch size, point size and base "
    "instance at their offsets, unbound slots zero; 16384 bytes of an unwritten physical-pool "
    "texture read zero, ZYQ_FIX_ZERO=1)\n",
};

const std::string MIRROR_PASSED =
    "probe-vkexec: mirror part passed (B2B and fill in a VRAM mirror written back by the fence, "
    "a CPU write between submissions mirrored, CPU bytes beside a fill kept, 16384 bytes "
    "compared)\n";
const std::string XFB_PASSED =
    "probe-vkexec: transform feedback part passed (ZYQ's shader a2f7735bb66a8479: two draws in "
    "one Begin and End, the records in guest memory and through a GPU copy, a full buffer "
    "dropping the rest, an instanced draw, 72 floats compared, target unchanged under "
    "discard)\n";

// The program with the validation layer on, the build's translator beside it and a shader cache
// of its own, in the memory mode given.
ChildResult run_probe(const std::vector<std::string> &settings)
{
    TempDir cache;
    std::vector<std::string> env = {"ZYQ_VK_VALIDATION=1", "ZYQ_SHADER_CACHE=" + cache.path()};
    env.insert(env.end(), settings.begin(), settings.end());
    return run_program({PROGRAM, "--probe-vkexec"}, env, "", 600);
}

// The lines follow one another in out, the first at its start.
void expect_lines_in_order(const std::string &out, const std::vector<std::string> &lines)
{
    EXPECT_TRUE(out.starts_with(lines.front())) << out;
    size_t at = 0;
    for (const std::string &line : lines) {
        size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\nafter " << at << " of\n" << out;
        at = found + line.size();
    }
    EXPECT_EQ(at, out.size()) << out;
}

} // namespace

// The replay, present and completion threads, hence the suite. With VRAM mirrors every part runs.
TEST(ProbeVkexecThreads, TheProgramPassesOnLavapipe)
{
    ChildResult r = run_probe({"ZYQ_MEMORY=mirror"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> lines = PASSED_LINES;
    lines.push_back(MIRROR_PASSED);
    lines.push_back(XFB_PASSED);
    expect_lines_in_order(r.out, lines);
    EXPECT_FALSE(has(r.out, "FAILED")) << r.out;
    EXPECT_FALSE(has(r.out, "skipped")) << r.out;
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
}

// Memory imported without mirrors, and a device without transform feedback: those two parts
// print their skip lines, and the run still passes.
TEST(ProbeVkexecThreads, PartsTheSetupCannotRunAreSkipped)
{
    ChildResult r = run_probe({"ZYQ_MEMORY=import", "ZYQ_VK_HIDE_EXT=VK_EXT_transform_feedback"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> lines = PASSED_LINES;
    lines.push_back("probe-vkexec: mirror part skipped (memory mode import)\n");
    lines.push_back(
        "probe-vkexec: transform feedback part skipped (no VK_EXT_transform_feedback)\n");
    expect_lines_in_order(r.out, lines);
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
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
    TempDir cache;
    expect_validation_error_fails(probe_vkexec, "probe-vkexec", "checks passed, 1 validation",
                                  shader_settings(cache.path()));
}

TEST(ProbeVkexecThreads, WithoutADeviceTheProbeFailsWithItsLine)
{
    expect_probe_fails_without_device(PROGRAM, "probe-vkexec");
}
