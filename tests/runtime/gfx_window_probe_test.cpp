// The window probe as the real program runs it under the test display on lavapipe with the
// validation layer on, and the checks it fails: a validation error, no device, and the cursor
// checks when some of the window's events never arrive.
#include <atomic>
#include <regex>
#include <string>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "runtime/modes.h"
#include "runtime/vk.h"
#include "tests/support/child.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

namespace
{

const std::string PROGRAM = test_build_dir() + "/runtime/zyq";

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

// The names of the cursor cases, apart from those of the other test files of its batch.
namespace gfx_window_probe_test
{

// Which of the window's events an SDL event filter drops, as if the display had never sent them.
// The cursor check begins with Escape, so the clicks and the focus loss counted are its own.
struct Dropped {
    const char *name;
    bool escape;
    int clicks;       // left-button presses dropped after Escape, from the first
    bool focus_loss;  // focus losses after Escape
    const char *line; // what the probe reads of the cursor
};

void PrintTo(const Dropped &d, std::ostream *out)
{
    *out << d.name;
}

struct DropFilter {
    const Dropped *drop;
    std::atomic<bool> escape_seen{false};
    std::atomic<int> clicks_seen{0};
};

bool SDLCALL drop_filter(void *userdata, SDL_Event *e)
{
    DropFilter *f = (DropFilter *)userdata;
    switch (e->type) {
    case SDL_EVENT_KEY_DOWN:
        if (e->key.scancode != SDL_SCANCODE_ESCAPE)
            return true;
        f->escape_seen = true;
        return !f->drop->escape;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
        return !f->escape_seen || f->clicks_seen++ >= f->drop->clicks;
    case SDL_EVENT_WINDOW_FOCUS_LOST:
        return !f->escape_seen || !f->drop->focus_loss;
    default:
        return true;
    }
}

class ProbeWindowCursorThreads : public testing::TestWithParam<Dropped>
{
};

// One probe run each, up to its cursor check, so that each case has the time of a test.
TEST_P(ProbeWindowCursorThreads, EventsThatNeverArriveFailTheCheck)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "300 presents take a minute and a half each under ThreadSanitizer";
#endif
    const Dropped &d = GetParam();
    ChildResult r = run_on_device(
        {},
        [&d] {
            ASSERT_EQ(vk_init(), 1);
            static DropFilter filter;
            filter.drop = &d;
            SDL_SetEventFilter(drop_filter, &filter);
            EXPECT_EQ(probe_window(), 1);
        },
        600);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "probe-window: focus off/on pushed 2 messages (15)\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with(std::string("\nprobe-window: released ") + d.line +
                                "\nprobe-window: FAILED (cursor release)\n"))
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Dropped, ProbeWindowCursorThreads,
    testing::Values(
        Dropped{"Escape", true, 0, false, "esc=0 click=0 client=0 caption=1 reactivated=0"},
        Dropped{"TheFirstClick", false, 1, false, "esc=1 click=1 client=0 caption=1 reactivated=0"},
        Dropped{"BothClicks", false, 2, false, "esc=1 click=1 client=1 caption=1 reactivated=0"},
        Dropped{"BothClicksAndTheFocusLoss", false, 2, true,
                "esc=1 click=1 client=1 caption=1 reactivated=1"}),
    [](const testing::TestParamInfo<Dropped> &info) { return std::string(info.param.name); });

} // namespace gfx_window_probe_test
