// Presentation into a real SDL3 window on the test display, on lavapipe with the validation layer
// on: start-up and its swapchain, pictures fitted (black bars), copied, blitted and upscaled with
// FSR 1 as the swapchain shows them, re-creation after a resize or a stale swapchain, a failed
// present submission that presenting survives, a settings change, and the device teardown. The
// pure rules (image count, fit rectangle, window size) are checked as tables.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "core/cfg.h"
#include "core/menu.h"
#include "runtime/gfx.h"
#include "runtime/gfx_present_internal.h"
#include "runtime/gfx_screenshot.h"
#include "runtime/gfx_window_sdl.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"
#include "tests/support/gpu_images.h"
#include "tests/support/present_pictures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"
#include "tests/support/window_shot.h"
#include "tests/support/window_state.h"

// The names of this file, apart from those of the other test files of its batch.
namespace gfx_present_window_test
{

namespace
{

VkSwapchainKHR swapchain(uint32_t *images, VkExtent2D *ext, VkFormat *fmt)
{
    return gfx_present_swapchain(images, ext, fmt);
}

// What the X server shows of the window at (x, y) after present() ran. Windows of cases running
// beside this one may cover it, and a covered part of a window keeps no pixels, so each try
// raises the window and presents again.
bool window_shows(int x, int y, Rgb want, int tolerance, const std::function<void()> &present)
{
    SDL_Window *w = gfx_window_sdl();
    WindowShot shot;
    for (int tries = 0; tries < 50; tries++) {
        SDL_RaiseWindow(w);
        SDL_SyncWindow(w);
        present();
        vk_queue_lock();
        vkQueueWaitIdle(vk_ctx()->gfx_queue);
        vk_queue_unlock();
        if (window_shot(w, &shot) && x < shot.width && y < shot.height) {
            const uint8_t *p = &shot.rgb[((size_t)y * shot.width + x) * 3];
            if (same({p[0], p[1], p[2]}, want, tolerance))
                return true;
        }
        SDL_Delay(20);
    }
    return false;
}

const Rgb ORANGE = {230, 120, 20}, BLACK = {0, 0, 0};
const std::vector<Setting> WINDOW_1280 = {{"ZYQ_WINDOW_SIZE", "1280x720"},
                                          {"ZYQ_VK_PRESENT", "fifo"}};

std::vector<Setting> with(std::vector<Setting> s, const std::vector<Setting> &more)
{
    s.insert(s.end(), more.begin(), more.end());
    return s;
}

} // namespace

TEST(GfxPresentRules, TheImageCountFollowsTheSurfaceAndFrameGenerationRoom)
{
    struct Case {
        uint32_t min, max;
        int own;
        uint32_t want;
        int room;
    } cases[] = {
        {2, 2, 0, 2, 0},
        {2, 2, 1, 2, 0},
        {2, 3, 0, 3, 1},
        {2, 3, 1, 3, 1},
        {2, 0, 0, 3, 1},
        {2, 0, 1, 4, 1},
        {8, 0, 0, 8, 0},
        {8, 0, 1, 8, 0},
        {7, 0, 1, 8, 1},
        {3, 8, 1, 5, 1},
        {1, 0, 0, 2, 1},
        // A surface that needs more than 8 images gets its minimum.
        {9, 0, 0, 9, 0},
        {10, 12, 1, 10, 0},
        {12, 12, 0, 12, 0},
        {16, 0, 1, 16, 0},
    };
    for (const Case &c : cases) {
        int room = -1;
        EXPECT_EQ(gfx_swapchain_images(c.min, c.max, c.own, &room), c.want)
            << "min " << c.min << " max " << c.max << " own " << c.own;
        EXPECT_EQ(room, c.room) << "min " << c.min << " max " << c.max;
    }
}

TEST(GfxPresentRules, TheFitRectangleKeepsTheAspectRatioUnlessStretched)
{
    struct Case {
        int cw, ch, dw, dh;
        int want[4];
    } cases[] = {
        {640, 480, 1920, 1080, {240, 0, 1440, 1080}}, {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
        {3, 2, 1000, 667, {0, 0, 1000, 667}},         {1280, 720, 800, 800, {0, 175, 800, 450}},
        {0, 720, 800, 600, {0, 0, 800, 600}},         {1280, -1, 800, 600, {0, 0, 800, 600}},
    };
    for (const Case &c : cases) {
        int out[4];
        gfx_fit_rect(c.cw, c.ch, c.dw, c.dh, out);
        EXPECT_EQ(std::vector<int>(out, out + 4), std::vector<int>(c.want, c.want + 4))
            << c.cw << "x" << c.ch << " in " << c.dw << "x" << c.dh;
    }
    cfg_set("ZYQ_PICTURE_FIT", "stretch");
    int out[4];
    gfx_fit_rect(640, 480, 1920, 1080, out);
    cfg_set("ZYQ_PICTURE_FIT", NULL);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{0, 0, 1920, 1080}));
}

