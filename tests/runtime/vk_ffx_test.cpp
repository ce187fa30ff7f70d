// The built-in FidelityFX effects on lavapipe with the validation layer on: the shader-blob
// lookup, the fault-injection sweep over every creation call, the ring of upscales in flight,
// the upscale (a filtered scale) and the interpolation (a blend) of our own layer for the SDK,
// and the fit of the frame-generation instance.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ffx.h"
#include "runtime/vk.h"
#include "runtime/vk_ffx.h"
#include "runtime/vk_ffx_internal.h"
#include "tests/support/gpu_images.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"
#include "tests/translator/support/spirv_tools.h"

#include "ffx_blend_spv.h"
#include "ffx_scale16_spv.h"
#include "ffx_scale_spv.h"

// The names of this file, apart from those of the other test files of its batch.
namespace vk_ffx_test
{

namespace
{

// This bit, 128, in the permutation options asks for the 16-bit variant of a shader. The request
// is honoured only once vk_ffx_usable has judged the device, which the blob lookup test relies on.
const uint32_t FP16_OPTION = 1u << 7;

// Decodes a 16-bit float by hand: bit 15 is the sign, then five exponent and ten mantissa bits.
// Exponent 0 has no implied leading one and scales by 2^-24; otherwise bit 1024 is put back and
// the scale is 2^(e-25). For 0x3C00, e is 15 and m is 0, so 1024 * 2^-10 = 1. For 0x3666, e is 13
// and m is 614, so 1638 * 2^-12 = 0.3999.
float half_to_float(uint16_t h)
{
    int e = (h >> 10) & 31, m = h & 1023;
    float v = e == 0 ? ldexpf((float)m, -24) : ldexpf((float)(m | 1024), e - 25);
    return (h & 0x8000) ? -v : v;
}

// The red channel of every pixel of an RGBA16F read-back.
std::vector<float> reds(const std::vector<uint8_t> &px)
{
    std::vector<float> r;
    // Pixels are eight bytes with red in the first two, low byte first. The bound i + 8 drops an
    // incomplete last pixel, and an empty read-back gives an empty result, so callers check the
    // size before indexing.
    for (size_t i = 0; i + 8 <= px.size(); i += 8)
        r.push_back(half_to_float((uint16_t)(px[i] | px[i + 1] << 8)));
    return r;
}

// Tightly packed RGBA8 with alpha fixed at 255. Comparisons against a read-back therefore check
// the alpha byte too.
std::vector<uint8_t> flat(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b)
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

// Black left of column `edge`, white from it on.
std::vector<uint8_t> edge_picture(uint32_t w, uint32_t h, uint32_t edge)
{
    // Starting from the flat black picture sets alpha to 255; the loops write only channels 0 to 2
    // and leave it alone. An edge at or beyond w leaves the picture all black.
    std::vector<uint8_t> px = flat(w, h, 0, 0, 0);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = edge; x < w; x++)
            for (int c = 0; c < 3; c++)
                px[((size_t)y * w + x) * 4 + c] = 255;
    return px;
}

// The output is exactly twice the input in both directions. The expected ramp in the filter test
// divides by 2 for that reason, so changing one of these sizes means changing that formula.
const uint32_t IW = 64, IH = 36, OW = 128, OH = 72;

// The colour input (shader-read layout) and the RGBA16F output (general layout) of an upscale.
struct UpImages {
    GpuImage colour, out;

