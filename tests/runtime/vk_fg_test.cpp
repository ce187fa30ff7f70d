// Frame generation: when the built-in path presents an extra picture, the waiting line, the
// shown rate over a fake clock, and the switched-off hooks of AMD's frame generation. The frame
// cases run on lavapipe with the validation layer on, with a scene record of real images.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "runtime/vk_ffx.h"
#include "runtime/vk_ffx_internal.h"
#include "runtime/vk_fsr3_internal.h"
#include "tests/support/fg_scene.h"
#include "tests/support/gpu_images.h"
#include "tests/support/settings.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

namespace
{

const uint32_t OW = 64, OH = 36; // display size
// Logged whenever an instance is created, so the tests count this line to learn how often that
// happened.
const char CREATED[] = "vk: frame generation presents two pictures per frame: set fps_limit to "
                       "about half the display rate";

// A scene record (render size 32 x 18 up to the display size) and a window texture of the
// display size in the format asked for.
struct Scene : SceneRecord {
    GpuImage win;
    VkFormat fmt;

    explicit Scene(VkFormat window_format = VK_FORMAT_R8G8B8A8_UNORM)
        : SceneRecord(OW, OH), fmt(window_format)
    {
        win = gpu_image(OW, OH, VK_IMAGE_USAGE_SAMPLED_BIT, fmt);
        EXPECT_TRUE(win.image);
        EXPECT_EQ(gpu_run([&](VkCommandBuffer cb) {
                      gpu_image_layout(cb, win.image, VK_IMAGE_LAYOUT_UNDEFINED,
                                       VK_IMAGE_LAYOUT_GENERAL);
                  }),
                  1);
    }

    ~Scene()
    {
        // Frame generation lets go before the window texture is freed here and before the base
        // class is destroyed. The tests put their Scene in an inner block so that all this happens
        // while the device still exists, ahead of vk_shutdown.
        vk_fg_release(vk_ctx());
        gpu_image_free(win);
    }

    // One presented frame: whether frame generation gave a picture to show before it.
    bool picture(const VkFsrFrame *record, int w = OW, int h = OH)
    {
        // Stays null when no picture was made. The record may be null, which stands for a frame
        // without a scene.
        VkImage got = VK_NULL_HANDLE;
        EXPECT_EQ(gpu_run([&](VkCommandBuffer cb) {
                      got = vk_fg_generate(vk_ctx(), cb, record, win.image, fmt, w, h);
                  }),
                  1);
        return got != VK_NULL_HANDLE;
    }
    bool picture() { return picture(&fr); }
};

} // namespace

TEST(VkFgThreads, NoPictureAfterCreationLossOrGap)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        {
            // An interpolated picture needs two successive frames in the same instance. The frame
            // that creates one therefore gives nothing, and the next one does.
            Scene s;
            EXPECT_FALSE(s.picture()) << "the frame that creates the instance";
            EXPECT_TRUE(s.picture());
            EXPECT_TRUE(s.picture());
            EXPECT_EQ(vk_fg_running(), 1);

            // After a loss the next frame builds a new instance and so starts again without a
            // predecessor.
            vk_fg_own_lost();
            EXPECT_FALSE(s.picture()) << "rebuilt after a loss";
            EXPECT_TRUE(s.picture());

            VkFsrFrame taken = s.fr;
            // A gap costs two pictures: the frame without a usable record, and the one after it,
            // which has no direct predecessor. The null record below behaves alike. Neither builds
            // a new instance.
            taken.fresh = 0;
            EXPECT_FALSE(s.picture(&taken)) << "a record a frame end took already";
            EXPECT_FALSE(s.picture()) << "the frame after the gap resets";
            EXPECT_TRUE(s.picture());
            EXPECT_FALSE(s.picture(NULL));
            EXPECT_FALSE(s.picture());
            EXPECT_TRUE(s.picture());

            // Render sizes up to the display size fit the instance; a larger one rebuilds it.
            VkFsrFrame full = s.fr;
            full.rw = OW;
            full.rh = OH;
            EXPECT_TRUE(s.picture(&full));
            VkFsrFrame larger = s.fr;
            // A width of 72 exceeds the 64 of the instance and forces a rebuild. The old record
            // fits the larger instance, so going back to it below gives a picture at once.
            larger.rw = OW + 8;
            EXPECT_FALSE(s.picture(&larger));
            EXPECT_TRUE(s.picture(&larger));
            EXPECT_TRUE(s.picture());

            vk_fg_own_release();
            EXPECT_EQ(vk_fg_running(), 0) << "release forgets the last pair";
            EXPECT_FALSE(s.picture());
            EXPECT_TRUE(s.picture());
        }
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    // The four creations: the first frame, the one after the loss, the one with the larger scene
    // and the one after the release.
    EXPECT_EQ(count_of(r.err, CREATED), 4u) << r.err;
    EXPECT_FALSE(has(r.err, "frame generation off")) << r.err;
    EXPECT_FALSE(has(r.err, "waits")) << r.err;
}

