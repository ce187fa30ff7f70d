// Library jobs for waiting draws on lavapipe with the validation layer counting: a waiting draw
// hands its shader libraries to the workers, builds them itself when no worker is idle, leaves
// them to the workers when its wait runs out; and the bookkeeping of prebuild jobs.
#include <string>

#include <gtest/gtest.h>

#include "core/perf.h"
#include "runtime/vk_pipeline_internal.h"
#include "tests/support/pipeline_shaders.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

namespace
{

using namespace pipeline_shaders;

// Each call gives a state with a key of its own: the prebuild tests file several and expect a new
// job for every one. A test that needs the same pipeline again keeps the state instead of calling
// this twice.
VkPipeState pair()
{
    return state(fake(GFX_STAGE_VS, vertex_text({1}), {1}, 0, 1),
                 fake(GFX_STAGE_FS, fragment_text({}, {0}), {}, 1, 1));
}

// The layout of the state's record, which a synchronous lookup files with its pipeline.
Layout *record_layout(const VkPipeState &s, GKey *k)
{
    // Runs before P.lock is taken and fills in the record searched for below. The key goes back to
    // the caller, who passes it on to lib_wait and gpl_link.
    EXPECT_NE(vk_pipeline_graphics(&s, nullptr), VK_NULL_HANDLE);
    gkey_fill(&s, k);
    plat_mutex_lock(&P.lock);
    Pipe *p = pipe_find_locked(k, sizeof *k, pipe_key_hash(k, sizeof *k));
    // A missing record gives null, so callers check the layout before they use it. The pointer is
    // used after the unlock, up to the shutdown.
    Layout *lay = p ? p->lay : nullptr;
    plat_mutex_unlock(&P.lock);
    return lay;
}

// A state with its record filed, asynchronous building on.
struct Filed {
    VkPipeState s;
    GKey k;
    Layout *lay;
};

// Asynchronous building is enabled ahead of the device start, yet the lookup in record_layout is
// synchronous, so no worker is running on return and each test decides when workers appear. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value; callers
// assert on the layout instead.
Filed filed()
{
    vk_pipeline_async_enable();
    EXPECT_TRUE(ensure_init());
    Filed f = {pair(), {}, nullptr};
    f.lay = record_layout(f.s, &f.k);
    return f;
}

// Takes P.lock itself, so it is for code that does not hold it. Inside a locked stretch the tests
// call lib_job_counts_locked directly.
LibJobCounts counts()
{
    plat_mutex_lock(&P.lock);
    LibJobCounts c = lib_job_counts_locked();
    plat_mutex_unlock(&P.lock);
    return c;
}

// Waits up to 20 s for the workers to have taken n library jobs.
bool workers_took(uint64_t n)
{
    // The lock is free between polls, so the workers can get at the queue. 20000 sleeps of 1 ms
    // make the 20 s.
    for (int i = 0; i < 20000 && counts().by_worker < n; i++)
        usleep(1000);
    return counts().by_worker >= n;
}

// lib_wait takes a point in time, not a duration: 10000 ms becomes the present time plus
// 10,000,000,000 ns. Passing plat_now_ns() itself is therefore a limit that is already reached.
uint64_t ms_from_now(uint64_t ms)
{
    return plat_now_ns() + ms * 1000000;
}

} // namespace

