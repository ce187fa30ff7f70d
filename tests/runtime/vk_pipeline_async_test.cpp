// Asynchronous pipeline building on lavapipe with the validation layer counting: draws that find
// their pipeline pending, the workers that build it, fast-linked interim pipelines replaced by
// optimised ones, and the switch that keeps building synchronous.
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

// Each call makes shaders of its own, so a key of its own.
VkPipeState pair()
{
    return state(fake(GFX_STAGE_VS, vertex_text({1}), {1}, 0, 1),
                 fake(GFX_STAGE_FS, fragment_text({}, {0}), {}, 1, 1));
}

// A quarter of the CPUs, held between 2 and 4: 6 CPUs give 2, 12 give 3 and 32 give 4.
int expected_workers()
{
    int cpus = plat_cpu_count();
    return cpus < 8 ? 2 : cpus / 4 < 4 ? cpus / 4 : 4;
}

} // namespace

TEST(VkPipelineAsyncThreads, WorkersBuildWhatDrawsFindPending)
{
    for (const char *gpl : {"0", "1"}) {
        SCOPED_TRACE(std::string("ZYQ_GPL=") + gpl);
        ChildResult r = run_on_device({{"ZYQ_GPL", gpl}}, [] {
            vk_pipeline_async_enable();
            ASSERT_TRUE(vk_pipeline_async_on());
            ASSERT_TRUE(ensure_init());
            VkPipeState s = pair();
            VkPipeInfo *info = nullptr;
            int pending = 0;
            // A null pipeline has two meanings, and pending tells them apart: 1 means it is still
            // being built, 0 means it was refused.
            EXPECT_EQ(vk_pipeline_graphics_async(&s, &info, &pending, 0), VK_NULL_HANDLE)
                << "a new key is pending";
            EXPECT_EQ(pending, 1);
            EXPECT_EQ(info, nullptr);
            VkPipeline built = until_built(s);
            ASSERT_NE(built, VK_NULL_HANDLE);
            VkPipeStats st = stats();
            EXPECT_EQ(st.async_built, 1u);
            EXPECT_EQ(st.graphics, 1u);
            // Only a lower bound can be given, because the number of lookups that meet the pending
            // pipeline depends on how fast the workers are. The build counts above are exact.
            EXPECT_GE(st.pending_skips, 1u);
            // The counters are shared with the worker threads, so they are copied under the lock
            // and compared after it is released.
            plat_mutex_lock(&P.lock);
            PipeLibStats g = P.g;
            plat_mutex_unlock(&P.lock);
            EXPECT_LE(g.swaps, g.links) << "only interim pipelines are replaced";
            GKey k;
            // Turns the state into the key its record is filed under. The lookup after it needs
            // P.lock, which stays held while the record's fields are read.
            gkey_fill(&s, &k);
            plat_mutex_lock(&P.lock);
            Pipe *rec = pipe_find_locked(&k, sizeof k, pipe_key_hash(&k, sizeof k));
            EXPECT_NE(rec->info.pipeline, rec->fast) << "the optimised pipeline is in place";
            // With a single key there is at most one replacement. Either an interim pipeline was
            // linked and then swapped out once, or fast stayed null and no swap was counted.
            EXPECT_EQ(rec->fast != VK_NULL_HANDLE, g.swaps == 1);
            plat_mutex_unlock(&P.lock);
            EXPECT_EQ(g.link_fail, 0u);
            EXPECT_EQ(async_workers(), expected_workers());
            vk_pipeline_shutdown();
        });
        EXPECT_TRUE(ran_clean(r));
        EXPECT_EQ(count_of(r.err, "vk_pipeline: " + std::to_string(expected_workers()) +
                                      " background graphics pipeline workers"),
                  1u)
            << r.err;
        EXPECT_EQ(count_of(r.err, "vk_pipeline: a draw that waits for its pipeline "), 1u);
    }
}

TEST(VkPipelineAsyncThreads, ManyDrawsOnManyThreads)
{
    EXPECT_TRUE(ran_clean(run_on_device({}, [] {
        vk_pipeline_async_enable();
        ASSERT_TRUE(ensure_init());
        // The array lives on this function's stack and is shared by the draw threads, so they have
        // to be joined before it goes away.
        VkPipeState states[6];
        for (int i = 0; i < 6; i++)
            states[i] = pair();
        std::vector<PlatThread *> threads;
        for (int t = 0; t < 3; t++)
            threads.push_back(plat_thread_new(
                [](void *arg) {
                    // The lambda captures nothing and gets the states through its argument.
                    VkPipeState *all = (VkPipeState *)arg;
                    for (int i = 0; i < 6; i++)
                        EXPECT_NE(until_built(all[i]), VK_NULL_HANDLE);
                },
                states, "draw"));
        for (PlatThread *t : threads)
            plat_thread_join(t);
        // Three threads ask for the same six keys, 18 requests in all, yet each key is built just
        // once.
        EXPECT_EQ(stats().graphics, 6u);
        EXPECT_EQ(stats().failures, 0u);
        vk_pipeline_shutdown();
    })));
}

TEST(VkPipelineAsyncThreads, SyncSwitchBuildsOnTheAskingThread)
{
    ChildResult r = run_on_device({{"ZYQ_PIPE_SYNC", "1"}}, [] {
        // ZYQ_PIPE_SYNC=1 has to win over this call.
        vk_pipeline_async_enable();
        EXPECT_FALSE(vk_pipeline_async_on());
        VkPipeState s = pair();
        // Starts at 1, so that the 0 checked below must have been written by the lookup.
        int pending = 1;
        EXPECT_NE(vk_pipeline_graphics_async(&s, nullptr, &pending, 0), VK_NULL_HANDLE);
        EXPECT_EQ(pending, 0);
        EXPECT_EQ(async_workers(), 0);
        vk_pipeline_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    // The text leaves out the number of workers, so a line with any count would be found.
    EXPECT_EQ(count_of(r.err, "background graphics pipeline workers"), 0u);
}