    explicit UpImages(const std::vector<uint8_t> &picture)
    {
        colour = gpu_image(IW, IH, VK_IMAGE_USAGE_SAMPLED_BIT);
        out = gpu_image(OW, OH, VK_IMAGE_USAGE_STORAGE_BIT, VK_FORMAT_R16G16B16A16_SFLOAT);
        // EXPECT is used because the ASSERT macros return from the enclosing function, which does
        // not compile in a constructor.
        EXPECT_TRUE(gpu_image_fill(colour, picture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
        // The output needs no contents, only the general layout in which a compute shader may
        // write a storage image. Going from UNDEFINED is allowed because whatever the image held
        // may be discarded.
        EXPECT_TRUE(gpu_run([&](VkCommandBuffer cb) {
            gpu_image_layout(cb, out.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
        }));
    }
    ~UpImages()
    {
        gpu_image_free(colour);
        gpu_image_free(out);
    }

    // w x h is the whole input image and rw x rh the part of it that was rendered; the two differ
    // in the render-area test. The result carries plain image handles, so this object has to
    // outlive the commands recorded from it.
    VkFfxUpscale upscale(uint32_t rw, uint32_t rh, uint64_t fence) const
    {
        VkFfxUpscale f = {};
        f.colour = colour.image;
        f.out = out.image;
        f.w = IW;
        f.h = IH;
        f.rw = rw;
        f.rh = rh;
        f.ow = OW;
        f.oh = OH;
        f.near_z = 0.1f;
        f.far_z = 1000.0f;
        f.fov = 1.0f;
        f.frame_ms = 16.7f;
        f.fence = fence;
        return f;
    }
};

// One upscale of the render area rw x rh of the picture; the output's red channel.
std::vector<float> upscale(const std::vector<uint8_t> &picture, uint32_t rw, uint32_t rh)
{
    // Needs an upscaler already created for IW x IH to OW x OH. Fence 0 counts as completed, so
    // these upscales do not wait for earlier ones.
    UpImages im(picture);
    VkFfxUpscale f = im.upscale(rw, rh, 0);
    // Starting from 0 makes the check below fail as well if the recording callback was not run.
    int ok = 0;
    EXPECT_TRUE(gpu_run([&](VkCommandBuffer cb) { ok = vk_ffx_up_dispatch(cb, &f); }));
    EXPECT_EQ(ok, 1);
    // Eight bytes per pixel: four channels of 16 bits.
    return reds(gpu_image_read(im.out, VK_IMAGE_LAYOUT_GENERAL, 8));
}

// The blob carries exactly that compiled shader.
bool same_code(const FfxShaderBlob &b, const uint32_t *code, size_t size)
{
    // The size is compared before the bytes, so memcmp does not run past the shorter of the two,
    // and a refused lookup with null data compares as false.
    return b.data && b.size == size && !memcmp(b.data, code, size);
}

} // namespace

TEST(VkFfxThreads, TheBlobLookupHandsOutOnlyPassesWithShaders)
{
    // Order matters inside the child: the lookups come first because vk_ffx_usable changes what
    // the 16-bit option returns from then on.
    ChildResult r = run_on_device({}, [] {
        // Both successes use pass 6. The refusals cover passes without a shader, a pass number one
        // higher still, and effect 20, one above the 19 that the log prints for optical flow.
        struct Case {
            FfxEffect effect;
            uint32_t pass;
            FfxErrorCode expect;
        } cases[] = {
            {FFX_EFFECT_FSR3UPSCALER, 6, FFX_OK},
            {FFX_EFFECT_FRAMEINTERPOLATION, 6, FFX_OK},
            {FFX_EFFECT_FSR3UPSCALER, 11, FFX_ERROR_INVALID_ARGUMENT},
            {FFX_EFFECT_FRAMEINTERPOLATION, 11, FFX_ERROR_INVALID_ARGUMENT},
            {FFX_EFFECT_OPTICALFLOW, 7, FFX_ERROR_INVALID_ARGUMENT},
            {FFX_EFFECT_FSR3UPSCALER, 12, FFX_ERROR_INVALID_ARGUMENT},
            {FFX_EFFECT_OPTICALFLOW, 0, FFX_ERROR_INVALID_ARGUMENT},
            {20, 0, FFX_ERROR_INVALID_ARGUMENT},
        };
        for (const Case &k : cases) {
            // A fresh zeroed blob for each case, so non-null data can only come from this lookup
            // and a refusal must have left it null.
            FfxShaderBlob b = {};
            EXPECT_EQ(ffxGetPermutationBlobByIndex(k.effect, k.pass, FFX_BIND_COMPUTE_SHADER_STAGE,
                                                   0, &b),
                      k.expect)
                << "effect " << k.effect << " pass " << k.pass;
            EXPECT_EQ(b.data != NULL, k.expect == FFX_OK);
        }
        // Before the device was judged it counts as one without 16-bit floats: row 0 even for
        // the 16-bit permutation.
        FfxShaderBlob plain = {}, asked = {}, half = {};
        ffxGetPermutationBlobByIndex(FFX_EFFECT_FSR3UPSCALER, 6, 1, 0, &plain);
        ffxGetPermutationBlobByIndex(FFX_EFFECT_FSR3UPSCALER, 6, 1, FP16_OPTION, &asked);
        EXPECT_TRUE(same_code(plain, ffx_scale_spv, sizeof ffx_scale_spv));
        // Comparing pointers, not bytes: both requests are answered with the same array.
        EXPECT_EQ(asked.data, plain.data);
        // lavapipe has 16-bit floats and integers: now the permutation flag picks row 1.
        ASSERT_EQ(vk_init(), 1);
        // The placeholder text proves that vk_ffx_usable writes the reason itself; an untouched
        // pointer would fail the comparison with the empty string.
        const char *why = "unset";
        EXPECT_EQ(vk_ffx_usable(vk_ctx(), &why), 1);
        EXPECT_STREQ(why, "");
        ffxGetPermutationBlobByIndex(FFX_EFFECT_FSR3UPSCALER, 6, 1, FP16_OPTION, &half);
        EXPECT_TRUE(same_code(half, ffx_scale16_spv, sizeof ffx_scale16_spv));
        // Also rules out that the two shader headers hold the same code, in which case the check
        // before it would prove nothing about the choice of row.
        EXPECT_FALSE(same_code(half, ffx_scale_spv, sizeof ffx_scale_spv));
        EXPECT_EQ(half.srvTextureCount, 1u);
        EXPECT_STREQ(half.boundUAVTextureNames[0], "rw_upscaled_output");
        // Starts as true so that the false expected below must have been written by the call.
        bool wave64 = true;
        EXPECT_EQ(ffxIsWave64(FFX_EFFECT_FSR3UPSCALER, 0, wave64), FFX_OK);
        EXPECT_FALSE(wave64);
        EXPECT_EQ(ffxSetFrameGenerationConfigToSwapchainVK(NULL), FFX_OK);
    });
    EXPECT_TRUE(ran_clean(r));
    // One line for each refused pass listed here, counted exactly, so neither a silent refusal nor
    // a repeated message goes unnoticed.
    for (const char *line : {"vk: FSR: no built-in shader for effect 17 pass 11\n",
                             "vk: FSR: no built-in shader for effect 18 pass 11\n",
                             "vk: FSR: no built-in shader for effect 19 pass 7\n"})
        EXPECT_EQ(count_of(r.err, line), 1u) << line << r.err;
}

TEST(VkFfx, TheShadersAreValidComputeModules)
{
    // The arrays hold 32-bit words while sizeof counts bytes. The cast to a byte pointer therefore
    // has to come before the addition; adding sizeof to a word pointer would land four times too
    // far.
    for (auto code :
         {std::vector<uint8_t>((const uint8_t *)ffx_scale_spv,
                               (const uint8_t *)ffx_scale_spv + sizeof ffx_scale_spv),
          std::vector<uint8_t>((const uint8_t *)ffx_scale16_spv,
                               (const uint8_t *)ffx_scale16_spv + sizeof ffx_scale16_spv),
          std::vector<uint8_t>((const uint8_t *)ffx_blend_spv,
                               (const uint8_t *)ffx_blend_spv + sizeof ffx_blend_spv)})
        EXPECT_TRUE(spirv_valid(code));
}

TEST(VkFfxThreads, FailingEachCreationCallInTurnLeavesNoObjectBehind)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        // The count is zero before the probe, so whatever is alive after it was left by the sweep.
        EXPECT_EQ(vk_ffx_live(), 0);
        EXPECT_EQ(vk_ffx_probe(vk_ctx()), 0);
        EXPECT_EQ(vk_ffx_live(), 0);
        // The sweep disarmed the injection: the checks succeed again.
        EXPECT_EQ(vk_ffx_up_check(vk_ctx()), 1);
        EXPECT_EQ(vk_ffx_fg_check(vk_ctx()), 1);
        EXPECT_EQ(vk_ffx_live(), 0);
    });
    EXPECT_TRUE(ran_clean(r));
    for (const char *name : {"upscaler", "frame generation"}) {
        std::string head = std::string("probe-fsr: the built-in ") + name + ": ";
        size_t at = r.out.find(head);
        // Has to stop the test: the next lines index the output from this position, which is
        // meaningless if the heading was not found.
        ASSERT_NE(at, std::string::npos) << r.out;
        // Both start at -1 and would compare equal, so the assertion that two numbers were parsed
        // is what gives the comparison below its meaning.
        int stopped = -1, tried = -1;
        ASSERT_EQ(sscanf(r.out.c_str() + at + head.size(), "%d of %d", &stopped, &tried), 2);
        // Every creation call failing stops the creation, and there are a good many of them.
        EXPECT_EQ(stopped, tried) << name;
        // A sweep that tried nothing prints 0 of 0, which also passes the equality; the lower
        // bound excludes it.
        EXPECT_GT(tried, 10) << name;
    }
    // These two phrases are the sweep's own complaints, shown in full by the test of leaky_check
    // and broken_check.
    EXPECT_FALSE(has(r.out, "objects left")) << r.out;
    EXPECT_FALSE(has(r.out, "could not be set up")) << r.out;
    // Passes the child's counts on to the log of this test run.
    printf("%s", r.out.c_str());
}

