// Graphics and compute pipeline lookup and creation on lavapipe with the validation layer
// counting, with stages written as SPIR-V text whose reflection the tests choose.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/vk_pipeline_internal.h"
#include "tests/support/pipeline_shaders.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

namespace
{

using namespace pipeline_shaders;

// The pair of the lookup tests: vertex uniforms at 1 and 3, fragment uniform at 1.
VkPipeState pair_state()
{
    // The last-but-two argument of fake lists the bindings the reflection reports, while the
    // shader text holds the ones the code uses. They agree here; the refusal test makes them
    // differ.
    GfxShader *vs = fake(GFX_STAGE_VS, vertex_text({1, 3}), {1, 3}, 0, 1);
    GfxShader *fs = fake(GFX_STAGE_FS, fragment_text({1}, {0}), {1}, 1, 1);
    return state(vs, fs);
}

ChildResult on_device(const std::function<void()> &body)
{
    return run_on_device({}, body);
}

// Set and binding both have to match, since a binding number is unique only within its set: with
// stage-independent sets, binding 1 can occur in set 0 and in set 1. Gives null if the pair is
// missing.
const VkPipeBinding *binding_at(const VkPipeInfo *info, int set, int binding)
{
    for (uint32_t i = 0; i < info->n_bindings; i++)
        if (info->bindings[i].set == set && info->bindings[i].binding == binding)
            return &info->bindings[i];
    return nullptr;
}

} // namespace

TEST(VkPipelineGraphicsThreads, LookupsFileOneRecordPerKey)
{
    for (int indep : {1, 0}) {
        SCOPED_TRACE(indep ? "stage-independent sets" : "one set");
        EXPECT_TRUE(ran_clean(on_device([indep] {
            ASSERT_TRUE(ensure_init());
            vk_pipeline_set_indep(indep);
            // Starts as a bogus non-null pointer, so that the null checked below must have been
            // written by the lookup. It must not be dereferenced before that.
            VkPipeInfo *info = (VkPipeInfo *)1;
            VkPipeState none = state(nullptr, nullptr);
            EXPECT_EQ(vk_pipeline_graphics(&none, &info), VK_NULL_HANDLE);
            EXPECT_EQ(info, nullptr);
            VkPipeState s = pair_state();
            VkPipeline p = vk_pipeline_graphics(&s, &info);
            ASSERT_NE(p, VK_NULL_HANDLE);
            VkPipeInfo *again;
            // The second lookup has to find the first one's record, giving the same pipeline and
            // the same info pointer. That makes one build and one hit.
            EXPECT_EQ(vk_pipeline_graphics(&s, &again), p);
            EXPECT_EQ(again, info);
            VkPipeStats st = stats();
            EXPECT_EQ(st.graphics, 1u);
            EXPECT_EQ(st.hits, 1u);
            // The lookup without shaders above is not counted as a failure.
            EXPECT_EQ(st.failures, 0u);
            EXPECT_EQ(info->bind_point, VK_PIPELINE_BIND_POINT_GRAPHICS);
            // Stage-independent mode gives each of the two stages a set of its own; otherwise both
            // share one.
            EXPECT_EQ(info->n_sets, indep ? 2u : 1u);
            EXPECT_EQ(info->pipeline, p);
            EXPECT_NE(info->layout, VK_NULL_HANDLE);
            vk_pipeline_shutdown();
        })));
    }
}

TEST(VkPipelineGraphicsThreads, OneSetMovesFragmentBindingsPastTheVertexSpan)
{
    EXPECT_TRUE(ran_clean(on_device([] {
        ASSERT_TRUE(ensure_init());
        vk_pipeline_set_indep(0);
        VkPipeState s = pair_state();
        VkPipeInfo *info;
        ASSERT_NE(vk_pipeline_graphics(&s, &info), VK_NULL_HANDLE);
        // Span 4: the fragment shader's binding 1 lands at 1 + 4 - 1.
        ASSERT_EQ(info->n_bindings, 4u);
        // The four entries are the shared buffer at 0, the vertex uniforms at 1 and 3, and the
        // moved fragment uniform at 4. The shared buffer is used by both stages, so it keeps its
        // place and appears once with both stage bits.
        const VkPipeBinding *shared = binding_at(info, 0, 0);
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(shared->stages, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT);
        EXPECT_EQ(shared->kind, VK_PIPE_SHARED_UBO);
        ASSERT_NE(binding_at(info, 0, 4), nullptr);
        EXPECT_EQ(binding_at(info, 0, 4)->stages, VK_SHADER_STAGE_FRAGMENT_BIT);
        EXPECT_EQ(binding_at(info, 0, 3)->stages, VK_SHADER_STAGE_VERTEX_BIT);
        // The state is unchanged, but the next lookup must not return the one-set layout built
        // above, so the mode counts when a record is looked up.
        vk_pipeline_set_indep(1);
        ASSERT_NE(vk_pipeline_graphics(&s, &info), VK_NULL_HANDLE);
        EXPECT_NE(binding_at(info, 1, 1), nullptr) << "the fragment set starts from 0";
        vk_pipeline_shutdown();
    })));
}