TEST(VkFgThreads, AFailedSetupLeavesTheRealFramesUntilRelease)
{
    // Both settings are needed, because vk_fg_own_wanted says yes only when frame generation and
    // FSR 3 are switched on.
    ChildResult r = run_on_device({{"ZYQ_FRAME_GEN", "1"}, {"ZYQ_FSR3", "1"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        VkCtx *c = vk_ctx();
        const char *why = "";
        if (!vk_ffx_usable(c, &why))
            GTEST_SKIP() << "the built-in effects do not run here: " << why;
        {
            Scene s;
            EXPECT_EQ(vk_fg_own_wanted(c), 1);
            ffx_fail_in(0); // the instance's first Vulkan object cannot be made
            EXPECT_FALSE(s.picture());
            // With the injection disarmed, the missing pictures below can only come from the
            // remembered failure.
            ffx_fail_in(-1);
            EXPECT_FALSE(s.picture()) << "off for good";
            EXPECT_FALSE(s.picture());
            EXPECT_EQ(vk_fg_own_wanted(c), 0);
            EXPECT_EQ(vk_fg_loads(2), 0);
            EXPECT_EQ(vk_ffx_live(), 0) << "the failed creation left nothing behind";
            // The release clears the remembered failure. After it the usual order returns: one
            // frame to create the instance, then a picture.
            vk_fg_release(c);
            EXPECT_EQ(vk_fg_own_wanted(c), 1) << "the next device starts afresh";
            EXPECT_FALSE(s.picture());
            EXPECT_TRUE(s.picture());
        }
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    // Logged once, although several frames asked for a picture after the failure.
    EXPECT_EQ(count_of(r.err, "vk: frame generation off: the built-in interpolation could not be "
                              "set up\n"),
              1u)
        << r.err;
}

TEST(VkFgThreads, WindowFormatsAndSizes)
{
    struct Case {
        VkFormat fmt;
        bool runs;
    };
    // The two 8-bit formats run; the 10-bit packed and the 16-bit float format make frame
    // generation wait.
    for (Case k : {Case{VK_FORMAT_R8G8B8A8_UNORM, true}, Case{VK_FORMAT_B8G8R8A8_UNORM, true},
                   Case{VK_FORMAT_A2B10G10R10_UNORM_PACK32, false},
                   Case{VK_FORMAT_R16G16B16A16_SFLOAT, false}}) {
        SCOPED_TRACE(k.fmt);
        ChildResult r = run_on_device({}, [k] {
            ASSERT_EQ(vk_init(), 1);
            {
                Scene s(k.fmt);
                EXPECT_FALSE(s.picture());
                // A format that runs gives pictures from the second frame on; one that does not
                // run gives none on any frame.
                EXPECT_EQ(s.picture(), k.runs);
                EXPECT_EQ(s.picture(), k.runs);
            }
            vk_shutdown();
        });
        EXPECT_TRUE(ran_clean(r));
        std::string waits = "vk: frame generation waits: the window texture is 64x36 (format " +
                            std::to_string((int)k.fmt) + "), the scene 64x36\n";
        // Three frames are refused with an unsuitable format, yet the waiting line appears once
        // and no instance is created.
        EXPECT_EQ(count_of(r.err, waits), k.runs ? 0u : 1u) << r.err;
        EXPECT_EQ(count_of(r.err, CREATED), k.runs ? 1u : 0u) << r.err;
    }

    // A scene of another size than the window texture waits, told once; matching sizes resume.
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        {
            Scene s;
            EXPECT_FALSE(s.picture(&s.fr, 80, 45));
            EXPECT_FALSE(s.picture(&s.fr, 80, 45));
            // A different mismatch from the two before, and still no second message. The frame
            // after it matches and creates the instance, so the first picture comes one frame
            // later.
            EXPECT_FALSE(s.picture(&s.fr, OW, OH + 1));
            EXPECT_FALSE(s.picture());
            EXPECT_TRUE(s.picture());
        }
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk: frame generation waits: "), 1u) << r.err;
    // Format 37 is the number of VK_FORMAT_R8G8B8A8_UNORM. The line names the first mismatch,
    // 80x45.
    EXPECT_TRUE(has(r.err, "vk: frame generation waits: the window texture is 80x45 (format 37), "
                           "the scene 64x36\n"))
        << r.err;
}

TEST(VkFgThreads, ShownRateOverHalfSecondWindows)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        {
            // Times are in nanoseconds. A rate of -1 means that no pair was made within the last
            // half second, and 0 that no counting window has closed yet.
            const uint64_t MS = 1000000ull, t0 = 20000 * MS;
            Scene s;
            EXPECT_EQ(vk_fg_shown_fps(t0), -1.0f) << "no pair yet";
            kern_test_clock(t0 - 20 * MS);
            EXPECT_FALSE(s.picture());
            kern_test_clock(t0);
            EXPECT_TRUE(s.picture());
            EXPECT_EQ(vk_fg_shown_fps(t0), 0.0f) << "the first window opens";
            for (int i = 0; i < 20; i++)
                vk_fg_count_present();
            EXPECT_EQ(vk_fg_shown_fps(t0 + 250 * MS), 0.0f) << "not recomputed within 0.5 s";
            // This pair keeps the rate alive until t0 + 900 ms; with only the pair at t0 it would
            // end at t0 + 500 ms.
            kern_test_clock(t0 + 400 * MS);
            EXPECT_TRUE(s.picture());
            for (int i = 0; i < 10; i++)
                vk_fg_count_present();
            // The window opened at t0 has lasted 0.5 s and holds 20 + 10 = 30 pictures, so 30 /
            // 0.5 = 60. Reading the rate closes it and opens the next.
            EXPECT_FLOAT_EQ(vk_fg_shown_fps(t0 + 500 * MS), 60.0f) << "30 pictures in 0.5 s";
            for (int i = 0; i < 40; i++)
                vk_fg_count_present();
            // This window is 399 ms old, so the 40 new pictures do not count yet and the previous
            // result stands.
            EXPECT_FLOAT_EQ(vk_fg_shown_fps(t0 + 899 * MS), 60.0f) << "the window is still open";
            EXPECT_EQ(vk_fg_running(), 1);
            // Exactly 500 ms after the last pair the rate is already gone, so the limit itself
            // counts as stopped.
            EXPECT_EQ(vk_fg_shown_fps(t0 + 900 * MS), -1.0f) << "half a second after the pair";
            kern_test_clock(t0 + 900 * MS);
            EXPECT_EQ(vk_fg_running(), 0);
            // A new pair opens a new window rather than counting over the idle time.
            kern_test_clock(t0 + 5000 * MS);
            EXPECT_TRUE(s.picture());
            EXPECT_EQ(vk_fg_shown_fps(t0 + 5000 * MS), 0.0f);
            for (int i = 0; i < 60; i++)
                vk_fg_count_present();
            // Only 100 ms into the new window, so the rate is still 0 despite 60 pictures.
            EXPECT_FLOAT_EQ(vk_fg_shown_fps(t0 + 5100 * MS), 0.0f);
            kern_test_clock(t0 + 5400 * MS);
            EXPECT_TRUE(s.picture());
            // The window is measured by its real length, not by a nominal half second: 60 pictures
            // in 0.6 s give 100. The pair at 5400 ms keeps the rate from having ended by now.
            EXPECT_FLOAT_EQ(vk_fg_shown_fps(t0 + 5600 * MS), 100.0f);
            kern_test_clock(0);
        }
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkFgThreads, BuiltInPathIsWantedOnlyWithFsr3)
{
    struct Case {
        const char *frame_gen, *fsr3;
    };
    for (Case k : {Case{"1", "0"}, Case{"0", "1"}, Case{"1", "1"}}) {
        SCOPED_TRACE(std::string(k.frame_gen) + k.fsr3);
        ChildResult r = run_on_device({{"ZYQ_FRAME_GEN", k.frame_gen}, {"ZYQ_FSR3", k.fsr3}}, [k] {
            ASSERT_EQ(vk_init(), 1);
            VkCtx *c = vk_ctx();
            const char *why = "";
            // What the device can do is asked first, so the test holds both where the built-in
            // effects run and where they do not.
            int can = vk_fsr3_state() == VK_FSR_OK && vk_ffx_usable(c, &why);
            int on = k.frame_gen[0] == '1' && k.fsr3[0] == '1';
            EXPECT_EQ(vk_fg_own_wanted(c), on && can);
            EXPECT_EQ(vk_fg_own_wanted(c), on && can) << "asked once, answered alike";
            // The library path is not wanted under any of these settings.
            EXPECT_EQ(vk_fg_wanted(), 0);
            vk_fg_release(c);
            vk_shutdown();
        });
        EXPECT_TRUE(ran_clean(r));
        // At most one line, because it is absent where the effects do run; the second question
        // must not repeat it.
        EXPECT_LE(count_of(r.err, "vk: the built-in frame generation does not run here"), 1u);
    }
}

TEST(VkFg, LibraryPathStaysOff)
{
    // Needs no device: every call here has to cope with null handles or none at all.
    in_passing_child([] {
        cfg_set("ZYQ_FRAME_GEN", "0");
        EXPECT_EQ(vk_fg_wanted(), 0);
        EXPECT_EQ(vk_fg_loads(1), 1) << "not tried while frame generation is off";
        cfg_set("ZYQ_FRAME_GEN", "1");
        // Order matters: asking with the setting switched on is what marks the library path as
        // failed, so vk_fg_loads(1) is 1 before this call and 0 after it.
        EXPECT_EQ(vk_fg_wanted(), 0);
        EXPECT_EQ(vk_fg_loads(1), 0) << "its first use marks it failed";
        EXPECT_EQ(vk_fg_wanted(), 0);
        EXPECT_EQ(vk_fg_active(), 0);
        EXPECT_EQ(vk_fg_swapchain(NULL, NULL, NULL), 0);
        EXPECT_EQ(vk_fg_frame(NULL, VK_NULL_HANDLE, NULL, NULL), 0);
        EXPECT_EQ(vk_fg_running(), 0);
        EXPECT_EQ(vk_fg_shown_fps(kern_now_ns()), -1.0f);

        // The built-in path loads unless the swapchain has no room for its image.
        EXPECT_EQ(vk_fg_loads(2), 1);
        // The argument of vk_fg_loads is a set of bits, 1 for the library path and 2 for the
        // built-in one. Without room both are out, so 3 gives 0 as well; 0 asks for neither path.
        vk_fg_own_room(0);
        EXPECT_EQ(vk_fg_loads(2), 0);
        EXPECT_EQ(vk_fg_loads(3), 0);
        vk_fg_own_room(1);
        EXPECT_EQ(vk_fg_loads(2), 1);
        EXPECT_EQ(vk_fg_loads(0), 0);

        // Release forgets that the library path was tried.
        vk_fg_release(NULL);
        EXPECT_EQ(vk_fg_loads(1), 1);
    });
}

TEST(VkFgThreads, CheckOnTheDevice)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        VkCtx *c = vk_ctx();
        const char *why = "";
        // Bit 1 of the expected result: set only if the effects are usable and a test instance can
        // be created.
        int builtin = vk_ffx_usable(c, &why) && vk_ffx_fg_check(c) ? 2 : 0;
        // Without AMD's library only a running library path counts for bit 0.
        EXPECT_EQ(vk_fg_check(c, 1), 1 | builtin);
        EXPECT_EQ(vk_fg_check(c, 0), builtin);
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkFgThreads, MenuCheckBesideFrameGeneration)
{
    // The menu's check makes and destroys its own test instances on its thread while
    // presentation keeps interpolating with the one instance.
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        {
            Scene s;
            // Creates the instance before the check starts, so that every frame in the loop below
            // has a predecessor.
            EXPECT_FALSE(s.picture());
            vk_fsr3_ready();
            // Each frame must give a picture: a check that disturbed the running instance would
            // show up as a missing one. The bound of 6000 frames ends the loop if the check does
            // not finish, and the expectation after it tells the two outcomes apart.
            for (int i = 0; i < 6000 && !fsr3_check_done(); i++)
                EXPECT_TRUE(s.picture());
            EXPECT_TRUE(fsr3_check_done());
            EXPECT_TRUE(s.picture());
            EXPECT_EQ(vk_fg_ready(), 1) << "pictures were made just now";
            // The check's state is cleared while the device still exists, ahead of vk_shutdown.
            fsr3_check_reset();
        }
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk: FSR check: "), 1u) << r.err;
}