TEST(VkFfxThreads, TheEighthUpscaleWaitsForTheFirstWhenItIsStillRunning)
{
    // The ring reuses a slot after seven upscales. With running fences the eighth has to wait for
    // the first and the ninth for the second, which makes the 2 waits; with completed fences none
    // waits.
    struct Case {
        const char *name;
        bool done; // the fence values handed in have completed
        size_t waits;
    } cases[] = {{"running", false, 2}, {"complete", true, 0}};
    for (const Case &k : cases) {
        ChildResult r = run_on_device({}, [&] {
            ASSERT_EQ(vk_init(), 1);
            ASSERT_EQ(vk_ffx_usable(vk_ctx(), NULL), 1);
            ASSERT_EQ(vk_ffx_up_create(vk_ctx(), IW, IH, OW, OH), 1);
            UpImages im(flat(IW, IH, 10, 20, 30));
            // A value far beyond the last one issued has not completed; 0 always has.
            uint64_t fence = k.done ? 0 : vk_sync_issued() + 1000;
            VkFfxUpscale f = im.upscale(IW, IH, fence);
            int ok = 0;
            EXPECT_TRUE(gpu_run([&](VkCommandBuffer cb) {
                // All eight go into one command buffer, so the eighth meets the first one's slot
                // while recording is still going on.
                for (int i = 0; i < 8; i++)
                    ok += vk_ffx_up_dispatch(cb, &f);
            }));
            // The ninth gets its own command buffer and meets the slot of the second. All nine
            // must report success, whether they had to wait or not.
            EXPECT_TRUE(gpu_run([&](VkCommandBuffer cb) { ok += vk_ffx_up_dispatch(cb, &f); }));
            EXPECT_EQ(ok, 9);
            // Also writes the total of waits that is checked below. The images outlive this call,
            // so the views made of them go first.
            vk_ffx_up_destroy();
            EXPECT_EQ(vk_ffx_live(), 0);
        });
        EXPECT_TRUE(ran_clean(r)) << k.name;
        // The message about waiting appears once even though two upscales wait; the second count
        // is only found in the summary line.
        EXPECT_EQ(count_of(r.err, "vk: FSR waits for a submission 7 upscales back\n"),
                  k.waits ? 1u : 0u)
            << k.name << r.err;
        EXPECT_EQ(has(r.err, "vk: FSR: 2 upscales waited for an earlier submission\n"),
                  k.waits == 2)
            << k.name << r.err;
        EXPECT_TRUE(has(r.err, "vk: FSR 3.1.4 (built in, 16-bit floats) holds ")) << r.err;
        EXPECT_TRUE(has(r.err, "not AMD's FSR 3")) << r.err;
    }
}