TEST(VkPipelineLibraryJobsThreads, AWaitingDrawGetsItsLibrariesFromTheWorkers)
{
    ChildResult r = run_on_device({}, [] {
        vk_pipeline_async_enable();
        ASSERT_TRUE(ensure_init());
        ASSERT_TRUE(P.gpl);
        VkPipeState s = pair();
        VkPipeInfo *info = nullptr;
        // Starts at 1 so that the 0 checked below can only come from the call.
        int pending = 1;
        EXPECT_NE(vk_pipeline_graphics_async(&s, &info, &pending, 10000), VK_NULL_HANDLE);
        EXPECT_EQ(pending, 0);
        LibJobCounts c = counts();
        EXPECT_EQ(c.waits, 1u);
        EXPECT_EQ(c.queued, 2u) << "the pre-rasterization and fragment-shader libraries";
        // Whether a worker or the draw gets to a job first is a race, so only the sum is fixed.
        EXPECT_EQ(c.by_worker + c.stolen, 2u);
        EXPECT_EQ(c.timeouts, 0u);
        plat_mutex_lock(&P.lock);
        // Copied under the lock, since a worker may still be building the optimised pipeline and
        // updating the statistics.
        PipeLibStats g = P.g;
        plat_mutex_unlock(&P.lock);
        EXPECT_EQ(g.dlinks, 1u);
        EXPECT_GT(g.dlink_ms, 0.0);
        EXPECT_EQ(g.lib_n[LIB_PRE_RASTER], 1u);
        EXPECT_EQ(g.lib_n[LIB_FRAGMENT_SHADER], 1u);
        // The counters below include the optimised pipeline, so they are read only after it
        // exists.
        EXPECT_NE(until_built(s), VK_NULL_HANDLE);
        // The performance counters: the optimised pipeline a worker made for a draw, and the
        // time of every creation and link.
        EXPECT_EQ(perf_count_total(PERF_CNT_PIPE_ASYNC), 1u);
        EXPECT_EQ(perf_count_total(PERF_CNT_PIPE_NEW), 1u) << "complete pipelines, not links";
        EXPECT_GT(perf_total_ns(PERF_PIPE), 0u);
        // This save and the one in the shutdown each print the statistics, which is why those
        // lines are expected twice and the start-up line once.
        vk_pipeline_save();
        vk_pipeline_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk_pipeline: a draw that waits for its pipeline has its libraries "
                              "built in parallel on the workers, ahead of other jobs"),
              1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "vk_pipeline: gpl: library jobs for waiting draws: 2 queued, "), 2u)
        << "saved twice: " << r.err;
    EXPECT_EQ(count_of(r.err, "waiting draws built their libraries"), 2u);
}

TEST(VkPipelineLibraryJobsThreads, WithoutAnIdleWorkerTheDrawBuildsItsLibrariesAtOnce)
{
    EXPECT_TRUE(ran_clean(run_on_device({}, [] {
        auto [s, k, lay] = filed();
        ASSERT_NE(lay, nullptr);
        ASSERT_EQ(async_workers(), 0) << "a synchronous lookup starts no worker";
        plat_mutex_lock(&P.lock);
        uint64_t t0 = plat_now_ns();
        // Called with P.lock held, like the count and the link after it, so the three see one
        // consistent state of the queue.
        lib_wait(&s, &k, lay, ms_from_now(10000));
        double ms = (double)(plat_now_ns() - t0) / 1e6;
        LibJobCounts c = lib_job_counts_locked();
        int tried;
        // With build 0 the link may use only finished libraries, so a pipeline here proves that
        // lib_wait completed both.
        VkPipeline fast = gpl_link(&s, &k, lay, 0, &tried);
        plat_mutex_unlock(&P.lock);
        EXPECT_EQ(c.queued, 2u);
        EXPECT_EQ(c.stolen, 2u) << "both taken back by the thread that needed them";
        EXPECT_EQ(c.by_worker, 0u);
        // The limit is 10 s away. A time below half of it shows that the draw did not sit the wait
        // out, and still leaves room for slow builds.
        EXPECT_LT(ms, 5000.0);
        EXPECT_NE(fast, VK_NULL_HANDLE) << "the libraries are there for a link that builds none";
        // A pipeline taken straight from gpl_link is the caller's to destroy, and that has to
        // happen while the device is still up.
        vkDestroyPipeline(P.device, fast, nullptr);
        vk_pipeline_shutdown();
    })));
}

TEST(VkPipelineLibraryJobsThreads, AWaitAtItsLimitLeavesTheJobsToTheWorkers)
{
    ChildResult r = run_on_device({}, [] {
        auto [s, k, lay] = filed();
        ASSERT_NE(lay, nullptr);
        plat_mutex_lock(&P.lock);
        // The limit has passed on entry, so the wait queues its two jobs, counts a timeout and
        // returns without taking them back.
        lib_wait(&s, &k, lay, plat_now_ns());
        LibJobCounts c = lib_job_counts_locked();
        EXPECT_TRUE(lib_job_waiting_locked());
        // The deadline passed: the draw links nothing that is still building.
        int tried;
        EXPECT_EQ(gpl_link(&s, &k, lay, 0, &tried), VK_NULL_HANDLE);
        EXPECT_EQ(tried, 0);
        // Workers are started only now, after the counts were read, so nothing else could have
        // taken the jobs in between.
        ASSERT_GT(workers_start_locked(), 0);
        plat_mutex_unlock(&P.lock);
        EXPECT_EQ(c.timeouts, 1u);
        EXPECT_EQ(c.queued, 2u);
        EXPECT_EQ(c.stolen, 0u);
        ASSERT_TRUE(workers_took(2)) << "the workers take library jobs";
        // A draw that does not wait links once the workers finished both.
        VkPipeline fast = VK_NULL_HANDLE;
        // by_worker counts jobs taken, not finished, so a link may still come back empty for a
        // while. The lock is dropped on each round to let the workers file their results.
        for (int i = 0; i < 20000 && !fast; i++) {
            plat_mutex_lock(&P.lock);
            fast = gpl_link(&s, &k, lay, 0, &tried);
            plat_mutex_unlock(&P.lock);
            if (!fast)
                usleep(1000);
        }
        EXPECT_NE(fast, VK_NULL_HANDLE);
        // The repeated links did not build, so they took no job from the workers either.
        EXPECT_EQ(counts().stolen, 0u);
        vkDestroyPipeline(P.device, fast, nullptr);
        vk_pipeline_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk_pipeline: gpl: library jobs for waiting draws: 2 queued, 2 built "
                              "by a worker, 0 by the thread that needed them (no worker free), 1 "
                              "waits ended at their limit"),
              1u)
        << r.err;
}

