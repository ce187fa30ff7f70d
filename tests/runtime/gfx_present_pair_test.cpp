// Presents of a picture pair with the built-in frame generation, into a real SDL3 window on
// lavapipe with the validation layer on and a scene record of real images: the interpolated
// picture reaches the window before the game's own; only the game's picture of a pair is
// screenshot, captured, thumbnailed or handed to the overlay's test shot; a pair the present
// thread never flips goes to the window at the next present; a pair whose first picture was not
// submitted shows nothing further and frame generation starts again.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "core/cfg.h"
#include "core/kern.h"
#include "core/menu.h"
#include "runtime/gfx.h"
#include "runtime/gfx_present_internal.h"
#include "runtime/gfx_screenshot.h"
#include "runtime/gfx_window_sdl.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"
#include "tests/support/fg_scene.h"
#include "tests/support/present_pictures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"
#include "tests/support/window_shot.h"

namespace
{

const int OW = 64, OH = 36; // the game's picture, 1280 x 720 on the window
const VkFormat RGBA8 = VK_FORMAT_R8G8B8A8_UNORM;
const Rgb RED = {200, 40, 40}, BLUE = {40, 40, 200};
const Rgb HALFWAY = {120, 40, 120}; // the interpolation between RED and BLUE
const char CREATED[] = "vk: frame generation presents two pictures per frame";

const std::vector<Setting> PAIRS = {{"ZYQ_WINDOW_SIZE", "1280x720"},
                                    {"ZYQ_VK_PRESENT", "fifo"},
                                    {"ZYQ_FRAME_GEN", "1"},
                                    {"ZYQ_FSR3", "1"}};

// The game's pictures, presented the way the "vk present" thread does with each frame it takes.
struct Pairs {
    SceneRecord scene{OW, OH};
    GpuImage red = flat_picture(OW, OH, RED, VK_IMAGE_LAYOUT_GENERAL);
    GpuImage blue = flat_picture(OW, OH, BLUE, VK_IMAGE_LAYOUT_GENERAL);

    ~Pairs()
    {
        free_picture(red);
        free_picture(blue);
    }

