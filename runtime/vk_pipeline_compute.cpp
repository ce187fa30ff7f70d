// Compute pipelines: filed in the pipeline table under a 16-byte key and always created on the
// asking thread, under the module lock.
#include <stdlib.h>
#include <string.h>

#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/vk_pipeline_internal.h"

// The compute key: the shader, a 1 that no graphics key's first bytes can follow with, and four
// zero bytes.
typedef struct CKey {
    // The shader is keyed by its address, so two shaders with identical code still get separate
    // records.
    const GfxShader *cs;
    uint32_t one;
    uint32_t zero;
} CKey;

// The table hashes and compares raw bytes. At 8 + 4 + 4 bytes the struct has no padding whose
// stray contents could make equal keys differ.
static_assert(sizeof(CKey) == CKEY_SIZE, "the compute key is 16 bytes");

// Returns a pipeline the caller owns, or VK_NULL_HANDLE when the module or the pipeline cannot be
// made.
VkPipeline compute_create(const GfxShader *cs, const Layout *lay)
{
    uint32_t n;
    const uint32_t *w = gfx_shader_spirv(cs, &n);
    VkShaderModule m = make_module(w, n);
    if (!m)
        return VK_NULL_HANDLE;
    // Stays in scope until the create call, because the stage info is given its address.
    VkPipelineShaderStageRequiredSubgroupSizeCreateInfo sg;
    VkComputePipelineCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pipe_stage_info(&ci.stage, &sg, VK_SHADER_STAGE_COMPUTE_BIT, m, w, n);
    ci.layout = lay->layout;
    VkPipeline pipeline;
    pipe_create_in_cache(NULL, &ci, &pipeline);
    // Vulkan lets a module go once the pipeline exists, and this also covers a failed creation.
    vkDestroyShaderModule(P.device, m, NULL);
    return pipeline;
}

// The refusal of a missing compute pipeline, or NULL with *pipeline made.
static const char *compute_plan(const GfxShader *cs, Bindings *l, Layout **lay,
                                VkPipeline *pipeline)
{
    *lay = NULL;
    *pipeline = VK_NULL_HANDLE;
    if (gfx_shader_stage(cs) != GFX_STAGE_CS)
        return "not a compute shader";
    if (!add_stage(l, cs, 0))
        return "too many bindings";
    *lay = layout_get(l);
    if (!*lay)
        return "descriptor layout creation failed";
    *pipeline = compute_create(cs, *lay);
    return *pipeline ? NULL : "pipeline creation failed";
}

// Files a record for a refusal too, with a null pipeline, so later lookups of the shader hit it
// instead of trying again.
static Pipe *compute_miss_locked(const GfxShader *cs, const CKey *k, uint64_t hash)
{
    Bindings *l = (Bindings *)calloc(1, sizeof *l);
    if (!l)
        return NULL;
    Layout *lay;
    VkPipeline pipeline;
    const char *refused = compute_plan(cs, l, &lay, &pipeline);
    if (refused) {
        P.stats.failures++;
        rt_log("vk_pipeline: compute pipeline not built: %s", refused);
    } else {
        P.stats.compute++;
        lb_count_compute_draw();
    }
    Pipe *p = pipe_add(k, sizeof *k, hash, pipeline, lay, lay ? l->pb : NULL,
                       VK_PIPELINE_BIND_POINT_COMPUTE, 0);
    // Without a record nothing else holds the pipeline, so it is destroyed here.
    if (!p && pipeline)
        vkDestroyPipeline(P.device, pipeline, NULL);
    free(l);
    return p;
}

static uint64_t ckey_of(const GfxShader *cs, CKey *k)
{
    *k = {cs, 1, 0};
    return pipe_key_hash(k, sizeof *k);
}

// A refused shader counts as known too, since its record exists.
int compute_known_locked(const GfxShader *cs)
{
    CKey k;
    uint64_t hash = ckey_of(cs, &k);
    return pipe_find_locked(&k, sizeof k, hash) != NULL;
}

// Takes over the pipeline: it ends up in a new record, or is destroyed when the key is already
// filed, the bindings do not fit or memory runs out.
int compute_file_locked(const GfxShader *cs, VkPipeline pipeline, Layout *lay)
{
    CKey k;
    uint64_t hash = ckey_of(cs, &k);
    Bindings *l = (Bindings *)calloc(1, sizeof *l);
    Pipe *p = NULL;
    if (l && !pipe_find_locked(&k, sizeof k, hash) && add_stage(l, cs, 0))
        p = pipe_add(&k, sizeof k, hash, pipeline, lay, l->pb, VK_PIPELINE_BIND_POINT_COMPUTE, 0);
    free(l);
    if (!p) {
        vkDestroyPipeline(P.device, pipeline, NULL);
        return 0;
    }
    P.stats.compute++;
    return 1;
}

VkPipeline vk_pipeline_compute(const GfxShader *cs, VkPipeInfo **info)
{
    if (info)
        *info = NULL;
    if (!cs || !ensure_init())
        return VK_NULL_HANDLE;
    CKey k = {cs, 1, 0};
    uint64_t hash = pipe_key_hash(&k, sizeof k);
    // Held through a miss as well, so two threads asking for the same shader cannot both create
    // and file it.
    plat_mutex_lock(&P.lock);
    Pipe *p = pipe_find_locked(&k, sizeof k, hash);
    if (p)
        P.stats.hits++;
    else
        p = compute_miss_locked(cs, &k, hash);
    plat_mutex_unlock(&P.lock);
    if (!p)
        return VK_NULL_HANDLE;
    if (info)
        *info = &p->info;
    return p->info.pipeline;
}