TEST(VkFfxThreads, TheUpscaleIsAFilteredScaleOfTheRenderArea)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        ASSERT_EQ(vk_ffx_up_create(vk_ctx(), IW, IH, OW, OH), 1);
        // A flat colour stays flat.
        std::vector<float> flat_out = upscale(flat(IW, IH, 102, 0, 0), IW, IH);
        ASSERT_EQ(flat_out.size(), (size_t)OW * OH);
        // Holds the index of the first wrong pixel plus one, so 0 can mean that none was wrong.
        // The expected value is 102 / 255 = 0.4, and the tolerance leaves room for the rounding of
        // 16-bit floats, whose steps near 0.4 are about 0.00024.
        size_t off = 0;
        for (size_t i = 0; i < flat_out.size() && !off; i++)
            if (fabsf(flat_out[i] - 0.4f) > 0.002f)
                off = i + 1;
        EXPECT_EQ(off, 0u) << "pixel " << off - 1 << " is " << flat_out[off ? off - 1 : 0];
        // An edge at column 32 becomes the bilinear ramp between output columns 62 and 65.
        std::vector<float> edge = upscale(edge_picture(IW, IH, 32), IW, IH);
        ASSERT_EQ(edge.size(), (size_t)OW * OH);
        // First, middle and last row: the picture does not change vertically, so sampling at the
        // top and bottom border must give the same ramp as in the middle.
        for (uint32_t y : {0u, OH / 2, OH - 1})
            for (uint32_t x = 0; x < OW; x++) {
                // Maps the centre of an output pixel back to input texels, where 31 is the last
                // black and 32 the first white one. Column 62 gives 30.75, clamped to 0; column 63
                // gives 31.25, so 0.25; column 64 gives 31.75, so 0.75; column 65 gives 32.25,
                // clamped to 1.
                float texel = (x + 0.5f) / 2.0f - 0.5f;
                float want = fminf(fmaxf(texel - 31.0f, 0.0f), 1.0f);
                EXPECT_NEAR(edge[y * OW + x], want, 0.01f) << "column " << x << " row " << y;
            }
        // Only the render area is scaled: what lies right of it does not bleed in.
        std::vector<float> part = upscale(edge_picture(IW, IH, 32), 32, 18);
        // The render area covers columns 0 to 31, all black, and is stretched four times. Without
        // a clamp at its border, output column 127 would sample at 127.5 / 4 - 0.5 = 31.375 and
        // pick up 0.375 of the white column 32, so the maximum has to be exactly 0.
        float most = 0;
        for (float v : part)
            most = fmaxf(most, v);
        EXPECT_EQ(most, 0.0f);
        vk_ffx_up_destroy();
        EXPECT_EQ(vk_ffx_live(), 0);
    });
    EXPECT_TRUE(ran_clean(r));
}