    // Draws the frame's pictures; 1 when a pair waits to be shown.
    int draw(const GpuImage &pic)
    {
        scene.show();
        return vk_present_blit_pair(pic.image, VK_IMAGE_LAYOUT_GENERAL, RGBA8, OW, OH, NULL);
    }
    // Shows what draw() queued: the generated picture first once it is drawn, then the game's.
    void show(int pair)
    {
        if (pair)
            vk_present_wait_drawn();
        vk_present_flip();
        if (pair)
            vk_present_flip();
    }
    // A frame drawn and shown; 1 when it was a pair.
    int frame(const GpuImage &pic)
    {
        int pair = draw(pic);
        show(pair);
        return pair;
    }
};

// Presentation with the built-in frame generation; false when this device cannot run it.
bool start_with_frame_generation(void)
{
    gfx_window_start();
    return vk_fg_own_wanted(vk_ctx()) == 1;
}

// Runs body in a child on the device once presentation has started with the built-in frame
// generation (skipped where the device cannot run it), on a display of its own when asked;
// frame generation is released after it.
const bool OWN_DISPLAY = true;
ChildResult with_pairs(const std::vector<Setting> &settings,
                       const std::function<void(Pairs &)> &body, bool own_display = false)
{
    return run_on_device(settings, [&] {
        if (own_display) {
            PrivateDisplay display;
            ASSERT_TRUE(display.ok()) << "Xvfb did not start";
        }
        if (!start_with_frame_generation())
            GTEST_SKIP() << "no built-in frame generation on this device";
        {
            Pairs p;
            body(p);
        }
        vk_fg_release(vk_ctx());
    });
}

// The colour the X server shows at the window's centre, waiting up to two seconds for it.
testing::AssertionResult window_turns(Rgb want)
{
    SDL_Window *w = gfx_window_sdl();
    WindowShot shot;
    Rgb seen = {-1, -1, -1};
    for (int tries = 0; tries < 100; tries++) {
        vk_queue_lock();
        vkQueueWaitIdle(vk_ctx()->gfx_queue);
        vk_queue_unlock();
        SDL_SyncWindow(w);
        if (window_shot(w, &shot) && shot.width > 640 && shot.height > 360) {
            const uint8_t *p = &shot.rgb[((size_t)360 * shot.width + 640) * 3];
            seen = {p[0], p[1], p[2]};
            if (same(seen, want, 2))
                return testing::AssertionSuccess();
        }
        SDL_Delay(20);
    }
    return testing::AssertionFailure() << same(seen, want, 2).message();
}

// Pixels of a PNG's bytes (channels a pixel) that are not of the colour want.
size_t off_colour(const std::string &px, int channels, Rgb want)
{
    size_t off = 0;
    for (size_t i = 0; i + channels <= px.size(); i += channels)
        off += !same({(uint8_t)px[i], (uint8_t)px[i + 1], (uint8_t)px[i + 2]}, want);
    return off;
}

int successes_first, failures_left; // submissions let through, then failed

VKAPI_ATTR VkResult VKAPI_CALL failing_submit(VkQueue q, uint32_t n, const VkSubmitInfo2 *si,
                                              VkFence fence)
{
    if (successes_first > 0) {
        successes_first--;
    } else if (failures_left > 0) {
        failures_left--;
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    return vkQueueSubmit2(q, n, si, fence);
}

} // namespace

// On a display of its own, so that no other test's window covers the one read back.
TEST(GfxPresentPairThreads, TheInterpolatedPictureReachesTheWindowBeforeTheGames)
{
    ChildResult r = with_pairs(
        PAIRS,
        [](Pairs &p) {
            EXPECT_EQ(p.draw(p.red), 0) << "the frame that makes the interpolation shows itself";
            EXPECT_EQ(gfx_present_queued(), 1);
            p.show(0);
            EXPECT_TRUE(window_turns(RED));

            ASSERT_EQ(p.draw(p.blue), 1);
            EXPECT_EQ(vk_fg_running(), 1);
            EXPECT_EQ(gfx_present_queued(), 2) << "both pictures wait for the present thread";
            EXPECT_EQ(gfx_present_frames(), 3u);
            vk_present_wait_drawn();
            vk_present_flip();
            EXPECT_EQ(gfx_present_queued(), 1);
            EXPECT_TRUE(window_turns(HALFWAY)) << "the interpolated picture comes first";
            vk_present_flip();
            EXPECT_EQ(gfx_present_queued(), 0);
            EXPECT_TRUE(window_turns(BLUE)) << "then the game's own";
        },
        OWN_DISPLAY);
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, CREATED), 1u) << r.err;
}

// The screenshot, the capture, the thumbnail and the overlay's test shot asked for before a
// pair all hold the game's picture of it: the pass that draws the interpolated picture leaves
// each request to the pass that follows.
TEST(GfxPresentPairThreads, OnlyTheGamesPictureOfAPairIsCopied)
{
    TempDir dir;
    std::string test_shot = dir / "menu-shot.png";
    ChildResult r = with_pairs(PAIRS, [&](Pairs &p) {
        gfx_shot_folder_set((dir / "shots").c_str());
        vk_present_capture(1);
        vk_thumbs_enable(8);
        EXPECT_EQ(p.frame(p.red), 0);
        gfx_screenshot();
        menu_test_shot(test_shot.c_str());
        vk_thumbs_frame(5);
        EXPECT_EQ(p.frame(p.blue), 1);
        Captured cap;
        ASSERT_TRUE(cap.read());
        EXPECT_TRUE(same(cap.at(640, 360), BLUE, 0));
        gfx_screenshot_drain();

        // With four present slots the thumbnail's slot is waited for four presents later.
        std::vector<uint8_t> thumb(VK_THUMB_BYTES);
        EXPECT_EQ(vk_thumbs_read(5, thumb.data()), 0);
        EXPECT_EQ(p.frame(p.blue), 1);
        EXPECT_EQ(vk_thumbs_read(5, thumb.data()), 0) << "two presents later";
        EXPECT_EQ(p.frame(p.blue), 1);
        ASSERT_EQ(vk_thumbs_read(5, thumb.data()), 1);
        const uint8_t *px = &thumb[((size_t)90 * VK_THUMB_W + 160) * 4];
        EXPECT_TRUE(same({px[0], px[1], px[2]}, BLUE, 0));
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, CREATED), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "gfx: menu test shot " + test_shot + " (1280x720)"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "gfx: screenshot " + dir.path() + "/shots/zyq-"), 1u) << r.err;
    EXPECT_FALSE(has(r.err, "gfx: screenshot dropped")) << r.err;
    size_t at = r.err.find("gfx: screenshot " + dir.path() + "/shots/zyq-");
    ASSERT_NE(at, std::string::npos) << r.err;
    std::string line = r.err.substr(at + strlen("gfx: screenshot "));
    int w = 0, h = 0;
    std::string shot = png_bytes(line.substr(0, line.find(" (")), 3, &w, &h);
    ASSERT_EQ(w, 1280);
    ASSERT_EQ(h, 720);
    EXPECT_EQ(off_colour(shot, 3, BLUE), 0u) << "the screenshot";
    std::string menu = png_bytes(test_shot, 4, &w, &h);
    ASSERT_EQ(w, 1280);
    ASSERT_EQ(h, 720);
    EXPECT_EQ(off_colour(menu, 4, BLUE), 0u) << "the test shot";
}

