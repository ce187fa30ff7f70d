// Capture statistics: the chosen frame's notes and textures, merged and counted once.
#include <gtest/gtest.h>

#include "runtime/vk.h"
#include "tests/support/settings.h"
#include "tests/support/text.h"

namespace
{

// Checks what the frame capture logs by making its calls in a child process and reading the exit
// status and error output afterwards. capture_run chooses the frame through ZYQ_CAPTURE. The call
// vk_capture_frame(N) closes frame N, so whatever belongs to frame N has to be noted between the
// calls for N - 1 and N. The texel sizes behind the texture totals are checked by direct calls,
// without a child.
ChildResult capture_run(const char *frame, const std::function<void()> &body)
{
    return run_with_settings({{"ZYQ_CAPTURE", frame}}, body);
}

TEST(VkCapture, MergesRangesAndCountsTexturesOnce)
{
    ChildResult r = capture_run("3", [] {
        VkTexImage guest = {};
        guest.format = VK_FORMAT_R8G8B8A8_UNORM;
        guest.width = 512, guest.height = 512, guest.depth = 1, guest.levels = 1, guest.layers = 1;
        VkTexImage target = guest;
        target.format = VK_FORMAT_R16G16B16A16_SFLOAT;
        // Two levels alone would take 2 + 0.5 = 2.5 MiB. The 2.7 MiB expected below shows that the
        // estimate uses a flat 4/3 instead of adding up the levels.
        target.levels = 2, target.gpu_owned = 1;
        vk_capture_frame(1);
        vk_capture_note(0x1000, 0x100); // before the chosen frame: dropped when it starts
        vk_capture_frame(2);
        // The exit status tells the parent which check failed: 2 if collection is off after frame
        // 2, 3 if it is still on after frame 3.
        if (!vk_capture_on)
            _exit(2);
        vk_capture_note(0x10000, 0x100000);          // 1 MiB
        vk_capture_note(0x10000 + 0x100000, 0x1000); // touches the first
        vk_capture_note(0x20000, 0x10);              // inside the first
        // The first three ranges merge into 0x10000 to 0x111000, or 0x101000 bytes. With these
        // 0x80000 the unique total is 0x181000 bytes, printed as 1.5 MiB.
        vk_capture_note(0x400000, 0x80000);          // apart: 0.5 MiB
        vk_capture_note(0x500000, 0);                // ignored
        for (int i = 0; i < 5; i++)
            vk_capture_texture(&guest);
        vk_capture_texture(&target);
        vk_capture_texture(nullptr);
        vk_capture_frame(3);
        if (vk_capture_on)
            _exit(3);
        vk_capture_frame(4); // nothing more
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "capture: frame 3 read 4 guest ranges in 10 resolve calls: 2 unique "
                           "ranges, 1.5 MiB unique, largest 1.0 MiB"))
        << r.err;
    // 512x512x8 bytes x 4/3 for the mip chain = 2.67 MiB; 512x512x4 = 1 MiB.
    EXPECT_TRUE(has(r.err, "capture: frame 3 samples 1 GPU-written textures (2.7 MiB) and 1 guest "
                           "textures (1.0 MiB)"))
        << r.err;
    // Both lines belong to frame 3, so the call for frame 4 must add none.
    EXPECT_EQ(count_of(r.err, "capture: frame"), 2u) << r.err;
}

TEST(VkCapture, FirstFrameAndEmptyFrame)
{
    // No present precedes frame 1: the collection never starts and nothing is logged.
    ChildResult first = capture_run("1", [] {
        for (uint64_t f = 1; f <= 3; f++) {
            vk_capture_frame(f);
            if (vk_capture_on)
                _exit(2);
        }
    });
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_FALSE(has(first.err, "capture:")) << first.err;

    ChildResult empty = capture_run("2", [] {
        vk_capture_frame(1);
        vk_capture_frame(2);
    });
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_TRUE(has(empty.err, "capture: frame 2 read 0 guest ranges in 0 resolve calls: 0 unique "
                               "ranges, 0.0 MiB unique, largest 0.0 MiB"))
        << empty.err;
    EXPECT_TRUE(has(empty.err, "samples 0 GPU-written textures (0.0 MiB) and 0 guest textures "
                               "(0.0 MiB)"))
        << empty.err;
}

TEST(VkCapture, TexelEstimates)
{
    // Block formats spread one block over 16 texels: 8 / 16 = 0.5 for BC1 and BC4, 16 / 16 = 1 for
    // BC3 and BC7. R8_UNORM expects 4 though its texel is one byte, so the result is an estimate.
    const struct {
        VkFormat f;
        double bytes;
    } cases[] = {
        {VK_FORMAT_R16G16B16A16_SFLOAT, 8},
        {VK_FORMAT_R32G32_SFLOAT, 8},
        {VK_FORMAT_R32_UINT, 4},
        {VK_FORMAT_R32G32B32_SFLOAT, 12},
        {VK_FORMAT_R32G32B32A32_SFLOAT, 16},
        {VK_FORMAT_D16_UNORM, 2},
        {VK_FORMAT_D32_SFLOAT_S8_UINT, 8},
        {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 0.5},
        {VK_FORMAT_BC4_SNORM_BLOCK, 0.5},
        {VK_FORMAT_BC3_SRGB_BLOCK, 1},
        {VK_FORMAT_BC7_UNORM_BLOCK, 1},
        {VK_FORMAT_R8_UNORM, 4},
        {VK_FORMAT_B10G11R11_UFLOAT_PACK32, 4},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vk_texel_bytes(c.f), c.bytes) << c.f;
}

} // namespace
