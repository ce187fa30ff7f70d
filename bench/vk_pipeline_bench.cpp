// Graphics pipelines on the machine's Vulkan device: a fast link of four cached libraries beside
// a full build of the same pipeline, in milliseconds per pipeline.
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
