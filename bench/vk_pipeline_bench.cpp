// Graphics pipelines on the machine's Vulkan device, in milliseconds per pipeline: a fast link of
// four cached libraries beside a full build, a full build with the driver cache a save wrote
// beside one with an empty cache, and the boot prewarm's builders beside the same pipelines built
// one after another on a drawing thread.
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/peer.h"
#include "runtime/vk_pipeline_internal.h"
#include "tests/support/pipeline_shaders.h"

using namespace pipeline_shaders;

namespace
{

// A pair of stages with one uniform buffer each and a varying between them.
VkPipeState bench_state()
{
    return state(fake(GFX_STAGE_VS, vertex_text({1}), {1}, 0, 1),
                 fake(GFX_STAGE_FS, fragment_text({1}, {0}), {1}, 1, 1));
}

} // namespace

static void BM_VkPipelineFastLinkVsFullBuild(benchmark::State &state)
{
    if (!ensure_init() || !P.gpl) {
        state.SkipWithError("no Vulkan device with graphics pipeline libraries");
        return;
    }
    VkPipeState s = bench_state();
    vk_pipeline_graphics(&s, nullptr);
    GKey k;
    gkey_fill(&s, &k);
    plat_mutex_lock(&P.lock);
    Pipe *rec = pipe_find_locked(&k, sizeof k, pipe_key_hash(&k, sizeof k));
    Layout *lay = rec ? rec->lay : NULL;
    plat_mutex_unlock(&P.lock);
    if (!lay) {
        state.SkipWithError("the pipeline did not build");
        return;
    }
    const int pipelines = 8;
    auto make = [&](bool linked) {
        for (int i = 0; i < pipelines; i++) {
            plat_mutex_lock(&P.lock);
            int tried;
            VkPipeline p = linked ? gpl_link(&s, &k, lay, 1, &tried) : VK_NULL_HANDLE;
            plat_mutex_unlock(&P.lock);
            if (!linked)
                p = create_graphics(&s, &k, lay, 0);
            vkDestroyPipeline(P.device, p, NULL);
        }
    };
    PeerBest best = peer_passes(state, [&] { make(true); }, [&] { make(false); });
    state.counters["link_ms"] = best.op * 1e3 / pipelines;
    state.counters["full_ms"] = best.peer * 1e3 / pipelines;
    state.counters["x_full"] = best.op / best.peer;
    state.counters["links"] = (double)P.g.links;
    state.counters["link_fail"] = (double)P.g.link_fail;
}
BENCHMARK(BM_VkPipelineFastLinkVsFullBuild)->UseManualTime()->Iterations(5);

namespace
{

VkPipelineCache new_cache(const void *data, size_t n)
{
    VkPipelineCacheCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    ci.initialDataSize = n;
    ci.pInitialData = data;
    VkPipelineCache c = VK_NULL_HANDLE;
    vkCreatePipelineCache(P.device, &ci, NULL, &c);
    return c;
}

} // namespace

// A full build with an empty driver cache beside one whose cache was read from the data a
// save writes (the second run of the game).
static void BM_VkPipelineColdVsWarmCache(benchmark::State &state)
{
    if (!ensure_init()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    VkPipeState s = bench_state();
    vk_pipeline_graphics(&s, nullptr);
    GKey k;
    gkey_fill(&s, &k);
    plat_mutex_lock(&P.lock);
    Pipe *rec = pipe_find_locked(&k, sizeof k, pipe_key_hash(&k, sizeof k));
    Layout *lay = rec ? rec->lay : NULL;
    size_t size = 0;
    std::vector<uint8_t> data;
    if (P.cache && vkGetPipelineCacheData(P.device, P.cache, &size, NULL) == VK_SUCCESS) {
        data.resize(size);
        vkGetPipelineCacheData(P.device, P.cache, &size, data.data());
    }
    VkPipelineCache module_cache = P.cache;
    plat_mutex_unlock(&P.lock);
    if (!lay || data.empty()) {
        state.SkipWithError("the pipeline did not build");
        return;
    }
    const int pipelines = 8;
    auto build = [&](bool warm) {
        VkPipelineCache c = new_cache(warm ? data.data() : NULL, warm ? data.size() : 0);
        double t = seconds_of([&] {
            for (int i = 0; i < pipelines; i++) {
                P.cache = c;
                vkDestroyPipeline(P.device, create_graphics(&s, &k, lay, 0), NULL);
                // Each cold build starts from an empty cache again.
                if (!warm) {
                    vkDestroyPipelineCache(P.device, c, NULL);
                    c = new_cache(NULL, 0);
                }
            }
        });
        vkDestroyPipelineCache(P.device, c, NULL);
        return t;
    };
    PeerBest best = peer_passes(state, [&] { return build(true); }, [&] { return build(false); });
    P.cache = module_cache;
    state.counters["warm_ms"] = best.op * 1e3 / pipelines;
    state.counters["cold_ms"] = best.peer * 1e3 / pipelines;
    state.counters["x_cold"] = best.op / best.peer;
}
BENCHMARK(BM_VkPipelineColdVsWarmCache)->UseManualTime()->Iterations(5);

// The boot prewarm's part after the shaders are ready: recorded states queued as prebuild jobs
// and built by one "pipe prewarm" builder per processor (up to 64), beside the same number of
// new states built one after another, as draws without a prewarm would.
static void BM_VkPipelinePrewarmVsDrawThread(benchmark::State &state)
{
    if (!ensure_init()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    const int pipelines = 32;
    auto fresh = [&] {
        std::vector<VkPipeState> states;
        for (int i = 0; i < pipelines; i++)
            states.push_back(bench_state());
        return states;
    };
    auto prewarm = [&] {
        std::vector<VkPipeState> states = fresh();
        return seconds_of([&] {
            plat_mutex_lock(&P.lock);
            K.loading = 1;
            for (const VkPipeState &s : states) {
                GKey k;
                gkey_fill(&s, &k);
                int queued;
                pipe_miss_locked(&s, &k, pipe_key_hash(&k, sizeof k), PIPE_PREBUILD, &queued);
            }
            K.loading = 0;
            plat_mutex_unlock(&P.lock);
            int n = prewarm_builders_for(plat_cpu_count());
            std::vector<PlatThread *> builders;
            for (int i = 0; i < n; i++)
                if (PlatThread *t = plat_thread_new(warm_builder, NULL, "pipe prewarm"))
                    builders.push_back(t);
            for (PlatThread *t : builders)
                plat_thread_join(t);
            plat_mutex_lock(&P.lock);
            while (K.left > 0)
                plat_cond_wait(&P.done_cv, &P.lock);
            plat_mutex_unlock(&P.lock);
        });
    };
    auto on_draws = [&] {
        std::vector<VkPipeState> states = fresh();
        return seconds_of([&] {
            for (const VkPipeState &s : states)
                vk_pipeline_graphics(&s, nullptr);
        });
    };
    PeerBest best = peer_passes(state, prewarm, on_draws);
    state.counters["prewarm_ms"] = best.op * 1e3 / pipelines;
    state.counters["draw_ms"] = best.peer * 1e3 / pipelines;
    state.counters["x_draw"] = best.op / best.peer;
    state.counters["builders"] = prewarm_builders_for(plat_cpu_count());
}
BENCHMARK(BM_VkPipelinePrewarmVsDrawThread)->UseManualTime()->Iterations(5);