TEST(VkPipelineLibraryJobsThreads, AnIdleWorkerGetsAMillisecondToTakeTheJobs)
{
    EXPECT_TRUE(ran_clean(run_on_device({}, [] {
        auto [s, k, lay] = filed();
        ASSERT_NE(lay, nullptr);
        // A worker counted idle that never takes the jobs: the draw lets 1 ms pass, then builds
        // both itself.
        plat_mutex_lock(&P.lock);
        // Raises the idle count by hand although no worker exists; the matching -1 below restores
        // it before real workers start.
        lib_idle_locked(1);
        uint64_t t0 = plat_now_ns();
        lib_wait(&s, &k, lay, ms_from_now(10000));
        double ms = (double)(plat_now_ns() - t0) / 1e6;
        LibJobCounts c = lib_job_counts_locked();
        lib_idle_locked(-1);
        plat_mutex_unlock(&P.lock);
        // The lower bound shows that the draw really gave the supposed worker its time instead of
        // building at once, as it does when none is idle.
        EXPECT_GE(ms, 1.0);
        EXPECT_EQ(c.stolen, 2u);
        // Real idle workers: between them and the draw, each job is built once.
        VkPipeState other = pair();
        GKey ok;
        Layout *olay = record_layout(other, &ok);
        ASSERT_NE(olay, nullptr);
        plat_mutex_lock(&P.lock);
        ASSERT_GT(workers_start_locked(), 0);
        plat_mutex_unlock(&P.lock);
        // The sleep only makes idle workers likely. The checks below hold whoever builds the jobs,
        // because they look at the sum.
        usleep(100000); // the workers go idle
        plat_mutex_lock(&P.lock);
        lib_wait(&other, &ok, olay, ms_from_now(10000));
        LibJobCounts after = lib_job_counts_locked();
        plat_mutex_unlock(&P.lock);
        // The counts run on from the first half: 2 jobs for the first state and 2 for this one
        // make 4.
        EXPECT_EQ(after.queued, 4u);
        EXPECT_EQ(after.by_worker + after.stolen, 4u);
        EXPECT_EQ(after.timeouts, 0u);
        vk_pipeline_shutdown();
    })));
}

TEST(VkPipelineLibraryJobsThreads, PrebuildJobsAreCountedAndReportedWhenAllAreDone)
{
    ChildResult r = run_on_device({}, [] {
        vk_pipeline_async_enable();
        ASSERT_TRUE(ensure_init());
        VkPipeState states[3] = {pair(), pair(), pair()};
        plat_mutex_lock(&P.lock);
        // Nanoseconds divided by 1e6 give milliseconds.
        K.t0 = (double)plat_now_ns() / 1e6;
        // The test plays the part of the loader: loading stays set until all three jobs are filed
        // and one is promoted. P.lock is held throughout, so no worker can take a job before the
        // promotion.
        K.loading = 1;
        Pipe *first = nullptr;
        for (VkPipeState &s : states) {
            GKey k;
            gkey_fill(&s, &k);
            int queued = 0;
            Pipe *p = pipe_miss_locked(&s, &k, pipe_key_hash(&k, sizeof k), PIPE_PREBUILD, &queued);
            EXPECT_EQ(queued, 1);
            first = first ? first : p;
        }
        EXPECT_EQ(K.left, 3);
        // A draw asks for the first before any worker took it.
        ASSERT_TRUE(first && first->job && first->job->low);
        job_promote_locked(first->job);
        K.loading = 0;
        plat_mutex_unlock(&P.lock);
        for (VkPipeState &s : states)
            EXPECT_NE(until_built(s), VK_NULL_HANDLE);
        plat_mutex_lock(&P.lock);
        // until_built waits for pipelines, this loop for the job count to reach zero. The wait
        // releases P.lock while it sleeps, and the loop checks again after every wake-up.
        while (K.left)
            plat_cond_wait(&P.done_cv, &P.lock);
        EXPECT_EQ(K.built, 3);
        EXPECT_EQ(K.failed, 0);
        EXPECT_EQ(K.promoted, 1);
        plat_mutex_unlock(&P.lock);
        vk_pipeline_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk_pipeline: prebuild done: 3 built, 0 failed, 1 asked for by a "
                              "draw first; "),
              1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, " ms after the device was ready"), 1u);
}

