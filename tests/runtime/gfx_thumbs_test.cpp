// The flight recorder's thumbnails, recorded by presents into a real SDL3 window on lavapipe
// with the validation layer on: readable once their present's slot comes round again, holding
// the presented swapchain picture scaled to 320 x 180 in red, green, blue, alpha order; the ring
// giving entries to later frames; thumbnails turned off, lost with a failed submission, and
// released with the device; a reader on another thread.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gfx.h"
#include "runtime/gfx_present_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"
#include "tests/support/present_pictures.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

// The names of this file, apart from those of the other test files of its batch.
namespace gfx_thumbs_test
{

namespace
{

const std::vector<Setting> WINDOW_1280 = {{"ZYQ_WINDOW_SIZE", "1280x720"},
                                          {"ZYQ_VK_PRESENT", "fifo"}};

struct Thumb {
    std::vector<uint8_t> px = std::vector<uint8_t>(VK_THUMB_BYTES);

    bool read(uint64_t frame) { return vk_thumbs_read(frame, px.data()) == 1; }
    Rgb at(int x, int y) const
    {
        const uint8_t *p = &px[((size_t)y * VK_THUMB_W + x) * 4];
        return {p[0], p[1], p[2]};
    }
    int alpha(int x, int y) const { return px[((size_t)y * VK_THUMB_W + x) * 4 + 3]; }
};

void present(const GpuImage &pic)
{
    vk_present_image(pic.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, (int)pic.w,
                     (int)pic.h, NULL);
}

// A distinct colour per frame number.
Rgb colour_of(uint64_t frame)
{
    return {(int)(frame * 40 % 256), (int)(250 - frame * 30 % 200), (int)(frame * 70 % 256)};
}

// Presents a flat picture of frame's colour with the thumbnail of frame asked for.
void present_frame(uint64_t frame)
{
    GpuImage pic = flat_picture(640, 360, colour_of(frame), VK_IMAGE_LAYOUT_GENERAL);
    vk_thumbs_frame(frame);
    present(pic);
    free_picture(pic);
}

// Two presents without a thumbnail: every slot's fence has been waited since.
void present_twice(void)
{
    GpuImage pic = flat_picture(64, 36, {0, 0, 0}, VK_IMAGE_LAYOUT_GENERAL);
    present(pic);
    present(pic);
    free_picture(pic);
}

testing::AssertionResult thumb_is(uint64_t frame, Rgb want)
{
    Thumb t;
    if (!t.read(frame))
        return testing::AssertionFailure() << "frame " << frame << " is not readable";
    for (int y = 0; y < VK_THUMB_H; y += 9)
        for (int x = 0; x < VK_THUMB_W; x += 9)
            if (!same(t.at(x, y), want))
                return testing::AssertionFailure() << "frame " << frame << " at " << x << "," << y
                                                   << ": " << same(t.at(x, y), want).message();
    return testing::AssertionSuccess();
}

} // namespace

// A 1280 x 720 picture of 16-pixel blocks fills the swapchain one to one; its thumbnail is the
// swapchain image scaled by four, so each thumbnail pixel is the colour of its block.
TEST(GfxThumbsThreads, AThumbnailIsReadableTwoPresentsLaterAndIsTheScaledPresentedPicture)
{
    ChildResult r = run_on_device(WINDOW_1280, [] {
        gfx_window_start();
        vk_thumbs_enable(4);
        vk_present_capture(1);
        GpuImage pic = picture_of(1280, 720, VK_IMAGE_LAYOUT_GENERAL, [](int x, int y) {
            int bx = x / 16, by = y / 16;
            return Rgb{bx * 37 % 256, by * 53 % 256, (bx + by) * 29 % 256};
        });
        present(pic);
        vk_thumbs_frame(7);
        present(pic);
        Captured cap;
        ASSERT_TRUE(cap.read());
        Thumb t;
        EXPECT_FALSE(t.read(7)) << "its present has not been waited for";
        present(pic);
        EXPECT_FALSE(t.read(7)) << "the other slot's fence was waited, not its own";
        present(pic);
        ASSERT_TRUE(t.read(7));
        int off = 0;
        for (int y = 0; y < VK_THUMB_H; y++)
            for (int x = 0; x < VK_THUMB_W; x++)
                off += !same(t.at(x, y), cap.at(4 * x + 2, 4 * y + 2)) || t.alpha(x, y) != 255;
        EXPECT_EQ(off, 0) << "thumbnail pixels off the presented picture";
        EXPECT_TRUE(same(t.at(319, 179), {79 * 37 % 256, 44 * 53 % 256, 123 * 29 % 256}));
        EXPECT_FALSE(t.read(8)) << "a frame never asked for";
        EXPECT_FALSE(t.read(0));
        free_picture(pic);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_FALSE(has(r.err, "thumbnails off")) << r.err;
}

// The thumbnail is of the whole swapchain image: a 640 x 480 picture sits between black bars.
TEST(GfxThumbsThreads, AThumbnailHoldsTheBlackBarsOfAFittedPicture)
{
    ChildResult r = run_on_device(WINDOW_1280, [] {
        gfx_window_start();
        vk_thumbs_enable(2);
        const Rgb ORANGE = {230, 120, 20};
        // 640 x 480 in 1280 x 720: {160, 0, 960, 720}, in the thumbnail {40, 0, 240, 180}.
        GpuImage pic = flat_picture(640, 480, ORANGE, VK_IMAGE_LAYOUT_GENERAL);
        vk_thumbs_frame(3);
        present(pic);
        present(pic);
        present(pic);
        Thumb t;
        ASSERT_TRUE(t.read(3));
        for (int y = 0; y < VK_THUMB_H; y += 5) {
            for (int x : {0, 20, 38, 300, 319})
                EXPECT_TRUE(same(t.at(x, y), {0, 0, 0})) << x << "," << y;
            for (int x : {41, 100, 160, 278})
                EXPECT_TRUE(same(t.at(x, y), ORANGE)) << x << "," << y;
        }
        free_picture(pic);
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(GfxThumbsThreads, TheRingGivesAnEntryToTheFrameARingSizeLater)
{
    ChildResult r = run_on_device(WINDOW_1280, [] {
        gfx_window_start();
        vk_thumbs_enable(3);
        vk_thumbs_enable(8); // the first size stays
        for (uint64_t f = 1; f <= 5; f++)
            present_frame(f);
        present_twice();
        Thumb t;
        EXPECT_FALSE(t.read(1)) << "overwritten by frame 4";
        EXPECT_FALSE(t.read(2)) << "overwritten by frame 5";
        for (uint64_t f = 3; f <= 5; f++)
            EXPECT_TRUE(thumb_is(f, colour_of(f)));
        EXPECT_FALSE(t.read(6)) << "entry 0 holds frame 3";
        EXPECT_FALSE(t.read(8)) << "a ring of 8 would hold it in entry 0";

        // Only the last frame asked for before a present is recorded.
        GpuImage pic = flat_picture(640, 360, colour_of(12), VK_IMAGE_LAYOUT_GENERAL);
        vk_thumbs_frame(10);
        vk_thumbs_frame(12);
        present(pic);
        free_picture(pic);
        present_twice();
        EXPECT_FALSE(t.read(10));
        EXPECT_TRUE(thumb_is(12, colour_of(12)));
        EXPECT_TRUE(thumb_is(4, colour_of(4))) << "entry 1 is still frame 4's";
    });
    EXPECT_TRUE(ran_clean(r));
}

// In a ring of one, the next frame's copy goes into the same entry while the last one is still
// in flight in the other slot: only the later one becomes readable.
TEST(GfxThumbsThreads, AThumbnailOverwrittenWhileInFlightIsNeverTagged)
{
    ChildResult r = run_on_device(WINDOW_1280, [] {
        gfx_window_start();
        vk_thumbs_enable(1);
        present_frame(1);
        present_frame(2);
        GpuImage pic = flat_picture(64, 36, {0, 0, 0}, VK_IMAGE_LAYOUT_GENERAL);
        present(pic); // frame 1's slot: its fence waited
        Thumb t;
        EXPECT_FALSE(t.read(1)) << "its entry holds frame 2's copy";
        EXPECT_FALSE(t.read(2));
        present(pic); // frame 2's slot
        free_picture(pic);
        EXPECT_FALSE(t.read(1));
        EXPECT_TRUE(thumb_is(2, colour_of(2)));
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(GfxThumbsThreads, WithoutARingOrBeforeBeingTurnedOnNoThumbnailIsTaken)
{
    // Never turned on: requests change nothing.
    ChildResult r = run_on_device(WINDOW_1280, [] {
        gfx_window_start();
        present_frame(1);
        present_twice();
        Thumb t;
        EXPECT_FALSE(t.read(1));
        vk_thumbs_enable(0);
        present_frame(2);
        present_twice();
        EXPECT_FALSE(t.read(2));
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_FALSE(has(r.err, "thumbnails")) << r.err;

    // A ring larger than a buffer of the device may be (4394 MB): off for good with one line.
    r = run_on_device(WINDOW_1280, [] {
        gfx_window_start();
        vk_thumbs_enable(20000);
        for (uint64_t f = 1; f <= 3; f++)
            present_frame(f);
        present_twice();
        Thumb t;
        for (uint64_t f = 1; f <= 3; f++)
            EXPECT_FALSE(t.read(f));
        EXPECT_EQ(gfx_present_frames(), 5u) << "the presents themselves go on";
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "gfx: flight thumbnails off: no host-visible ring of 4394 MB"), 1u)
        << r.err;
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

} // namespace

// The copy of a present that was not submitted never ran: its entry must not be tagged.
TEST(GfxThumbsThreads, AThumbnailOfAPresentNotSubmittedNeverBecomesReadable)
{
    ChildResult r = run_on_device(WINDOW_1280, [] {
        gfx_window_start();
        vk_thumbs_enable(4);
        present_frame(1);
        gfx_present_submit = failing_submit;
        failures_left = 1;
        present_frame(2);
        EXPECT_EQ(failures_left, 0);
        present_frame(3);
        present_twice();
        present_twice();
        Thumb t;
        EXPECT_TRUE(thumb_is(1, colour_of(1)));
        EXPECT_FALSE(t.read(2));
        EXPECT_TRUE(thumb_is(3, colour_of(3)));
        gfx_present_submit = vkQueueSubmit2;
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "gfx: present submit failed (-2)"), 1u) << r.err;
}

TEST(GfxThumbsThreads, TheDeviceTeardownEmptiesTheRingAndTheNextDeviceMakesItAgain)
{
    ChildResult r = run_on_device(WINDOW_1280, [] {
        ASSERT_EQ(vk_init(), 1);
        vk_thumbs_enable(4);
        present_frame(1);
        present_twice();
        EXPECT_TRUE(thumb_is(1, colour_of(1)));
        vk_mem_shutdown();
        vk_shutdown();
        Thumb t;
        EXPECT_FALSE(t.read(1)) << "the ring went with the device";
        ASSERT_EQ(vk_init(), 1);
        EXPECT_FALSE(t.read(1));
        present_frame(2);
        present_twice();
        EXPECT_TRUE(thumb_is(2, colour_of(2)));
        EXPECT_FALSE(t.read(1));
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_FALSE(has(r.err, "thumbnails off")) << r.err;
}

namespace
{

struct Reader {
    uint64_t last = 0;        // frames 1 .. last may have been asked for (atomic)
    int stop = 0;             // atomic
    int reads = 0, wrong = 0; // the reader's own
};

// Reads every frame asked for so far, over and over: whatever is readable has its frame's
// colour.
void read_thumbs(void *arg)
{
    Reader *rd = (Reader *)arg;
    Thumb t;
    while (!__atomic_load_n(&rd->stop, __ATOMIC_ACQUIRE)) {
        uint64_t last = __atomic_load_n(&rd->last, __ATOMIC_ACQUIRE);
        for (uint64_t f = 1; f <= last; f++)
            if (t.read(f)) {
                rd->reads++;
                rd->wrong += !same(t.at(160, 90), colour_of(f));
            }
        plat_sleep_ms(1);
    }
}

} // namespace

TEST(GfxThumbsThreads, AReaderOnAnotherThreadSeesOnlyCompleteThumbnails)
{
    ChildResult r = run_on_device(WINDOW_1280, [] {
        gfx_window_start();
        vk_thumbs_enable(3);
        Reader rd;
        PlatThread *t = plat_thread_new(read_thumbs, &rd, "thumb reader");
        for (uint64_t f = 1; f <= 12; f++) {
            __atomic_store_n(&rd.last, f, __ATOMIC_RELEASE);
            present_frame(f);
        }
        present_twice();
        plat_sleep_ms(20);
        __atomic_store_n(&rd.stop, 1, __ATOMIC_RELEASE);
        plat_thread_join(t);
        EXPECT_GT(rd.reads, 0);
        EXPECT_EQ(rd.wrong, 0);
        for (uint64_t f = 10; f <= 12; f++)
            EXPECT_TRUE(thumb_is(f, colour_of(f)));
    });
    EXPECT_TRUE(ran_clean(r));
}

} // namespace gfx_thumbs_test