// With ZYQ_FRAME_GEN_TEST the game's picture of a pair carries the interpolated one on its left
// half, and that is what its capture holds.
TEST(GfxPresentPairThreads, TheTestSettingShowsTheInterpolatedPictureOnTheLeft)
{
    std::vector<Setting> settings = PAIRS;
    settings.push_back({"ZYQ_FRAME_GEN_TEST", "1"});
    ChildResult r = with_pairs(settings, [](Pairs &p) {
        vk_present_capture(1);
        EXPECT_EQ(p.frame(p.red), 0);
        Captured cap;
        ASSERT_TRUE(cap.read());
        EXPECT_TRUE(same(cap.at(100, 360), RED)) << "no pair yet: the game's picture whole";
        EXPECT_EQ(p.frame(p.blue), 1);
        ASSERT_TRUE(cap.read());
        EXPECT_TRUE(same(cap.at(100, 360), HALFWAY, 2));
        EXPECT_TRUE(same(cap.at(600, 100), HALFWAY, 2));
        EXPECT_TRUE(same(cap.at(700, 100), BLUE));
        EXPECT_TRUE(same(cap.at(1200, 600), BLUE));
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, CREATED), 1u) << r.err;
}

// A pair the present thread never flips is handed to the window, oldest first, by the next
// present before it draws; the pictures of the next pair follow them.
TEST(GfxPresentPairThreads, APairNeverFlippedGoesOutWithTheNextPresent)
{
    ChildResult r = with_pairs(PAIRS, [](Pairs &p) {
        vk_present_capture(1);
        EXPECT_EQ(p.frame(p.red), 0);
        EXPECT_EQ(p.draw(p.blue), 1);
        EXPECT_EQ(gfx_present_queued(), 2);
        EXPECT_EQ(p.draw(p.red), 1) << "the next frame is a pair again";
        EXPECT_EQ(gfx_present_queued(), 2) << "the pair before it went out at its start";
        p.show(1);
        EXPECT_EQ(gfx_present_queued(), 0);
        vk_present_image(p.blue.image, VK_IMAGE_LAYOUT_GENERAL, RGBA8, OW, OH, NULL);
        EXPECT_EQ(gfx_present_queued(), 0);
        Captured cap;
        ASSERT_TRUE(cap.read());
        EXPECT_TRUE(same(cap.at(640, 360), BLUE));
        EXPECT_EQ(gfx_present_frames(), 1u + 2 + 2 + 1);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, CREATED), 1u) << r.err;
}