TEST(VkPipelineGraphicsThreads, RefusalsAreLoggedOnceAndCached)
{
    ChildResult r = on_device([] {
        ASSERT_TRUE(ensure_init());
        GfxShader *vs = fake(GFX_STAGE_VS, vertex_text({1}), {1}, 0, 1);
        // The fragment stage binds 2 while its reflection names 1.
        GfxShader *fs = fake(GFX_STAGE_FS, fragment_text({2}), {1}, 0, 1);
        // A vertex shader that goes into the fragment slot, to provoke the stage mismatch.
        GfxShader *vs_as_fs = fake(GFX_STAGE_VS, vertex_text({}), {}, 0, 1);
        // In the order of the log lines expected at the end: a binding missing from the
        // reflection, a wrong stage, and patches.
        VkPipeState cases[3] = {state(vs, fs), state(vs, vs_as_fs), state(vs, nullptr)};
        cases[2].prim = 14; // patches
        for (VkPipeState &s : cases) {
            VkPipeInfo *info = nullptr;
            // Starts at 1 to prove that a refusal clears it. If it stayed pending, a caller would
            // go on waiting for a pipeline that never comes.
            int pending = 1;
            EXPECT_EQ(vk_pipeline_graphics_async(&s, &info, &pending, 0), VK_NULL_HANDLE);
            EXPECT_EQ(pending, 0);
            // A refused key still has a record, and its info is handed out even though there is no
            // pipeline.
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->layout, VK_NULL_HANDLE) << "a refusal keeps no layout";
            EXPECT_EQ(vk_pipeline_graphics(&s, &info), VK_NULL_HANDLE);
        }
        // Each case is looked up twice. The first lookup fails and is logged, the second finds the
        // stored refusal and counts as a hit, so three cases give 3 and 3.
        EXPECT_EQ(stats().failures, 3u);
        EXPECT_EQ(stats().hits, 3u);
        vk_pipeline_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    const char *lines[] = {
        "vk_pipeline: graphics pipeline not built: the fragment shader uses binding 2, which "
        "its reflection and layout lack",
        "vk_pipeline: graphics pipeline not built: stage mismatch",
        "vk_pipeline: graphics pipeline not built: patches need tessellation stages, which are "
        "not translated",
    };
    for (const char *line : lines)
        EXPECT_EQ(count_of(r.err, line), 1u) << line << "\n" << r.err;
}

TEST(VkPipelineGraphicsThreads, VertexStageGainsTheVaryingsItsFragmentReads)
{
    for (int indep : {1, 0}) {
        SCOPED_TRACE(indep ? "stage-independent sets" : "one set");
        ChildResult r = on_device([indep] {
            ASSERT_TRUE(ensure_init());
            vk_pipeline_set_indep(indep);
            GfxShader *vs = fake(GFX_STAGE_VS, vertex_text({}), {}, 0, 1);
            // Varyings 2 and 5 the vertex stage does not write; the validation layer would
            // report each.
            GfxShader *fs = fake(GFX_STAGE_FS, fragment_text({}, {0, 2, 5}), {}, 1 | 4 | 32, 1);
            // The mask 1 | 4 | 32 sets bits 0, 2 and 5, the same varyings the fragment text reads.
            VkPipeState s = state(vs, fs);
            EXPECT_NE(vk_pipeline_graphics(&s, nullptr), VK_NULL_HANDLE);
            vk_pipeline_shutdown();
        });
        // This is the check that matters most here: a pipeline may well be created despite the
        // unwritten varyings, with only the validation layer objecting.
        EXPECT_TRUE(ran_clean(r));
    }
}

TEST(VkPipelineGraphicsThreads, ComputePipelines)
{
    ChildResult r = on_device([] {
        ASSERT_TRUE(ensure_init());
        // The shader lists no bindings of its own, so the single binding found below is the shared
        // buffer.
        GfxShader *cs = fake(GFX_STAGE_CS, ComputeText, {}, 0, 0);
        VkPipeInfo *info = nullptr;
        VkPipeline p = vk_pipeline_compute(cs, &info);
        ASSERT_NE(p, VK_NULL_HANDLE);
        EXPECT_EQ(vk_pipeline_compute(cs, &info), p);
        EXPECT_EQ(info->bind_point, VK_PIPELINE_BIND_POINT_COMPUTE);
        EXPECT_EQ(info->n_sets, 1u);
        EXPECT_EQ(info->vs_inputs, 0u);
        EXPECT_EQ(info->n_bindings, 1u) << "the shared buffer";
        EXPECT_EQ(stats().compute, 1u);
        EXPECT_EQ(stats().hits, 1u);

        GfxShader *vs = fake(GFX_STAGE_VS, vertex_text({}), {}, 0, 1);
        // Bindings 1 to 128 together with the shared buffer at 0 would make 129.
        std::vector<int> many;
        for (int b = 1; b <= 128; b++)
            many.push_back(b);
        GfxShader *crowded = fake(GFX_STAGE_CS, ComputeText, many, 0, 0);
        for (GfxShader *refused : {vs, crowded}) {
            EXPECT_EQ(vk_pipeline_compute(refused, &info), VK_NULL_HANDLE);
            ASSERT_NE(info, nullptr);
            // Even a refused record says that it is for compute, so info can be read without
            // checking the pipeline first.
            EXPECT_EQ(info->bind_point, VK_PIPELINE_BIND_POINT_COMPUTE);
            EXPECT_EQ(vk_pipeline_compute(refused, &info), VK_NULL_HANDLE);
        }
        // Without a shader there is no key to file a record under, so info comes back null, unlike
        // in the refusals above.
        EXPECT_EQ(vk_pipeline_compute(nullptr, &info), VK_NULL_HANDLE);
        EXPECT_EQ(info, nullptr);
        // Five lookups gave no pipeline, but only two count as failures: the repeats are answered
        // from the stored refusals, and the null shader is not counted.
        EXPECT_EQ(stats().failures, 2u);
        vk_pipeline_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    // Each refused shader was looked up twice, so a single line shows that the repeat was not
    // logged.
    EXPECT_EQ(count_of(r.err, "vk_pipeline: compute pipeline not built: not a compute shader"), 1u);
    EXPECT_EQ(count_of(r.err, "vk_pipeline: compute pipeline not built: too many bindings"), 1u);
}
