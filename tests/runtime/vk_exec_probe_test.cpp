// The replay path probe as the real program runs it on lavapipe with the validation layer on,
// and the ways it fails: a replay that loses an op, a validation error, no device.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/modes.h"
#include "runtime/vk.h"
#include "runtime/vk_exec.h"
#include "tests/support/child.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

namespace
{

const std::string PROGRAM = ZYQ_BUILD_DIR "/runtime/zyq";

} // namespace

// The replay, present and completion threads, hence the suite.
TEST(ProbeVkexecThreads, TheProgramPassesOnLavapipe)
{
    ChildResult r = run_program({PROGRAM, "--probe-vkexec"}, {"ZYQ_VK_VALIDATION=1"}, "", 600);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("probe-vkexec: sync part passed (111 submissions, fences 1..111, "
                                  "110 completion callbacks in submit order on the completion "
                                  "thread, guest word visible after fence_wait, finish drained, "
                                  "present "))
        << r.out;
    EXPECT_TRUE(has(r.out, " exact, 0 validation errors)\nprobe-vkexec: clear part passed (RGBA8 "
                           "+ D32 256x144: image clears outside a pass, scissored attachment "
                           "clears in a pass on 2048 texels, read back exact, 0 validation "
                           "errors)\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "FAILED")) << r.out;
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
    expect_validation_error_fails(probe_vkexec, "probe-vkexec", "checks passed, 1 validation");
}

TEST(ProbeVkexecThreads, WithoutADeviceTheProbeFailsWithItsLine)
{
    expect_probe_fails_without_device(PROGRAM, "probe-vkexec");
}