// The first picture of a pair not submitted: no second picture, nothing waits to be shown, and
// frame generation starts again from the next frame, whose pair follows one frame later.
TEST(GfxPresentPairThreads, APairWhoseInterpolatedPictureWasNotSubmittedShowsNothingMore)
{
    ChildResult r = with_pairs(PAIRS, [](Pairs &p) {
        vk_present_capture(1);
        EXPECT_EQ(p.frame(p.red), 0);
        EXPECT_EQ(p.frame(p.blue), 1);
        uint32_t frames = gfx_present_frames();
        gfx_present_submit = failing_submit;
        failures_left = 1;
        EXPECT_EQ(p.draw(p.red), 0);
        gfx_present_submit = vkQueueSubmit2;
        EXPECT_EQ(failures_left, 0);
        EXPECT_EQ(gfx_present_queued(), 0) << "the unsubmitted picture is not shown";
        EXPECT_EQ(gfx_present_frames(), frames + 1) << "no second pass";
        vk_present_flip(); // the present thread's flip finds nothing

        EXPECT_EQ(p.frame(p.blue), 0) << "the frame after the loss starts anew";
        Captured cap;
        ASSERT_TRUE(cap.read());
        EXPECT_TRUE(same(cap.at(640, 360), BLUE));
        EXPECT_EQ(p.frame(p.red), 1);
        ASSERT_TRUE(cap.read());
        EXPECT_TRUE(same(cap.at(640, 360), RED));
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "gfx: present submit failed (-2)"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, CREATED), 2u) << "made again after the loss\n" << r.err;
    EXPECT_FALSE(has(r.err, "present fence wait timed out")) << r.err;
    EXPECT_FALSE(has(r.err, "frame generation off")) << r.err;
}

// The game's picture of a pair not submitted: the interpolated picture alone waits to be shown,
// as a single picture; the pair's screenshot is dropped with its line, and the next frame is a
// pair again.
TEST(GfxPresentPairThreads, APairWhoseGamesPictureWasNotSubmittedShowsTheInterpolatedOneAlone)
{
    TempDir dir;
    ChildResult r = with_pairs(PAIRS, [&](Pairs &p) {
        gfx_shot_folder_set((dir / "shots").c_str());
        vk_present_capture(1);
        EXPECT_EQ(p.frame(p.red), 0);
        gfx_screenshot();
        gfx_present_submit = failing_submit;
        successes_first = 1;
        failures_left = 1;
        EXPECT_EQ(p.draw(p.blue), 0) << "no pair to show";
        gfx_present_submit = vkQueueSubmit2;
        EXPECT_EQ(failures_left, 0);
        EXPECT_EQ(gfx_present_queued(), 1) << "the interpolated picture";
        p.show(0);
        EXPECT_EQ(gfx_present_queued(), 0);
        EXPECT_EQ(gfx_shot_busy(), 0) << "the dropped screenshot is no longer counted";

        EXPECT_EQ(p.frame(p.red), 1);
        Captured cap;
        ASSERT_TRUE(cap.read());
        EXPECT_TRUE(same(cap.at(640, 360), RED));
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "gfx: present submit failed (-2)"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "gfx: screenshot dropped: the present was not submitted\n"), 1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, CREATED), 1u) << r.err;
    EXPECT_FALSE(has(r.err, "present fence wait timed out")) << r.err;
}

