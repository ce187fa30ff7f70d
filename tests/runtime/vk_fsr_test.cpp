// FSR 1 on lavapipe with the validation layer on: a 1280x720 picture upscaled to 1920x1080, a
// flat colour staying flat, an edge staying sharper than the present's bilinear blit, the
// cases in which the present must scale by itself, the sharpness setting, and spirv-val on
// both compiled passes.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/vk.h"
#include "runtime/vk_fsr.h"
#include "tests/support/gpu_images.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"
#include "tests/translator/support/spirv_tools.h"

#include "fsr_easu_spv.h"
#include "fsr_rcas_spv.h"

namespace
{

const uint32_t SW = 1280, SH = 720, DW = 1920, DH = 1080;

std::vector<uint8_t> flat_picture(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b)
{
    std::vector<uint8_t> px((size_t)w * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = r;
        px[i + 1] = g;
        px[i + 2] = b;
        px[i + 3] = 255;
    }
    return px;
}

// Dark grey left of a slanted line, light grey right of it: an edge that is neither on a pixel
// boundary nor axis-aligned.
std::vector<uint8_t> edge_picture(uint32_t w, uint32_t h)
{
    std::vector<uint8_t> px = flat_picture(w, h, 32, 32, 32);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            if ((double)x > w / 2.0 + ((double)y - h / 2.0) * 0.35)
                for (int ch = 0; ch < 3; ch++)
                    px[((size_t)y * w + x) * 4 + ch] = 224;
    return px;
}

struct Scaled {
    int recorded = 0;
    std::vector<uint8_t> px; // the destination's pixels
};

// The picture, as the game leaves it in the general layout, scaled into the whole destination
// by FSR when fsr is set, else by the present's bilinear blit.
Scaled scale(const std::vector<uint8_t> &picture, uint32_t dw, uint32_t dh, bool fsr,
             const int *crop = nullptr)
{
    Scaled s;
    GpuImage src = gpu_image(SW, SH, VK_IMAGE_USAGE_SAMPLED_BIT);
    GpuImage dst = gpu_image(dw, dh, 0);
    EXPECT_TRUE(src.image && dst.image);
    EXPECT_TRUE(gpu_image_fill(src, picture, VK_IMAGE_LAYOUT_GENERAL));
    int whole[4] = {0, 0, (int)SW, (int)SH};
    const int *c = crop ? crop : whole;
    EXPECT_TRUE(gpu_run([&](VkCommandBuffer cb) {
        gpu_image_layout(cb, dst.image, VK_IMAGE_LAYOUT_UNDEFINED,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        if (fsr)
            s.recorded = vk_fsr_record(cb, 0, src.image, VK_FORMAT_R8G8B8A8_UNORM, SW, SH, c,
                                       dst.image, 0, 0, dw, dh);
        else
            gpu_bilinear_blit(cb, src.image, c, dst.image, 0, 0, (int)dw, (int)dh);
    }));
    s.px = gpu_image_read(dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    gpu_image_free(src);
    gpu_image_free(dst);
    return s;
}

// Pixels of the edge's ramp: neither within 10% of the dark side nor of the light side.
size_t ramp_pixels(const std::vector<uint8_t> &px)
{
    size_t n = 0;
    for (size_t i = 0; i < px.size(); i += 4)
        if (px[i + 1] > 32 + 19 && px[i + 1] < 224 - 19)
            n++;
    return n;
}

// The largest step between neighbours along the rows.
int steepest_step(const std::vector<uint8_t> &px, uint32_t w)
{
    int most = 0;
    for (size_t i = 4; i < px.size(); i += 4)
        if (i / 4 % w != 0)
            most = std::max(most, abs((int)px[i + 1] - (int)px[i - 3]));
    return most;
}

} // namespace

TEST(VkFsr, AFlatColourStaysFlatAtEverySharpness)
{
    for (const char *sharpness : {"0", "90", "100"})
        EXPECT_TRUE(ran_clean(run_on_device(
            {{"ZYQ_UPSCALER", "fsr"}, {"ZYQ_SHARPNESS", sharpness}},
            [] {
                ASSERT_EQ(vk_init(), 1);
                for (const uint8_t *c : {(const uint8_t *)"\x50\xA0\x30", (const uint8_t *)"\0\0\0",
                                         (const uint8_t *)"\xFF\xFF\xFF"}) {
                    Scaled s = scale(flat_picture(SW, SH, c[0], c[1], c[2]), DW, DH, true);
                    ASSERT_EQ(s.recorded, 1);
                    ASSERT_EQ(s.px.size(), (size_t)DW * DH * 4);
                    size_t off = 0;
                    for (size_t i = 0; i < s.px.size() && !off; i += 4)
                        if (s.px[i] != c[0] || s.px[i + 1] != c[1] || s.px[i + 2] != c[2] ||
                            s.px[i + 3] != 255)
                            off = i / 4 + 1;
                    EXPECT_EQ(off, 0u) << "pixel " << off - 1 << " differs from the colour";
                }
                vk_fsr_release();
            })))
            << "sharpness " << sharpness;
}

TEST(VkFsr, AnEdgeStaysSharperThanTheBilinearBlit)
{
    ChildResult r = run_on_device({{"ZYQ_UPSCALER", "fsr"}, {"ZYQ_SHARPNESS", "90"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        std::vector<uint8_t> picture = edge_picture(SW, SH);
        Scaled fsr = scale(picture, DW, DH, true);
        Scaled linear = scale(picture, DW, DH, false);
        ASSERT_EQ(fsr.recorded, 1);
        ASSERT_EQ(fsr.px.size(), linear.px.size());
        size_t fsr_ramp = ramp_pixels(fsr.px), linear_ramp = ramp_pixels(linear.px);
        int fsr_step = steepest_step(fsr.px, DW), linear_step = steepest_step(linear.px, DW);
        printf("edge ramp: FSR %zu pixels, bilinear %zu; steepest step: FSR %d, bilinear %d\n",
               fsr_ramp, linear_ramp, fsr_step, linear_step);
        EXPECT_GT(fsr_ramp, DH / 2) << "the edge is still there";
        EXPECT_LT(fsr_ramp * 4, linear_ramp * 3) << "at least a quarter fewer ramp pixels";
        EXPECT_GT(fsr_step, linear_step);
        // Away from the edge both sides keep their colours.
        EXPECT_EQ(fsr.px[(540 * DW + 40) * 4 + 1], 32);
        EXPECT_EQ(fsr.px[(540 * DW + 1880) * 4 + 1], 224);
        vk_fsr_release();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "vk: FSR 1 (EASU + RCAS) ready for the present")) << r.err;
    EXPECT_TRUE(has(r.err, "vk: FSR upscales 1280x720 to 1920x1080 (sharpness 90)")) << r.err;
    printf("%s", r.out.c_str());
}

TEST(VkFsr, ThePresentScalesByItselfWhenFsrIsNotChosenOrWouldNotEnlarge)
{
    EXPECT_TRUE(ran_clean(run_on_device({{"ZYQ_UPSCALER", "fsr"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        std::vector<uint8_t> picture = edge_picture(SW, SH);
        // The same size, or smaller: no enlargement.
        EXPECT_EQ(scale(picture, SW, SH, true).recorded, 0);
        EXPECT_EQ(scale(picture, 640, 360, true).recorded, 0);
        EXPECT_EQ(vk_fsr1_usable(), 1) << "nothing was tried yet";
        // Larger in one direction only counts as enlarging.
        EXPECT_EQ(scale(picture, SW + 16, SH, true).recorded, 1);
        // A crop of the picture into a larger rectangle: the crop is what is scaled.
        int crop[4] = {640, 0, 640, 720};
        Scaled half = scale(picture, DW, DH, true, crop);
        ASSERT_EQ(half.recorded, 1);
        EXPECT_EQ(half.px[(10 * DW + 1900) * 4 + 1], 224) << "the crop's right side is light";
        EXPECT_EQ(vk_fsr1_usable(), 1);
        vk_fsr_release();
    })));
    EXPECT_TRUE(ran_clean(run_on_device({{"ZYQ_UPSCALER", "bilinear"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        EXPECT_EQ(scale(edge_picture(SW, SH), DW, DH, true).recorded, 0);
    })));
}

// An upscaler that is neither of the two is told once, by name, and the present's blit scales.
TEST(VkFsrThreads, AnUnknownUpscalerIsToldAndTheBlitScales)
{
    ChildResult r = run_on_device({{"ZYQ_UPSCALER", "bogus"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        std::vector<uint8_t> picture = edge_picture(SW, SH);
        EXPECT_EQ(scale(picture, DW, DH, true).recorded, 0);
        EXPECT_EQ(scale(picture, DW, DH, true).recorded, 0);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "cfg: ZYQ_UPSCALER=bogus is not fsr or bilinear; using bilinear\n"),
              1u)
        << r.err;
}

TEST(VkFsr, SharpnessZeroOrBelowSkipsTheSharpeningAndAbove100CountsAs100)
{
    // The result of each setting's upscale of the edge, and the sharpness each logged.
    std::vector<std::vector<uint8_t>> results;
    std::vector<std::string> logs;
    for (const char *sharpness : {"0", "-5", "100", "200", "50"}) {
        std::string path = testing::TempDir() + "/fsr_" + sharpness + ".bin";
        ChildResult r = run_on_device({{"ZYQ_UPSCALER", "fsr"}, {"ZYQ_SHARPNESS", sharpness}}, [&] {
            ASSERT_EQ(vk_init(), 1);
            Scaled s = scale(edge_picture(SW, SH), DW, DH, true);
            ASSERT_EQ(s.recorded, 1);
            FILE *f = fopen(path.c_str(), "wb");
            ASSERT_TRUE(f);
            fwrite(s.px.data(), 1, s.px.size(), f);
            fclose(f);
            vk_fsr_release();
        });
        EXPECT_TRUE(ran_clean(r)) << sharpness;
        logs.push_back(r.err);
        std::vector<uint8_t> px((size_t)DW * DH * 4);
        FILE *f = fopen(path.c_str(), "rb");
        ASSERT_TRUE(f);
        EXPECT_EQ(fread(px.data(), 1, px.size(), f), px.size());
        fclose(f);
        remove(path.c_str());
        results.push_back(px);
    }
    EXPECT_TRUE(has(logs[0], "(sharpness 0)"));
    EXPECT_TRUE(has(logs[1], "(sharpness 0)")) << "-5 counts as 0";
    EXPECT_TRUE(has(logs[3], "(sharpness 100)")) << "200 counts as 100";
    EXPECT_TRUE(results[0] == results[1]) << "both skip the sharpening";
    EXPECT_TRUE(results[2] == results[3]) << "both sharpen by 0 stops";
    EXPECT_FALSE(results[0] == results[2]) << "sharpening changes the picture";
    EXPECT_FALSE(results[2] == results[4]) << "50 sharpens by one stop, less than 100";
    EXPECT_GE(steepest_step(results[2], DW), steepest_step(results[0], DW));
}

TEST(VkFsr, BothPassesAreValidComputeModules)
{
    const uint8_t *easu = (const uint8_t *)fsr_easu_spv;
    const uint8_t *rcas = (const uint8_t *)fsr_rcas_spv;
    EXPECT_TRUE(spirv_valid(std::vector<uint8_t>(easu, easu + sizeof fsr_easu_spv)));
    EXPECT_TRUE(spirv_valid(std::vector<uint8_t>(rcas, rcas + sizeof fsr_rcas_spv)));
}

TEST(VkFsr, TheDeviceTeardownReleasesEverythingAndTheNextDeviceSetsUpAgain)
{
    ChildResult r = run_on_device({{"ZYQ_UPSCALER", "fsr"}}, [] {
        std::vector<uint8_t> picture = edge_picture(SW, SH);
        for (int round = 0; round < 2; round++) {
            ASSERT_EQ(vk_init(), 1);
            Scaled s = scale(picture, DW, DH, true);
            EXPECT_EQ(s.recorded, 1) << "round " << round;
            // No vk_fsr_release: the teardown frees the pipelines, views and images, or the
            // validation layer names them when the device is destroyed.
            vk_mem_shutdown();
            vk_shutdown();
        }
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk: FSR 1 (EASU + RCAS) ready for the present"), 2u) << r.err;
}
