// Samplers on lavapipe with the validation layer on: slots with equal parameters share a sampler,
// the scene bias reaches only the mipmapped anisotropic ones, samplers of old biases are released
// (a bias that changes every frame never reaches the driver's sampler limit), and slot ids are
// checked.
#include <gtest/gtest.h>

#include "tests/support/vk_memory.h"
#include "tests/support/vulkan_device.h"

namespace
{

samp_par trilinear(float aniso)
{
    samp_par p = {};
    p.minf = 5; // linear, mipmaps linear
    p.magf = 1;
    p.ws = p.wt = p.wr = 1;
    p.lod_max = 13;
    p.aniso = aniso;
    return p;
}

} // namespace

TEST(VkTextureSamplersThreads, EqualParametersShareOneSampler)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        samp_par border = trilinear(1);
        border.ws = border.wt = 5; // clamp to border, a custom colour
        border.border[0] = border.border[1] = border.border[2] = 0.5f;
        border.border[3] = 1;
        vk_sampler_register(0, &border);
        vk_sampler_register(4095, &border);
        samp_par snapped = border;
        snapped.lod_snap = 0.5f;
        vk_sampler_register(7, &snapped);
        VkSampler s = vk_sampler_by_id(0);
        ASSERT_NE(s, VK_NULL_HANDLE);
        EXPECT_EQ(vk_sampler_by_id(4095), s) << "byte-identical parameters";
        EXPECT_EQ(vk_sampler_for(&border), s);
        EXPECT_NE(vk_sampler_by_id(7), s) << "lod_snap is part of the key";
        EXPECT_EQ(vk_sampler_by_id(8), VK_NULL_HANDLE) << "an unused slot";
        EXPECT_EQ(vk_sampler_by_id(5000), VK_NULL_HANDLE);
        samp_par back;
        EXPECT_EQ(vk_sampler_params(8, &back), 0);
        ASSERT_EQ(vk_sampler_params(7, &back), 1);
        EXPECT_EQ(memcmp(&back, &snapped, sizeof back), 0);

        // Every filter, wrap mode, compare function and reduction makes a valid sampler.
        for (uint8_t f = 0; f < 6; f++)
            for (uint8_t w = 0; w < 8; w++)
                for (uint8_t cmp = 0; cmp < 10; cmp += 3) {
                    samp_par p = border;
                    p.minf = f;
                    p.magf = f & 1;
                    p.ws = p.wt = p.wr = w;
                    p.cmp_mode = cmp != 0;
                    p.cmp_func = cmp;
                    p.reduction = w % 3;
                    p.aniso = f == 5 ? 16.0f : 1.0f;
                    p.lod_min = 2;
                    p.lod_bias = 1e6f;
                    EXPECT_NE(vk_sampler_for(&p), VK_NULL_HANDLE);
                }
        vk_sampler_register(9, &border);
        EXPECT_NE(vk_sampler_point_by_id_locked(9), VK_NULL_HANDLE);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkTextureSamplersThreads, SceneBiasReachesOnlyMipmappedAnisotropicSamplers)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        samp_par aniso = trilinear(16), plain = trilinear(1);
        vk_sampler_register(1, &aniso);
        vk_sampler_register(2, &aniso);
        vk_sampler_register(3, &plain);
        VkSampler a = vk_sampler_by_id(1), p = vk_sampler_by_id(3);
        EXPECT_EQ(vk_sampler_by_id(2), a);
        EXPECT_EQ(vk_sampler_for(&aniso), a) << "without a scene bias a slot's own parameters";
        EXPECT_EQ(vk_sampler_for(&plain), p);
        VkSampler point = vk_sampler_point_by_id_locked(1);
        uint32_t gen = vk_sampler_gen();
        vk_sampler_scene_bias(0.0f);
        EXPECT_EQ(vk_sampler_gen(), gen) << "the same bias changes nothing";
        vk_sampler_scene_bias(-1.0f);
        EXPECT_GT(vk_sampler_gen(), gen);
        EXPECT_EQ(vk_mem_deferred_count(), 0) << "the sampler of the slot's own parameters stays";
        VkSampler biased = vk_sampler_by_id(1);
        EXPECT_NE(biased, a);
        EXPECT_EQ(vk_sampler_by_id(2), biased);
        EXPECT_EQ(vk_sampler_by_id(3), p) << "no anisotropy, no scene bias";
        EXPECT_EQ(vk_sampler_point_by_id_locked(1), point) << "the point variant has no bias";
        vk_sampler_scene_bias(0.0f);
        EXPECT_EQ(vk_mem_deferred_count(), 1) << "the sampler of bias -1 is released";
        EXPECT_EQ(vk_sampler_by_id(1), a) << "back to no bias, back to the shared sampler";

        // A bias that moves every frame: as many changes as the driver allows samplers, with an
        // upload batch now and then, never reach its limit.
        uint32_t limit = vk_ctx()->props.limits.maxSamplerAllocationCount;
        for (uint32_t i = 1; i <= limit + 64; i++) {
            vk_sampler_scene_bias(-1.0f + (float)i / 65536.0f);
            ASSERT_NE(vk_sampler_by_id(1), VK_NULL_HANDLE);
            if (i % 512 == 0) {
                vk_upload_begin();
                vk_upload_end();
                vk_upload_flush(1);
                vk_mem_collect();
            }
        }
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkTextureSamplers, SlotIdsAreChecked)
{
    for (int id : {4096, -1}) {
        ChildResult r = run_on_device({}, [id] {
            samp_par p = trilinear(1);
            vk_sampler_register(id, &p);
        });
        EXPECT_TRUE(r.exited && r.status != 0) << r.err;
        EXPECT_NE(r.err.find("vk: sampler slot " + std::to_string(id) + " out of range"),
                  std::string::npos)
            << r.err;
    }
}