TEST(VkPipelineLibraryJobsThreads, ADemandedPrebuildIsFastLinkedThenStillBuiltInFull)
{
    EXPECT_TRUE(ran_clean(run_on_device({}, [] {
        vk_pipeline_async_enable();
        ASSERT_TRUE(ensure_init());
        ASSERT_TRUE(P.gpl);
        VkPipeState s = pair();
        GKey k;
        gkey_fill(&s, &k);
        plat_mutex_lock(&P.lock);
        K.loading = 1;
        int queued = 0;
        Pipe *p = pipe_miss_locked(&s, &k, pipe_key_hash(&k, sizeof k), PIPE_PREBUILD, &queued);
        ASSERT_TRUE(p && p->job);
        job_promote_locked(p->job);
        K.loading = 0;
        // The job counts as left until its full build is done, so the interim link alone does not
        // end this loop.
        while (K.left)
            plat_cond_wait(&P.done_cv, &P.lock);
        EXPECT_EQ(P.g.wlinks, 1u) << "the worker linked an interim pipeline first";
        EXPECT_EQ(P.g.requeued, 1u) << "and sent the job back to the low queue";
        EXPECT_EQ(P.g.swaps, 1u) << "the optimised pipeline replaced it";
        // The record keeps the interim pipeline in fast, while info now hands out the optimised
        // one.
        EXPECT_NE(p->info.pipeline, p->fast);
        // The worker handled the job twice, once to link and once to build, but it counts as one
        // prebuild.
        EXPECT_EQ(K.built, 1);
        EXPECT_EQ(K.promoted, 1);
        plat_mutex_unlock(&P.lock);
        vk_pipeline_shutdown();
    })));
}

// The leak checker of the sanitizer builds sees any job the drain forgets.
TEST(VkPipelineLibraryJobsThreads, ShutdownDropsQueuedPrebuildAndLibraryJobs)
{
    TempDir dir;
    const std::string cache = dir / "pipeline-cache.bin";
    ChildResult r = run_on_device({{"ZYQ_PIPELINE_CACHE", cache.c_str()}}, [] {
        auto [s, k, lay] = filed();
        ASSERT_NE(lay, nullptr);
        plat_mutex_lock(&P.lock);
        // A limit already reached leaves two library jobs in the queue, so the drain meets both
        // kinds of job.
        lib_wait(&s, &k, lay, plat_now_ns());
        K.loading = 1;
        // P.lock stays held from the wait to the drain, so no worker can take any of the twenty
        // before they are counted.
        for (int i = 0; i < 20; i++) {
            VkPipeState later = pair();
            GKey lk;
            gkey_fill(&later, &lk);
            int queued = 0;
            pipe_miss_locked(&later, &lk, pipe_key_hash(&lk, sizeof lk), PIPE_PREBUILD, &queued);
            EXPECT_EQ(queued, 1);
        }
        EXPECT_EQ(K.left, 20);
        EXPECT_TRUE(lib_job_waiting_locked());
        // What shutdown does first: queued jobs dropped and counted out, running ones awaited.
        async_drain_locked();
        EXPECT_EQ(K.left, 0);
        EXPECT_EQ(K.loading, 0);
        EXPECT_FALSE(lib_job_waiting_locked());
        plat_mutex_unlock(&P.lock);
        // Shutdown drains once more, this time with nothing queued, so a second drain has to be
        // harmless.
        vk_pipeline_shutdown();
        EXPECT_FALSE(P.ready);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "prebuild done"), 0u) << "dropped jobs are not done: " << r.err;
    EXPECT_GE(read_text(cache).size(), 32u) << "the cache is still saved";
}