// The interpolation runs only on the whole picture in the general layout with a scene record
// shown; any other frame is a single picture, and the next usable frame starts the sequence
// again, its pair following one frame later.
TEST(GfxPresentPairThreads, OnlyTheWholePictureInTheGeneralLayoutWithASceneRecordMakesAPair)
{
    ChildResult r = with_pairs(PAIRS, [](Pairs &p) {
        GpuImage copied = flat_picture(OW, OH, RED, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        const int part[4] = {0, 0, OW - 2, OH}, whole[4] = {-4, -4, OW + 8, OH + 8};
        struct Case {
            const char *what;
            std::function<int()> draw;
            int pair;
        } cases[] = {
            {"a part of the picture",
             [&] {
                 p.scene.show();
                 return vk_present_blit_pair(p.red.image, VK_IMAGE_LAYOUT_GENERAL, RGBA8, OW, OH,
                                             part);
             },
             0},
            {"a crop clipped to the whole picture",
             [&] {
                 p.scene.show();
                 return vk_present_blit_pair(p.red.image, VK_IMAGE_LAYOUT_GENERAL, RGBA8, OW, OH,
                                             whole);
             },
             1},
            {"the transfer-source layout",
             [&] {
                 p.scene.show();
                 return vk_present_blit_pair(copied.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                             RGBA8, OW, OH, NULL);
             },
             0},
            {"no scene record",
             [&] {
                 VkFsrFrame none = {};
                 vk_fsr3_frame_show(&none);
                 return vk_present_blit_pair(p.red.image, VK_IMAGE_LAYOUT_GENERAL, RGBA8, OW, OH,
                                             NULL);
             },
             0},
        };
        EXPECT_EQ(p.frame(p.red), 0);
        EXPECT_EQ(p.frame(p.blue), 1);
        for (const Case &k : cases) {
            SCOPED_TRACE(k.what);
            int pair = k.draw();
            EXPECT_EQ(pair, k.pair);
            EXPECT_EQ(gfx_present_queued(), pair ? 2 : 1);
            p.show(pair);
            if (!pair) {
                EXPECT_EQ(p.frame(p.blue), 0) << "the sequence starts again";
            }
            EXPECT_EQ(p.frame(p.red), 1);
        }
        free_picture(copied);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, CREATED), 1u) << r.err;
}

// Both pictures of a pair count as shown: the rate the status reads over half a second of the
// kernel's clock is twice the game's.
TEST(GfxPresentPairThreads, TheShownRateCountsBothPicturesOfEachPair)
{
    ChildResult r = with_pairs(PAIRS, [](Pairs &p) {
        const uint64_t MS = 1000000, t0 = 20000 * MS;
        kern_test_clock(t0);
        EXPECT_EQ(p.frame(p.red), 0);
        EXPECT_EQ(p.frame(p.blue), 1);
        EXPECT_EQ(vk_fg_shown_fps(t0), 0.0f) << "the first window opens";
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(p.frame(i % 2 ? p.blue : p.red), 1);
        kern_test_clock(t0 + 400 * MS);
        EXPECT_EQ(p.frame(p.red), 1);
        EXPECT_FLOAT_EQ(vk_fg_shown_fps(t0 + 500 * MS), 16.0f) << "8 pictures in 0.5 s";
        kern_test_clock(0);
    });
    EXPECT_TRUE(ran_clean(r));
}

// Turning frame generation off while it runs: the present that sees the change draws the
// interpolated picture, but the change makes the swapchain anew before the game's picture, which
// hands the interpolated one to the window at once, so no pair waits; then single pictures.
// Turned on again: the present that sees it and the first into the new swapchain are single,
// the next makes the interpolation anew, and pairs follow.
TEST(GfxPresentPairThreads, TurningFrameGenerationOffAndOnWhileItRuns)
{
    ChildResult r = with_pairs(PAIRS, [](Pairs &p) {
        vk_present_capture(1);
        EXPECT_EQ(p.frame(p.red), 0);
        EXPECT_EQ(p.frame(p.blue), 1);
        cfg_set("ZYQ_FRAME_GEN", "0");
        EXPECT_EQ(p.frame(p.red), 0) << "the change is seen during this present";
        EXPECT_EQ(gfx_present_queued(), 0);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(p.frame(i % 2 ? p.red : p.blue), 0);
        Captured cap;
        ASSERT_TRUE(cap.read());
        EXPECT_TRUE(same(cap.at(640, 360), BLUE));
        EXPECT_EQ(vk_fg_running(), 0) << "the instance was released";
        cfg_set("ZYQ_FRAME_GEN", "1");
        EXPECT_EQ(p.frame(p.red), 0);
        EXPECT_EQ(p.frame(p.blue), 0);
        EXPECT_EQ(p.frame(p.red), 0) << "the instance is made anew";
        EXPECT_EQ(p.frame(p.blue), 1);
        EXPECT_EQ(p.frame(p.red), 1);
        ASSERT_TRUE(cap.read());
        EXPECT_TRUE(same(cap.at(640, 360), RED));
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, CREATED), 2u) << r.err;
    EXPECT_EQ(count_of(r.err, "frame generation on (built in)"), 2u) << r.err;
}