// The views an upscale makes of the caller's images live until their frame slot comes round
// again: over many frames the count of objects stays put.
TEST(VkFfxThreads, ManyUpscalesKeepTheObjectCountBounded)
{
    EXPECT_TRUE(ran_clean(run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        ASSERT_EQ(vk_ffx_up_create(vk_ctx(), IW, IH, OW, OH), 1);
        UpImages im(flat(IW, IH, 1, 2, 3));
        // Fence 0 has completed already, so a slot can be reused, and its old views released,
        // without waiting.
        VkFfxUpscale f = im.upscale(IW, IH, 0);
        std::vector<int> live;
        for (int i = 0; i < 24; i++) {
            EXPECT_TRUE(
                gpu_run([&](VkCommandBuffer cb) { EXPECT_EQ(vk_ffx_up_dispatch(cb, &f), 1); }));
            live.push_back(vk_ffx_live());
        }
        // The count first grows while unused slots receive their views. By index 7, the eighth
        // upscale, the slots have come round, and from there each new set of views must replace an
        // old one.
        EXPECT_GT(live[7], live[0]);
        for (int i = 8; i < 24; i++)
            EXPECT_EQ(live[i], live[7]) << "upscale " << i;
        vk_ffx_up_destroy();
        EXPECT_EQ(vk_ffx_live(), 0);
    })));
}

namespace
{

// Size of the window picture and also the largest scene size of the instances created below.
const uint32_t DW = 64, DH = 36;

// The images of one frame of frame generation: the window picture, the HUD-less scene, depth
// and motion (which the blend does not read).
struct FgFrame {
    GpuImage win, hudless, depth, motion;

    explicit FgFrame(const std::vector<uint8_t> &picture)
    {
        win = gpu_image(DW, DH, 0);
        hudless = gpu_image(DW, DH, 0);
        // Depth and motion receive neither contents nor a layout here. A shader that begins to
        // read them would need both.
        depth = gpu_image(DW, DH, VK_IMAGE_USAGE_SAMPLED_BIT, VK_FORMAT_R32_SFLOAT);
        motion = gpu_image(DW, DH, VK_IMAGE_USAGE_SAMPLED_BIT, VK_FORMAT_R16G16B16A16_SFLOAT);
        EXPECT_TRUE(gpu_image_fill(win, picture, VK_IMAGE_LAYOUT_GENERAL));
        EXPECT_TRUE(gpu_image_fill(hudless, picture, VK_IMAGE_LAYOUT_GENERAL));
    }
    ~FgFrame()
    {
        // A list of pointers, so that the members themselves are freed and not copies of them.
        for (GpuImage *g : {&win, &hudless, &depth, &motion})
            gpu_image_free(*g);
    }