TEST(GfxPresentRules, TheWindowSizeSettingIsTakenOnlyWithinItsRange)
{
    struct Case {
        const char *text;
        int w, h; // 0: the key's default size
    } cases[] = {
        {"1920x1080", 1920, 1080}, {"640x360", 640, 360}, {"7680x4320", 7680, 4320},
        {"639x480", 0, 0},         {"7681x1080", 0, 0},   {"1920x359", 0, 0},
        {"1920x4321", 0, 0},       {"1920", 0, 0},        {"large", 0, 0},
    };
    int dw = 0, dh = 0;
    sscanf(cfg_meta("WINDOW_SIZE")->def, "%dx%d", &dw, &dh);
    for (const Case &c : cases) {
        cfg_set("ZYQ_WINDOW_SIZE", c.text);
        int w = -1, h = -1;
        gfx_cfg_window_size(&w, &h);
        EXPECT_EQ(w, c.w ? c.w : dw) << c.text;
        EXPECT_EQ(h, c.h ? c.h : dh) << c.text;
    }
    cfg_set("ZYQ_WINDOW_SIZE", NULL);
}

TEST(GfxPresentRules, TheWindowStateIsKeptForItsReaders)
{
    ChildResult r = run_with_settings({}, [] {
        EXPECT_EQ(gfx_window_focused(), 1);
        gfx_window_focus_changed(0);
        gfx_window_focus_changed(1);
        gfx_window_focus_changed(0);
        EXPECT_EQ(gfx_window_focused(), 0);
        EXPECT_EQ(gfx_window_focus_messages(), 3);
        EXPECT_EQ(gfx_window_refresh_hz(), 0.0);
        gfx_window_set_refresh(59.94);
        gfx_window_set_refresh(59.94);
        gfx_window_set_refresh(144.0);
        EXPECT_DOUBLE_EQ(gfx_window_refresh_hz(), 144.0);
        EXPECT_STREQ(gfx_window_present_mode(), "");
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.err, "gfx: monitor refresh rate 59.940 Hz"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "gfx: monitor refresh rate 144.000 Hz"), 1u) << r.err;
}

TEST(GfxPresentThreads, StartUpMakesASwapchainOfTheWindowsSizeWithTheSurfacesImageCount)
{
    ChildResult r = run_on_device({{"ZYQ_WINDOW_SIZE", "800x600"}}, [] {
        gfx_window_start();
        gfx_window_start(); // once only
        uint32_t n = 0;
        VkExtent2D ext = {};
        VkFormat fmt = VK_FORMAT_UNDEFINED;
        ASSERT_NE(swapchain(&n, &ext, &fmt), VK_NULL_HANDLE);
        EXPECT_EQ(ext.width, 800u);
        EXPECT_EQ(ext.height, 600u);
        EXPECT_EQ(fmt, VK_FORMAT_B8G8R8A8_UNORM);

        // The count the rule gives for this surface (the driver may add images of its own).
        VkCtx *c = vk_ctx();
        VkSurfaceKHR probe = wsys_surface(c->instance);
        ASSERT_NE(probe, VK_NULL_HANDLE);
        VkSurfaceCapabilitiesKHR caps;
        ASSERT_EQ(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(c->phys, probe, &caps), VK_SUCCESS);
        vkDestroySurfaceKHR(c->instance, probe, NULL);
        int room;
        uint32_t want = gfx_swapchain_images(caps.minImageCount, caps.maxImageCount, 0, &room);
        EXPECT_GE(n, want);
        EXPECT_LE(n, 16u);
        EXPECT_STREQ(gfx_window_present_mode(), "mailbox");
        EXPECT_GT(gfx_vsync_ticks() + 1, 0u);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "gfx: window 800x600, swapchain 800x600 format 44"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "gfx: swapchain ready, "), 1u) << r.err;
    EXPECT_TRUE(has(r.err, "images, frame generation off")) << r.err;
    EXPECT_EQ(count_of(r.err, "gfx: present mode mailbox (ZYQ_VK_PRESENT=mailbox)"), 1u) << r.err;
}

