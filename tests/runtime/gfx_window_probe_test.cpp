// The window probe as the real program runs it under the test display on lavapipe with the
// validation layer on, and the checks it fails: a validation error, no device.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "runtime/modes.h"
#include "runtime/vk.h"
#include "tests/support/child.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

namespace
{

const std::string PROGRAM = ZYQ_BUILD_DIR "/runtime/zyq";

} // namespace

// The window, present, vsync and device threads, hence the suite.
TEST(ProbeWindowThreads, TheProgramPassesOnLavapipe)
{
    ChildResult r = run_program({PROGRAM, "--probe-window"}, {"ZYQ_VK_VALIDATION=1"}, "", 600);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("probe-window: 300 presents, readback 1280x720 exact\n"
                                  "probe-window: focus off/on pushed 2 messages (15)\n"
                                  "probe-window: cursor released by Esc and title bar "
                                  "activation, recaptured by a click\n"
                                  "probe-window: resized to 1280x720, presents still exact\n"
                                  "probe-window: vsync "))
        << r.out;
    // The rate itself is the probe's to judge (a loaded host measures 59.9 Hz as well as 60.0).
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\nprobe-window: passed \\(300 frames, 0 validation errors, vsync "
                          "[0-9]+\\.[0-9] Hz\\)\n$")))
        << r.out;
    EXPECT_EQ(count_of(r.out, "\n"), 6u) << r.out;
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
}

TEST(ProbeWindowThreads, AValidationErrorFailsAPassingRun)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a second whole probe run is too slow under the sanitizers";
#endif
    ChildResult r = run_on_device(
        {},
        [] {
            ASSERT_EQ(vk_init(), 1);
            provoke_validation_error(vk_ctx());
            EXPECT_EQ(probe_window(), 1);
        },
        600);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Every other check held; the last one fails.
    EXPECT_TRUE(has(r.out, "\nprobe-window: vsync ")) << r.out;
    EXPECT_TRUE(r.out.ends_with(" validation errors)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\nprobe-window: FAILED (")) << r.out;
    EXPECT_FALSE(has(r.out, "probe-window: passed")) << r.out;
}

TEST(ProbeWindowThreads, WithoutADeviceTheProbeFailsWithItsLine)
{
    ChildResult r =
        run_program({PROGRAM, "--probe-window"}, {"ZYQ_VK_HIDE_EXT=VK_KHR_swapchain"}, "", 600);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "probe-window: FAILED (no Vulkan device)\n");
    EXPECT_FALSE(has(r.err, "FATAL")) << r.err;
}