    // Here rw x rh is the size of the scene and ow x oh that of the display. The fresh flag stays
    // 0: vk_ffx_fg_record is called directly and does not ask for it, whereas vk_fg_generate gives
    // no picture without it.
    VkFsrFrame record(uint32_t rw, uint32_t rh) const
    {
        VkFsrFrame fr = {};
        fr.valid = 1;
        fr.depth = depth.image;
        fr.motion = motion.image;
        fr.hudless = hudless.image;
        fr.rw = rw;
        fr.rh = rh;
        fr.ow = DW;
        fr.oh = DH;
        fr.near_z = 0.1f;
        fr.far_z = 100.0f;
        fr.fov = 1.0f;
        fr.frame_ms = 16.7f;
        return fr;
    }

    // Records the interpolation of this frame; the picture it gives.
    VkImage interpolate(uint32_t rw, uint32_t rh, int reset) const
    {
        // Returns a null handle when the instance refuses the frame. An image that does come back
        // belongs to the instance, so the caller must not free it.
        VkFsrFrame fr = record(rw, rh);
        VkImage out = VK_NULL_HANDLE;
        EXPECT_TRUE(gpu_run([&](VkCommandBuffer cb) {
            out = vk_ffx_fg_record(cb, &fr, win.image, VK_FORMAT_R8G8B8A8_UNORM, reset);
        }));
        return out;
    }
};

} // namespace

TEST(VkFfxThreads, TheInterpolationOfTwoFlatPicturesIsTheirBlend)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        ASSERT_EQ(vk_ffx_fg_create(vk_ctx(), DW, DH, DW, DH), 1);
        FgFrame a(flat(DW, DH, 200, 40, 0)), b(flat(DW, DH, 100, 240, 60));
        // The first frame after creation resets: the picture is the frame itself.
        VkImage out = a.interpolate(DW, DH, 0);
        ASSERT_NE(out, (VkImage)VK_NULL_HANDLE);
        // Only borrows the instance's image for reading back, hence it is filled in by hand and
        // not passed to gpu_image_free.
        GpuImage view;
        view.image = out;
        view.w = DW;
        view.h = DH;
        std::vector<uint8_t> first = gpu_image_read(view, VK_IMAGE_LAYOUT_GENERAL);
        EXPECT_EQ(first, flat(DW, DH, 200, 40, 0));
        // The same image is returned each time and its contents are overwritten, so the one view
        // stays valid for all three read-backs.
        EXPECT_EQ(b.interpolate(DW, DH, 0), out);
        std::vector<uint8_t> blend = gpu_image_read(view, VK_IMAGE_LAYOUT_GENERAL);
        ASSERT_EQ(blend.size(), (size_t)DW * DH * 4);
        // The mean of the two pictures for each channel: (200 + 100) / 2 = 150, (40 + 240) / 2 =
        // 140, (0 + 60) / 2 = 30, and alpha 255. A difference of 1 is accepted for rounding.
        const int want[4] = {150, 140, 30, 255};
        size_t off = 0;
        for (size_t i = 0; i < blend.size() && !off; i++)
            if (abs(blend[i] - want[i % 4]) > 1)
                off = i + 1;
        EXPECT_EQ(off, 0u) << "byte " << off - 1 << " is " << (int)blend[off ? off - 1 : 0];
        // A reset shows the frame alone again.
        a.interpolate(DW, DH, 1);
        EXPECT_EQ(gpu_image_read(view, VK_IMAGE_LAYOUT_GENERAL), flat(DW, DH, 200, 40, 0));
        vk_ffx_fg_destroy();
        EXPECT_EQ(vk_ffx_live(), 0);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "vk: frame generation (FSR 3.1.4, built in): 64x36 from scenes up to "
                           "64x36, "))
        << r.err;
}