TEST(GfxPresentThreads, APictureOfAnotherShapeIsFittedBetweenBlackBars)
{
    ChildResult r = run_on_device(WINDOW_1280, [] {
        gfx_window_start();
        vk_present_capture(1);
        // 640 x 480 in 1280 x 720: {160, 0, 960, 720}.
        GpuImage pic = flat_picture(640, 480, ORANGE, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        auto present = [&] {
            vk_present_image(pic.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                             VK_FORMAT_R8G8B8A8_UNORM, 640, 480, NULL);
        };
        present();
        Captured cap;
        ASSERT_TRUE(cap.read());
        EXPECT_EQ(cap.w, 1280);
        EXPECT_EQ(cap.h, 720);
        EXPECT_EQ(gfx_present_scaler(), 1);
        EXPECT_TRUE(same(cap.at(80, 360), BLACK));
        EXPECT_TRUE(same(cap.at(1200, 100), BLACK));
        EXPECT_TRUE(same(cap.at(159, 360), BLACK));
        EXPECT_TRUE(same(cap.at(161, 360), ORANGE));
        EXPECT_TRUE(same(cap.at(640, 0), ORANGE));
        EXPECT_TRUE(same(cap.at(1118, 719), ORANGE));
        EXPECT_TRUE(same(cap.at(1121, 719), BLACK));
        // The window shows it.
        EXPECT_TRUE(window_shows(640, 360, ORANGE, 0, present));
        EXPECT_TRUE(window_shows(40, 360, BLACK, 0, present));
        vk_present_capture(0);
        EXPECT_FALSE(cap.read());
        free_picture(pic);
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(GfxPresentThreads, ACropOfTheWindowsSizeIsCopiedAndAGeneralSourceKeepsItsLayout)
{
    ChildResult r = run_on_device(with(WINDOW_1280, {{"ZYQ_UPSCALER", "fsr"}}), [] {
        gfx_window_start();
        vk_present_capture(1);
        // The picture's 1280 x 720 crop of a larger image, in the general layout: copied one
        // to one (FSR only ever enlarges), no bars.
        const Rgb BLUE = {10, 40, 200};
        GpuImage pic = flat_picture(1400, 800, BLUE, VK_IMAGE_LAYOUT_GENERAL);
        const int crop[4] = {20, 30, 1280, 720};
        for (int i = 0; i < 3; i++)
            vk_present_image(pic.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, 1400,
                             800, crop);
        Captured cap;
        ASSERT_TRUE(cap.read());
        EXPECT_EQ(gfx_present_scaler(), 0);
        EXPECT_TRUE(same(cap.at(0, 0), BLUE));
        EXPECT_TRUE(same(cap.at(1279, 719), BLUE));
        EXPECT_EQ(gfx_present_frames(), 3u);
        // The source is still in the general layout: it can be read back from it.
        std::vector<uint8_t> px = gpu_image_read(pic, VK_IMAGE_LAYOUT_GENERAL);
        ASSERT_FALSE(px.empty());
        EXPECT_EQ(px[0], BLUE.r);
        free_picture(pic);
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(GfxPresentThreads, FsrUpscalesOnThePresentPathAndAFlatColourStaysFlat)
{
    ChildResult r = run_on_device(with(WINDOW_1280, {{"ZYQ_UPSCALER", "fsr"}}), [] {
        gfx_window_start();
        vk_present_capture(1);
        GpuImage pic = flat_picture(640, 360, ORANGE, VK_IMAGE_LAYOUT_GENERAL);
        auto present = [&] {
            vk_present_image(pic.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, 640, 360,
                             NULL);
        };
        present();
        EXPECT_EQ(gfx_present_scaler(), 2);
        Captured cap;
        ASSERT_TRUE(cap.read());
        int off = 0;
        for (int y = 0; y < cap.h; y += 7)
            for (int x = 0; x < cap.w; x += 7)
                off += !same(cap.at(x, y), ORANGE, 1);
        EXPECT_EQ(off, 0) << "pixels off the flat colour";
        EXPECT_TRUE(window_shows(1000, 500, ORANGE, 1, present));
        free_picture(pic);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk: FSR upscales 640x360 to 1280x720"), 1u) << r.err;

    // The same picture with the bilinear choice: blitted.
    r = run_on_device(with(WINDOW_1280, {{"ZYQ_UPSCALER", "bilinear"}}), [] {
        gfx_window_start();
        GpuImage pic = flat_picture(640, 360, ORANGE, VK_IMAGE_LAYOUT_GENERAL);
        vk_present_image(pic.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, 640, 360,
                         NULL);
        EXPECT_EQ(gfx_present_scaler(), 1);
        free_picture(pic);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_FALSE(has(r.err, "vk: FSR upscales")) << r.err;
}

TEST(GfxPresentThreads, AResizeOrAStaleSwapchainMakesANewOneAndPresentingGoesOn)
{
    ChildResult r = run_on_device(WINDOW_1280, [] {
        gfx_window_start();
        vk_present_capture(1);
        GpuImage pic = flat_picture(320, 180, ORANGE, VK_IMAGE_LAYOUT_GENERAL);
        auto present = [&] {
            vk_present_image(pic.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, 320, 180,
                             NULL);
        };
        present();
        gfx_window_resize(1024, 576);
        uint32_t n;
        VkExtent2D ext;
        VkFormat fmt;
        swapchain(&n, &ext, &fmt);
        EXPECT_EQ(ext.width, 1024u);
        EXPECT_EQ(ext.height, 576u);
        present();
        Captured cap;
        ASSERT_TRUE(cap.read());
        EXPECT_EQ(cap.w, 1024);
        EXPECT_TRUE(same(cap.at(512, 288), ORANGE));

        // The window changes behind presentation's back: the driver reports the swapchain out
        // of date or suboptimal, and a new one of the window's size follows.
        wsys_resize(960, 540);
        for (int i = 0; i < 4; i++)
            present();
        swapchain(&n, &ext, &fmt);
        EXPECT_EQ(ext.width, 960u);
        EXPECT_EQ(ext.height, 540u);
        ASSERT_TRUE(cap.read());
        EXPECT_EQ(cap.w, 960);
        EXPECT_TRUE(same(cap.at(480, 270), ORANGE));
        EXPECT_TRUE(window_shows(900, 500, ORANGE, 0, present));
        free_picture(pic);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "gfx: swapchain ready, "), 3u) << r.err;
    EXPECT_FALSE(has(r.err, "present submit failed")) << r.err;
}

namespace
{

int failures_left;

VKAPI_ATTR VkResult VKAPI_CALL failing_submit(VkQueue q, uint32_t n, const VkSubmitInfo2 *si,
                                              VkFence fence)
{
    if (failures_left > 0) {
        failures_left--;
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    return vkQueueSubmit2(q, n, si, fence);
}

// Presents with the first `failures` queue submissions failing, then eight more pictures; all
// of those reach the swapchain without a fence time-out.
void present_through_failures(int failures)
{
    gfx_window_start();
    vk_present_capture(1);
    const Rgb GREEN = {20, 200, 60};
    GpuImage pic = flat_picture(1280, 720, GREEN, VK_IMAGE_LAYOUT_GENERAL);
    auto present = [&] {
        vk_present_image(pic.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, 1280, 720,
                         NULL);
    };
    present(); // a good one first, so that the failure hits a slot used before
    gfx_present_submit = failing_submit;
    failures_left = failures;
    vk_present_capture(0);
    present();
    vk_present_capture(1);
    EXPECT_EQ(failures_left, 0);
    Captured cap;
    EXPECT_FALSE(cap.read()) << "a failed present captures nothing";
    uint64_t t0 = SDL_GetTicksNS();
    for (int i = 0; i < 8; i++)
        present();
    EXPECT_LT(SDL_GetTicksNS() - t0, 4000000000ull) << "a present waited for a dead fence";
    EXPECT_EQ(gfx_present_frames(), 10u);
    ASSERT_TRUE(cap.read());
    EXPECT_TRUE(same(cap.at(640, 360), GREEN));
    EXPECT_TRUE(window_shows(640, 360, GREEN, 0, present));
    gfx_present_submit = vkQueueSubmit2;
    free_picture(pic);
}

} // namespace

TEST(GfxPresentThreads, DeferredPicturesWaitForTheFlipOrTheNextPresent)
{
    ChildResult r = run_on_device(WINDOW_1280, [] {
        gfx_window_start();
        vk_present_capture(1);
        GpuImage pic = flat_picture(640, 360, ORANGE, VK_IMAGE_LAYOUT_GENERAL);
        const VkFormat f = VK_FORMAT_R8G8B8A8_UNORM;
        vk_present_image(pic.image, VK_IMAGE_LAYOUT_GENERAL, f, 640, 360, NULL);
        EXPECT_EQ(gfx_present_queued(), 0) << "a present hands its image over at once";
        vk_present_blit(pic.image, VK_IMAGE_LAYOUT_GENERAL, f, 640, 360, NULL);
        EXPECT_EQ(gfx_present_queued(), 1);
        vk_present_blit(pic.image, VK_IMAGE_LAYOUT_GENERAL, f, 640, 360, NULL);
        EXPECT_EQ(gfx_present_queued(), 1) << "the first went to the window at the second's start";
        vk_present_flip();
        EXPECT_EQ(gfx_present_queued(), 0);
        vk_present_flip(); // nothing waits: nothing happens
        // Without the built-in frame generation a pair is one picture, waiting for its flip.
        EXPECT_EQ(vk_present_blit_pair(pic.image, VK_IMAGE_LAYOUT_GENERAL, f, 640, 360, NULL), 0);
        EXPECT_EQ(gfx_present_queued(), 1);
        vk_present_wait_drawn();
        vk_present_flip();
        EXPECT_EQ(gfx_present_queued(), 0);
        EXPECT_EQ(gfx_present_frames(), 4u);
        free_picture(pic);
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(GfxPresentThreads, AFailedSubmissionLeavesTheSlotUsableAndPresentingGoesOn)
{
    // The empty batch signals the slot's fence and consumes its acquire semaphore.
    ChildResult r = run_on_device(WINDOW_1280, [] { present_through_failures(1); });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "gfx: present submit failed (-2)"), 1u) << r.err;
    EXPECT_FALSE(has(r.err, "made anew")) << r.err;
    EXPECT_FALSE(has(r.err, "present fence wait timed out")) << r.err;

    // The empty batch fails too: fence and semaphore are made anew.
    r = run_on_device(WINDOW_1280, [] { present_through_failures(2); });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "gfx: present submit failed (-2)"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "gfx: present slot 1 made anew: its recovery submit failed too (-2)"),
              1u)
        << r.err;
    EXPECT_FALSE(has(r.err, "present fence wait timed out")) << r.err;
}

TEST(GfxPresentThreads, AChangedPresentModeMakesTheSwapchainAgainOnce)
{
    ChildResult r = run_on_device(WINDOW_1280, [] {
        gfx_window_start();
        GpuImage pic = flat_picture(640, 360, ORANGE, VK_IMAGE_LAYOUT_GENERAL);
        auto present = [&] {
            vk_present_image(pic.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, 640, 360,
                             NULL);
        };
        present();
        EXPECT_STREQ(gfx_window_present_mode(), "fifo");
        cfg_set("ZYQ_VK_PRESENT", "immediate");
        for (int i = 0; i < 4; i++)
            present();
        EXPECT_STREQ(gfx_window_present_mode(), "immediate");
        cfg_set("ZYQ_FULLSCREEN", "0"); // another setting: no new swapchain
        for (int i = 0; i < 2; i++)
            present();
        free_picture(pic);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "gfx: swapchain ready, "), 2u) << r.err;
    EXPECT_EQ(count_of(r.err, "gfx: present mode fifo (ZYQ_VK_PRESENT=fifo)"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "gfx: present mode immediate (ZYQ_VK_PRESENT=immediate)"), 1u)
        << r.err;
}

TEST(GfxPresentThreads, AMinimisedWindowDropsPicturesUntilItIsRestored)
{
    ChildResult r = run_on_device(WINDOW_1280, [] {
        gfx_window_start();
        GpuImage pic = flat_picture(640, 360, ORANGE, VK_IMAGE_LAYOUT_GENERAL);
        auto present = [&] {
            vk_present_image(pic.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, 640, 360,
                             NULL);
        };
        present();
        ASSERT_EQ(window_minimized_set(gfx_window_sdl(), true), 1);
        present();
        present();
        EXPECT_EQ(gfx_present_frames(), 1u) << "pictures of a minimised window are dropped";
        ASSERT_EQ(window_minimized_set(gfx_window_sdl(), false), 1);
        present();
        EXPECT_EQ(gfx_present_frames(), 2u);
        free_picture(pic);
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(GfxPresentThreads,
     TheDeviceTeardownReleasesPresentationAndTheNextDeviceStartsItOnTheSameWindow)
{
    ChildResult r = run_on_device(WINDOW_1280, [] {
        ASSERT_EQ(vk_init(), 1);
        vk_present_capture(1);
        for (int round = 0; round < 2; round++) {
            GpuImage pic = flat_picture(640, 360, ORANGE, VK_IMAGE_LAYOUT_GENERAL);
            vk_present_image(pic.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, 640, 360,
                             NULL);
            Captured cap;
            ASSERT_TRUE(cap.read());
            EXPECT_TRUE(same(cap.at(640, 360), ORANGE));
            free_picture(pic);
            SDL_Window *w = gfx_window_sdl();
            vk_mem_shutdown();
            vk_shutdown();
            uint32_t n;
            VkExtent2D ext;
            VkFormat fmt;
            EXPECT_EQ(swapchain(&n, &ext, &fmt), VK_NULL_HANDLE);
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(gfx_window_sdl(), w) << "the window outlives the device";
            ASSERT_EQ(vk_init(), 1);
        }
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "gfx: window 1280x720, swapchain 1280x720"), 2u) << r.err;
}

namespace
{

struct Presenter {
    GpuImage pic;
    int frames = 0;
};

void present_frames(void *arg)
{
    Presenter *p = (Presenter *)arg;
    for (; p->frames < 20; p->frames++)
        vk_present_image(p->pic.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, 640, 360,
                         NULL);
}

} // namespace

TEST(GfxPresentThreads, APresentingThreadAndTheWindowsNewsMeetSafely)
{
    ChildResult r = run_on_device(WINDOW_1280, [] {
        gfx_window_start();
        Presenter p;
        p.pic = flat_picture(640, 360, ORANGE, VK_IMAGE_LAYOUT_GENERAL);
        int focus_before = gfx_window_focus_messages();
        PlatThread *t = plat_thread_new(present_frames, &p, "presenter");
        // What the window thread tells presentation while the presents go on.
        for (int i = 0; i < 5; i++) {
            gfx_window_mark_dirty();
            gfx_window_focus_changed(i & 1);
            gfx_window_set_refresh(60.0 + i);
            plat_sleep_ms(5);
        }
        plat_thread_join(t);
        EXPECT_EQ(p.frames, 20);
        EXPECT_EQ(gfx_present_frames(), 20u);
        // The window's own focus events come on top.
        EXPECT_GE(gfx_window_focus_messages() - focus_before, 5);
        free_picture(p.pic);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_GE(count_of(r.err, "gfx: swapchain ready, "), 2u) << r.err;
}

// A screenshot of a present is the picture of its fit rectangle, scaled, without the bars: the
// PNG the exit road waits for holds exactly the pixels the capture of the same present shows.
TEST(GfxPresentThreads, AScreenshotWrittenByTheExitRoadIsThePresentedPicture)
{
    TempDir dir;
    std::string path_file = dir / "path";
    ChildResult r = run_on_device(WINDOW_1280, [&] {
        gfx_window_start();
        gfx_shot_folder_set((dir / "shots").c_str());
        vk_present_capture(1);
        // 640 x 480 of stripes in 1280 x 720: the picture sits at {160, 0, 960, 720}.
        GpuImage pic = flat_picture(640, 480, ORANGE, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        vk_present_image(pic.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_FORMAT_R8G8B8A8_UNORM,
                         640, 480, NULL);
        gfx_screenshot();
        vk_present_image(pic.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_FORMAT_R8G8B8A8_UNORM,
                         640, 480, NULL);
        Captured cap;
        ASSERT_TRUE(cap.read());
        std::vector<uint8_t> want;
        for (int y = 0; y < 720; y++)
            for (int x = 160; x < 1120; x++) {
                Rgb p = cap.at(x, y);
                want.insert(want.end(), {(uint8_t)p.r, (uint8_t)p.g, (uint8_t)p.b});
            }
        write_text(path_file + ".want", std::string(want.begin(), want.end()));
        free_picture(pic);
        gfx_exit_saved("ZYQ_STOP_FRAME reached");
    });
    EXPECT_TRUE(ran_clean(r));
    // The writer may finish before or after the exit road starts; the road ends the process
    // only once it has.
    size_t exiting = r.err.find("gfx: ZYQ_STOP_FRAME reached; exiting\n");
    size_t written = r.err.find("gfx: screenshot " + dir.path() + "/shots/zyq-");
    ASSERT_NE(exiting, std::string::npos) << r.err;
    ASSERT_NE(written, std::string::npos) << r.err;
    EXPECT_TRUE(has(r.err, "(960x720, ")) << r.err;
    std::string line = r.err.substr(written + strlen("gfx: screenshot "));
    std::string path = line.substr(0, line.find(" ("));
    std::string want = read_text(path_file + ".want");
    int w = 0, h = 0;
    std::string got = png_bytes(path, 3, &w, &h);
    ASSERT_FALSE(got.empty()) << path;
    EXPECT_EQ(w, 960);
    EXPECT_EQ(h, 720);
    EXPECT_TRUE(got == want) << "the PNG holds the presented picture";
}

namespace
{

// 640 x 480 of vertical stripes; in 1280 x 720 the picture sits at {160, 0, 960, 720}.
GpuImage striped_picture(void)
{
    return picture_of(640, 480, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      [](int x, int) { return x / 40 % 2 ? ORANGE : Rgb{30, 90, 210}; });
}

void present_striped(const GpuImage &pic)
{
    vk_present_image(pic.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_FORMAT_R8G8B8A8_UNORM, 640,
                     480, NULL);
}

// The capture as red, green, blue, alpha bytes, alpha 255.
std::string captured_rgba(const Captured &cap)
{
    std::string px;
    for (int y = 0; y < cap.h; y++)
        for (int x = 0; x < cap.w; x++) {
            Rgb p = cap.at(x, y);
            px += {(char)p.r, (char)p.g, (char)p.b, (char)255};
        }
    return px;
}

} // namespace

// The overlay hands a test-shot path to one present: that present's whole swapchain picture
// (bars and overlay included) is written there, even with captures off; not when the present
// was not submitted.
TEST(GfxPresentThreads, TheOverlaysTestShotIsThePresentedPictureAsAPng)
{
    TempDir dir;
    std::string path = dir / "menu-shot.png";
    ChildResult r = run_on_device(WINDOW_1280, [&] {
        gfx_window_start();
        GpuImage pic = striped_picture();
        present_striped(pic);
        Captured cap;
        EXPECT_FALSE(cap.read()) << "captures are off";
        menu_test_shot(path.c_str());
        present_striped(pic);
        ASSERT_TRUE(cap.read()) << "the test shot's present was captured";
        EXPECT_EQ(cap.w, 1280);
        EXPECT_EQ(cap.h, 720);
        EXPECT_TRUE(same(cap.at(100, 100), BLACK));
        int w = 0, h = 0;
        std::string got = png_bytes(path, 4, &w, &h);
        ASSERT_FALSE(got.empty()) << path;
        EXPECT_EQ(w, 1280);
        EXPECT_EQ(h, 720);
        EXPECT_TRUE(got == captured_rgba(cap)) << "the PNG holds the presented picture";
        remove(path.c_str());
        present_striped(pic); // handed over once
        EXPECT_FALSE(plat_file_exists(path.c_str()));

        // A present that was not submitted writes no test shot.
        menu_test_shot(path.c_str());
        gfx_present_submit = failing_submit;
        failures_left = 1;
        present_striped(pic);
        gfx_present_submit = vkQueueSubmit2;
        EXPECT_FALSE(plat_file_exists(path.c_str()));
        free_picture(pic);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "gfx: menu test shot " + path + " (1280x720)"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "gfx: menu test shot "), 1u) << r.err;
}

TEST(GfxPresentThreads, AScreenshotOfAPresentNotSubmittedIsDroppedAndTheNextOneIsWritten)
{
    TempDir dir;
    ChildResult r = run_on_device(WINDOW_1280, [&] {
        gfx_window_start();
        gfx_shot_folder_set((dir / "shots").c_str());
        GpuImage pic = striped_picture();
        present_striped(pic);
        gfx_screenshot();
        gfx_present_submit = failing_submit;
        failures_left = 1;
        present_striped(pic);
        gfx_present_submit = vkQueueSubmit2;
        EXPECT_EQ(gfx_shot_busy(), 0) << "the dropped screenshot is no longer counted";
        gfx_screenshot();
        present_striped(pic);
        gfx_screenshot_drain();
        EXPECT_EQ(gfx_shot_busy(), 0);
        free_picture(pic);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "gfx: screenshot dropped: the present was not submitted\n"), 1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "gfx: screenshot dropped: "), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "gfx: screenshot " + dir.path() + "/shots/zyq-"), 1u) << r.err;
}

namespace
{

// A submission whose work runs but whose fence is kept back, as if the GPU never finished it;
// released() lets the fence signal once the queue's work is done.
VkFence withheld;

VKAPI_ATTR VkResult VKAPI_CALL withholding_submit(VkQueue q, uint32_t n, const VkSubmitInfo2 *si,
                                                  VkFence fence)
{
    gfx_present_submit = vkQueueSubmit2;
    withheld = fence;
    return vkQueueSubmit2(q, n, si, VK_NULL_HANDLE);
}

void release_withheld(void)
{
    vk_queue_lock();
    EXPECT_EQ(vkQueueSubmit2(vk_ctx()->gfx_queue, 0, NULL, withheld), VK_SUCCESS);
    vk_queue_unlock();
}

} // namespace

// A slot fence that does not signal: the capture and the screenshot of its present are given up
// after 5 s, the next present on that slot gives up after 5 s more, later ones skip at once, and
// once the fence signals presenting resumes, screenshots included (the screenshot writer runs
// beside the presents).
TEST(GfxPresentThreads, AFenceThatDoesNotSignalDropsItsScreenshotAndStopsPresentsUntilItDoes)
{
    TempDir dir;
    ChildResult r = run_on_device(WINDOW_1280, [&] {
        gfx_window_start();
        gfx_shot_folder_set((dir / "shots").c_str());
        vk_present_capture(1);
        GpuImage pic = striped_picture();
        present_striped(pic);
        gfx_screenshot();
        gfx_present_submit = withholding_submit;
        present_striped(pic); // slot 1: its fence is withheld
        EXPECT_EQ(gfx_shot_busy(), 0);
        Captured cap;
        EXPECT_FALSE(cap.read()) << "a copy whose present did not complete is not the picture";
        present_striped(pic); // slot 0
        EXPECT_EQ(gfx_present_frames(), 3u);
        uint64_t t0 = plat_now_ns();
        present_striped(pic); // slot 1 again: 5 s, then given up
        EXPECT_GE(plat_now_ns() - t0, 4900000000ull);
        EXPECT_EQ(gfx_present_frames(), 3u);
        t0 = plat_now_ns();
        present_striped(pic);
        present_striped(pic);
        EXPECT_LT(plat_now_ns() - t0, 1000000000ull) << "a stuck slot is only polled";
        EXPECT_EQ(gfx_present_frames(), 3u);

        release_withheld();
        vk_queue_lock();
        vkQueueWaitIdle(vk_ctx()->gfx_queue);
        vk_queue_unlock();
        gfx_screenshot();
        present_striped(pic);
        EXPECT_EQ(gfx_present_frames(), 4u);
        ASSERT_TRUE(cap.read());
        EXPECT_TRUE(same(cap.at(160, 0), {30, 90, 210}));
        gfx_screenshot_drain();
        free_picture(pic);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "gfx: screenshot dropped: the present did not complete (2)"), 1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "gfx: present fence wait timed out (2); presents skip frames until "
                              "the GPU signals it"),
              1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "gfx: present fence signalled again; presents resume"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "gfx: screenshot dropped: "), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "gfx: screenshot " + dir.path() + "/shots/zyq-"), 1u) << r.err;
}

} // namespace gfx_present_window_test