TEST(VkFfxThreads, AFrameFitsOnlyItsInstanceAndNoneAfterALoss)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        EXPECT_EQ(vk_ffx_fg_fits(DW, DH, DW, DH), 0) << "no instance yet";
        ASSERT_EQ(vk_ffx_fg_create(vk_ctx(), DW, DH, DW, DH), 1);
        // The display size has to match exactly, while the scene may be smaller than the
        // instance's but not larger in either direction. The last case is refused for its display
        // height alone, although its 32 x 18 scene would fit.
        struct Case {
            uint32_t w, h, rw, rh;
            int fits;
        } cases[] = {
            {DW, DH, DW, DH, 1},     {DW, DH, 32, 18, 1},     {DW, DH, DW + 1, DH, 0},
            {DW, DH, DW, DH + 1, 0}, {DW + 1, DH, DW, DH, 0}, {DW, DH - 1, 32, 18, 0},
        };
        for (const Case &k : cases)
            EXPECT_EQ(vk_ffx_fg_fits(k.w, k.h, k.rw, k.rh), k.fits)
                << k.w << "x" << k.h << " from " << k.rw << "x" << k.rh;
        FgFrame f(flat(DW, DH, 1, 2, 3));
        // Recording applies the same limit as vk_ffx_fg_fits, so a caller that skips the question
        // gets a null handle.
        EXPECT_EQ(f.interpolate(DW + 1, DH, 0), (VkImage)VK_NULL_HANDLE)
            << "a scene larger than the instance's is not interpolated";
        vk_ffx_fg_lost();
        EXPECT_EQ(vk_ffx_fg_fits(DW, DH, DW, DH), 0);
        EXPECT_EQ(f.interpolate(DW, DH, 0), (VkImage)VK_NULL_HANDLE);
        // The caller rebuilds.
        ASSERT_EQ(vk_ffx_fg_create(vk_ctx(), DW, DH, DW, DH), 1);
        EXPECT_EQ(vk_ffx_fg_fits(DW, DH, DW, DH), 1);
        vk_ffx_fg_destroy();
        EXPECT_EQ(vk_ffx_fg_fits(DW, DH, DW, DH), 0);
        EXPECT_EQ(vk_ffx_live(), 0);
    });
    EXPECT_TRUE(ran_clean(r));
}

// Each thread's creation keeps its own record and its own armed failure: one thread failing its
// upscaler creations call by call does not touch frame generation being set up on another.
TEST(VkFfxThreads, CreationsOnTwoThreadsKeepTheirOwnRecords)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        VkCtx *c = vk_ctx();
        // Each counter is written by one thread and read only after both joins, so plain integers
        // are enough.
        int fg_ok = 0, up_failed = 0;
        std::thread fg([&] {
            for (int i = 0; i < 4; i++)
                fg_ok += vk_ffx_fg_check(c);
        });
        std::thread up([&] {
            for (int n = 0; n < 8; n++) {
                // Has to be armed on the thread that creates, since the armed failure belongs to
                // it. An upscaler makes more than ten creation calls, as the sweep test demands,
                // so failing call 0 to 7 hits every time and all eight checks fail.
                ffx_fail_in(n);
                up_failed += !vk_ffx_up_check(c);
                ffx_fail_in(-1);
            }
        });
        fg.join();
        up.join();
        EXPECT_EQ(fg_ok, 4);
        EXPECT_EQ(up_failed, 8);
        EXPECT_EQ(vk_ffx_live(), 0);
    });
    EXPECT_TRUE(ran_clean(r));
}

namespace
{

// Kept outside the function because a check only returns success or failure; the test needs the
// handle to destroy the sampler afterwards.
VkSampler leaked = VK_NULL_HANDLE;

// Zero is a valid choice for the remaining fields (nearest filtering, repeat addressing), so only
// the structure type has to be set.
VkSamplerCreateInfo plain_sampler()
{
    VkSamplerCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    return ci;
}

// A creation that makes one object and forgets it.
int leaky_check(VkCtx *c)
{
    // Fetched through ffx_lookup because only its wrapper counts the object and can be made to
    // fail; the device's own function would be invisible to the sweep.
    auto create = (PFN_vkCreateSampler)ffx_lookup(c->device, "vkCreateSampler");
    VkSamplerCreateInfo ci = plain_sampler();
    return create(c->device, &ci, NULL, &leaked) == VK_SUCCESS;
}

// A creation that fails by itself.
int broken_check(VkCtx *)
{
    // Makes no Vulkan call, so the sweep finds nothing to fail and reports 0 of 0.
    return 0;
}

} // namespace

TEST(VkFfxThreads, TheSweepReportsLeftObjectsAndCreationsThatFailByThemselves)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        VkCtx *c = vk_ctx();
        EXPECT_EQ(ffx_probe_sweep(c, "leak", leaky_check), 1);
        EXPECT_EQ(vk_ffx_live(), 1);
        // The destroy function also has to come from the lookup, otherwise the sampler would be
        // gone but still counted.
        auto destroy = (PFN_vkDestroySampler)ffx_lookup(c->device, "vkDestroySampler");
        destroy(c->device, leaked, NULL);
        EXPECT_EQ(vk_ffx_live(), 0);
        EXPECT_EQ(ffx_probe_sweep(c, "failure", broken_check), 1);
    });
    EXPECT_TRUE(ran_clean(r));
    // One search string for all four lines, so their order and adjacency are checked along with
    // the wording.
    EXPECT_TRUE(has(r.out, "probe-fsr: creation 1 of the leak's failed: 1 objects left\n"
                           "probe-fsr: the built-in leak: 1 of 1 creations failed in turn stop it\n"
                           "probe-fsr: the built-in failure could not be set up\n"
                           "probe-fsr: the built-in failure: 0 of 0 creations failed in turn stop "
                           "it\n"))
        << r.out;
}

TEST(VkFfxThreads, TheLookupWrapsTheTrackedPairsAndFillsInWhatTheDeviceLacks)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        VkDevice d = vk_ctx()->device;
        // A pointer that differs from the device's own shows that these calls are wrapped.
        for (const char *name : {"vkCreateImage", "vkFreeMemory", "vkCreateComputePipelines",
                                 "vkDestroyPipeline", "vkCreateBufferView"})
            EXPECT_NE(ffx_lookup(d, name), vkGetDeviceProcAddr(d, name)) << name;
        // Calls that neither create nor destroy an object are handed out unwrapped.
        for (const char *name : {"vkCmdDispatch", "vkUpdateDescriptorSets"})
            EXPECT_EQ(ffx_lookup(d, name), vkGetDeviceProcAddr(d, name)) << name;
        // vkGetDeviceProcAddr gives null for commands of an extension that is not enabled, so the
        // lookup must find a replacement. An unknown name still has to give null.
        EXPECT_NE(ffx_lookup(d, "vkGetBufferMemoryRequirements2KHR"), nullptr);
        EXPECT_EQ(ffx_lookup(d, "vkNoSuchFunction"), nullptr);
        // An injected failure nulls the handle and touches no count.
        auto create = (PFN_vkCreateSampler)ffx_lookup(d, "vkCreateSampler");
        VkSamplerCreateInfo ci = plain_sampler();
        // A value other than null, so that the null expected below must have been written by the
        // failing call.
        VkSampler s = (VkSampler)(uintptr_t)1;
        ffx_fail_in(0);
        EXPECT_EQ(create(d, &ci, NULL, &s), VK_ERROR_OUT_OF_DEVICE_MEMORY);
        EXPECT_EQ(s, (VkSampler)VK_NULL_HANDLE);
        EXPECT_EQ(vk_ffx_live(), 0);
        // A creation whose tracked call failed is rolled back even when it reports success.
        ffx_track_begin(d);
        // The injection above fired once and is used up, so this call succeeds without disarming
        // anything.
        ASSERT_EQ(create(d, &ci, NULL, &s), VK_SUCCESS);
        EXPECT_EQ(vk_ffx_live(), 1);
        ffx_fail_in(0);
        VkSampler t;
        EXPECT_NE(create(d, &ci, NULL, &t), VK_SUCCESS);
        // The argument 1 claims success, but the failed call recorded since ffx_track_begin
        // overrules it. The rollback destroys s, so the test must not destroy it again.
        EXPECT_EQ(ffx_track_end(1), 0);
        EXPECT_EQ(vk_ffx_live(), 0);
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkFfx, TheSdksMessagesAreLoggedInAsciiAndAtMost32)
{
    ChildResult r = run_with_settings({}, [] {
        // Each character outside ASCII becomes one question mark.
        ffx_message(FFX_MESSAGE_TYPE_ERROR, L"caf\u00e9 \u2192 ok");
        ffx_message(FFX_MESSAGE_TYPE_WARNING, std::wstring(300, L'x').c_str());
        // Two messages were sent before, so 30 of these 40 fit under the limit of 32.
        for (int i = 0; i < 40; i++)
            ffx_message(FFX_MESSAGE_TYPE_WARNING, L"again");
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "vk: FSR error: caf? ? ok\n")) << r.err;
    EXPECT_TRUE(has(r.err, "vk: FSR warning: " + std::string(255, 'x') + "\n")) << r.err;
    // Together with the line before, this pins the cut of the 300 characters at exactly 255.
    EXPECT_FALSE(has(r.err, std::string(256, 'x'))) << r.err;
    EXPECT_EQ(count_of(r.err, "vk: FSR warning: again\n"), 30u) << r.err;
}

} // namespace vk_ffx_test
