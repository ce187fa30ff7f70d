// The pipeline table and graphics pipelines: every pipeline the module made, graphics and
// compute, filed under its key in 4096 chains that never rehash; the lookup of a draw's
// pipeline, the refusals that cache a key as failed, and the creation of a complete pipeline.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/perf.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/nvn_hmap.h"
#include "runtime/vk_pipeline_internal.h"

// Finds or makes the pipeline a draw needs. A lookup derives a key from the state, hashes it and
// searches the table under P.lock; a miss plans the layout, then creates the pipeline on the spot
// or queues a job, and files a record even for a refusal. While a job runs, a draw may take a
// fast-linked pipeline, wait until its deadline, or leave with pending set. Creation patches the
// shader code, fills one GraphicsInfo and goes through pipe_create_in_cache, which compute
// pipelines share.
Pipe *pipes[PIPE_BUCKETS];
// Taken shared around creation when cache_sync is set, so creations can run side by side while an
// exclusive holder would keep them all out.
PlatMutex cache_rw;

// Hashes raw bytes, so equal keys must be equal byte for byte, padding included.
uint64_t pipe_key_hash(const void *key, size_t n)
{
    return nvn_hm_hash(key, n);
}

// The caller holds P.lock. The mask needs a power of two: with 4096 chains, hash 0x12345 lands in
// chain 0x345.
Pipe *pipe_find_locked(const void *key, size_t n, uint64_t hash)
{
    for (Pipe *p = pipes[hash & (PIPE_BUCKETS - 1)]; p; p = p->next)
        if (p->hash == hash && p->key_size == n && !memcmp(p->key, key, n))
            return p;
    return NULL;
}

static void info_from_layout(VkPipeInfo *info, const Layout *lay)
{
    // A record without a layout keeps the zeros from calloc, n_sets included.
    if (!lay)
        return;
    info->layout = lay->layout;
    info->set_layout = lay->set;
    info->push = lay->push;
    info->set_layout1 = lay->set1;
    info->push1 = lay->push1;
    info->n_sets = lay->set1 ? 2 : 1;
    info->tpl[0] = lay->tpl[0];
    info->tpl[1] = lay->tpl[1];
}

// Puts a new record at the head of its chain, with the key stored in the same allocation behind
// the struct. It does not look for duplicates, so the caller must have searched under the same
// lock. The key and bindings are copied, the layout is just pointed to. On NULL the caller still
// owns the pipeline.
Pipe *pipe_add(const void *key, size_t n, uint64_t hash, VkPipeline pipeline, Layout *lay,
               const VkPipeBinding *bindings, VkPipelineBindPoint bind_point, uint32_t vs_inputs)
{
    Pipe *p = (Pipe *)calloc(1, sizeof *p + n);
    if (!p)
        return NULL;
    memcpy(p->key, key, n);
    p->key_size = n;
    p->hash = hash;
    p->lay = lay;
    if (lay && bindings && lay->n) {
        // If this allocation fails the record is filed all the same, with no bindings and
        // n_bindings 0, so the count and the pointer agree.
        p->bindings = (VkPipeBinding *)malloc(lay->n * sizeof *p->bindings);
        if (p->bindings) {
            memcpy(p->bindings, bindings, lay->n * sizeof *p->bindings);
            p->info.n_bindings = lay->n;
        }
    }
    p->info.bindings = p->bindings;
    p->info.pipeline = pipeline;
    p->info.bind_point = bind_point;
    p->info.vs_inputs = vs_inputs;
    info_from_layout(&p->info, lay);
    Pipe **head = &pipes[hash & (PIPE_BUCKETS - 1)];
    p->next = *head;
    *head = p;
    return p;
}

void pipes_destroy(void)
{
    // head is a reference into the table, so popping records also leaves every chain empty.
    for (Pipe *&head : pipes)
        while (head) {
            Pipe *p = head;
            head = p->next;
            // While the interim pipeline is still in use both fields hold the same handle, and
            // destroying it twice would be an error. Once they differ, each needs its own destroy.
            if (p->fast && p->fast != p->info.pipeline)
                vkDestroyPipeline(P.device, p->fast, NULL);
            if (p->info.pipeline)
                vkDestroyPipeline(P.device, p->info.pipeline, NULL);
            free(p->bindings);
            free(p);
        }
}

// Exactly one of the two create infos is given; the graphics one decides. *out is a valid pipeline
// just when the result is VK_SUCCESS.
VkResult pipe_create_in_cache(const VkGraphicsPipelineCreateInfo *gci,
                              const VkComputePipelineCreateInfo *cci, VkPipeline *out)
{
    *out = VK_NULL_HANDLE;
    // Taken before the lock, so the time counted includes waiting for the cache.
    uint64_t t0 = plat_now_ns();
    if (cache_sync)
        plat_mutex_lock_shared(&cache_rw);
    VkResult r = gci ? vkCreateGraphicsPipelines(P.device, P.cache, 1, gci, NULL, out)
                     : vkCreateComputePipelines(P.device, P.cache, 1, cci, NULL, out);
    if (cache_sync)
        plat_mutex_unlock_shared(&cache_rw);
    perf_add(PERF_PIPE, plat_now_ns() - t0);
    // Covers results that are not errors but still bring no pipeline, so callers may test the
    // handle alone.
    if (r != VK_SUCCESS)
        *out = VK_NULL_HANDLE;
    return r;
}

// --- creating a complete pipeline --------------------------------------------------------------

void pipe_code_take(PipeCode *c, uint32_t *patched, uint32_t n)
{
    // A patch that returned nothing leaves the code as it was, so the pipeline is built from the
    // unpatched words.
    if (!patched)
        return;
    // Freed after the patch was made, because the patch reads c->w, which may be this very buffer.
    // Words borrowed from the shader are not in owned and are not freed.
    free(c->owned);
    c->owned = patched;
    c->w = patched;
    c->n = n;
}

void pipe_code_add_outputs(PipeCode *vs, uint32_t mask, const GfxShaderIo io[32], int *logged)
{
    if (!mask)
        return;
    uint32_t n = 0;
    uint32_t *patched = spirv_add_outputs(vs->w, vs->n, mask, io, &n);
    // The exchange lets one thread log even if several fail at once. The flag belongs to the
    // caller, so each route gets its own message.
    if (!patched && !__atomic_exchange_n(logged, 1, __ATOMIC_RELAXED))
        rt_log("vk_pipeline: cannot add missing vertex outputs (mask %#x)", mask);
    pipe_code_take(vs, patched, n);
}

// The fragment inputs the vertex stage does not write, noting type disagreements.
static uint32_t unwritten_varyings(const GfxShader *vs, const GfxShader *fs, GfxShaderIo io[32])
{
    GfxShaderIo out[32] = {};
    uint32_t written = gfx_shader_outputs(vs, out);
    uint32_t read = gfx_shader_inputs(fs, io);
    uint32_t missing = 0;
    for (int m = 0; m < 32; m++) {
        // Packed inputs are left out of both the missing mask and the type check.
        if (!(read & (1u << m)) || io[m].packed)
            continue;
        // If the fragment stage reads 0b1011 and the vertex stage writes 0b0011, the result is
        // 0b1000. io keeps the types of the inputs, which the added outputs need.
        if (!(written & (1u << m)))
            missing |= 1u << m;
        else if (out[m].type != io[m].type)
            LOG_ONCE(varying_logged,
                     "vk_pipeline: varying %d is type %d in the vertex stage, %d in the fragment "
                     "stage",
                     m, out[m].type, io[m].type);
    }
    return missing;
}

void pipe_code_dual_source(PipeCode *fs)
{
    uint32_t n = 0;
    uint32_t *patched = spirv_dual_source(fs->w, fs->n, &n);
    if (!patched)
        LOG_ONCE(dsb_logged, "vk_pipeline: SRC1 blend factors but the fragment shader writes "
                             "no colour output 1");
    pipe_code_take(fs, patched, n);
}

// Each step patches the result of the one before. With a second set the fragment bindings move
// there and keep their numbers; with one shared set they are shifted past the vertex shader's.
// Both rewrites keep the word count, which is why fs->n is passed back in.
static void fragment_code(const GKey *k, const Layout *lay, uint32_t fs_off, PipeCode *fs)
{
    if (k->dsb)
        pipe_code_dual_source(fs);
    if (lay->set1)
        pipe_code_take(fs, spirv_fragment_to_set1(fs->w, fs->n), fs->n);
    else if (fs_off)
        pipe_code_take(fs, spirv_offset_bindings(fs->w, fs->n, fs_off), fs->n);
}

void pipe_fill_vertex_input(GraphicsInfo *g, const VkPipeState *s)
{
    g->vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    // With dynamic vertex input the description stays empty, since set_extended records it for
    // each draw.
    if (P.dyn_vi)
        return;
    VtxInput vi;
    vertex_input(s, &vi);
    // Copied into g because vi ends with this function, while the create info is read later
    // through these pointers.
    for (uint32_t i = 0; i < vi.n_attr; i++)
        g->attrs[i] = {vi.a[i].location, vi.a[i].binding, vi.a[i].format, vi.a[i].offset};
    for (uint32_t i = 0; i < vi.n_bind; i++)
        g->binds[i] = {vi.b[i].binding, vi.b[i].stride, vi.b[i].inputRate};
    g->vi.vertexAttributeDescriptionCount = vi.n_attr;
    g->vi.pVertexAttributeDescriptions = g->attrs;
    g->vi.vertexBindingDescriptionCount = vi.n_bind;
    g->vi.pVertexBindingDescriptions = g->binds;
}

void pipe_fill_input_assembly(GraphicsInfo *g, const GKey *k)
{
    static const VkPrimitiveTopology topologies[4] = {
        VK_PRIMITIVE_TOPOLOGY_POINT_LIST, VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_PRIMITIVE_TOPOLOGY_PATCH_LIST};
    g->ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    // The exact topology is dynamic, but it has to stay within the class given here, so one member
    // stands for the whole class.
    g->ia.topology = topologies[k->topo_class & 3];
}

// Cull mode and front face are dynamic, so the values here are ignored. The viewport and scissor
// counts stay 0, as Vulkan demands when they are set with their count. Line width is not in the
// dynamic list, so its 1.0 takes effect.
void pipe_fill_raster(GraphicsInfo *g, const GKey *k)
{
    g->clip.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLIP_CONTROL_CREATE_INFO_EXT;
    g->clip.negativeOneToOne = k->minus_w;
    g->vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    g->vp.pNext = &g->clip;
    g->rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    g->rs.depthClampEnable = k->clamp;
    g->rs.polygonMode = (VkPolygonMode)k->poly_mode;
    g->rs.cullMode = VK_CULL_MODE_NONE;
    g->rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    g->rs.lineWidth = 1.0f;
    if (P.pv_last) {
        g->pv.sType =
            VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_PROVOKING_VERTEX_STATE_CREATE_INFO_EXT;
        g->pv.provokingVertexMode = VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT;
        g->rs.pNext = &g->pv;
    }
}

void pipe_fill_samples(GraphicsInfo *g, const GKey *k)
{
    g->ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    // Vulkan's sample bits equal the counts they stand for, so 4 samples is simply 4.
    g->ms.rasterizationSamples = (VkSampleCountFlagBits)k->samples;
    g->ms.alphaToCoverageEnable = k->a2c;
    g->ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    g->ds.maxDepthBounds = 1.0f;
}

void pipe_fill_blending(GraphicsInfo *g, const GKey *k)
{
    for (uint32_t i = 0; i < k->n_color; i++) {
        VkPipelineColorBlendAttachmentState &a = g->att[i];
        a.blendEnable = (k->blend_en >> i) & 1;
        a.srcColorBlendFactor = (VkBlendFactor)k->blend[i][0];
        a.dstColorBlendFactor = (VkBlendFactor)k->blend[i][1];
        a.colorBlendOp = (VkBlendOp)k->blend[i][2];
        a.srcAlphaBlendFactor = (VkBlendFactor)k->blend[i][3];
        a.dstAlphaBlendFactor = (VkBlendFactor)k->blend[i][4];
        a.alphaBlendOp = (VkBlendOp)k->blend[i][5];
        // Four mask bits per target: with wmask 0x7f0, target 0 gets 0, target 1 gets 15 and
        // target 2 gets 7.
        a.colorWriteMask = (k->wmask >> (4 * i)) & 15;
    }
    g->cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    g->cb.logicOpEnable = k->logic_op != 0;
    // The key holds the operation plus one so that 0 can mean none: 1 is CLEAR, 4 is COPY.
    g->cb.logicOp = k->logic_op ? (VkLogicOp)(k->logic_op - 1) : VK_LOGIC_OP_COPY;
    g->cb.attachmentCount = k->n_color;
    g->cb.pAttachments = g->att;
}

// With formats 0 the attachment fields keep their zeros. The format array is pointed to inside the
// key, so k has to outlive the create call.
void pipe_fill_rendering(GraphicsInfo *g, const GKey *k, int formats)
{
    g->rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    if (formats) {
        g->rendering.colorAttachmentCount = k->n_color;
        g->rendering.pColorAttachmentFormats = (const VkFormat *)k->color;
        g->rendering.depthAttachmentFormat = (VkFormat)k->depth;
        g->rendering.stencilAttachmentFormat = (VkFormat)k->stencil;
    }
    g->dyn.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    g->dyn.dynamicStateCount = P.n_dyn;
    g->dyn.pDynamicStates = P.dyn;
}

static VkPipeline create_from(GraphicsInfo *g, const GKey *k, const Layout *lay, uint32_t n_stages)
{
    VkGraphicsPipelineCreateInfo &ci = g->ci;
    ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    // Attachment formats come through this chained struct instead of a render pass.
    ci.pNext = &g->rendering;
    // Bit 0 marks a feedback loop on a colour attachment, bit 1 one on depth or stencil. The
    // pipeline has to declare it to be used in such a pass.
    if (k->fbl & 1)
        ci.flags |= VK_PIPELINE_CREATE_COLOR_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT;
    if (k->fbl & 2)
        ci.flags |= VK_PIPELINE_CREATE_DEPTH_STENCIL_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT;
    ci.stageCount = n_stages;
    // The vertex stage is first in the array, so a count of 1 leaves the fragment slot out.
    ci.pStages = g->stages;
    ci.pVertexInputState = &g->vi;
    ci.pInputAssemblyState = &g->ia;
    ci.pViewportState = &g->vp;
    ci.pRasterizationState = &g->rs;
    ci.pMultisampleState = &g->ms;
    ci.pDepthStencilState = &g->ds;
    ci.pColorBlendState = &g->cb;
    ci.pDynamicState = &g->dyn;
    ci.layout = lay->layout;
    VkPipeline pipeline;
    VkResult r = pipe_create_in_cache(&ci, NULL, &pipeline);
    if (r != VK_SUCCESS)
        rt_log("vk_pipeline: vkCreateGraphicsPipelines failed (%d)", (int)r);
    else
        perf_count(PERF_CNT_PIPE_NEW);
    return pipeline;
}

// The words are borrowed from the shader; owned stays NULL until a patch replaces them.
void pipe_code_of(PipeCode *c, const GfxShader *sh)
{
    c->owned = NULL;
    c->w = gfx_shader_spirv(sh, &c->n);
}

// Makes the complete pipeline from state, key and layout, and returns VK_NULL_HANDLE if a module,
// the memory or the creation fails. Both stages' code is patched before the modules are made.
VkPipeline create_graphics(const VkPipeState *s, const GKey *k, Layout *lay, uint32_t fs_off)
{
    PipeCode vs, fs = {};
    pipe_code_of(&vs, s->vs);
    GfxShaderIo io[32];
    // Each road logs its failure once.
    static int union_logged, pair_logged;
    // With separate sets the vertex code gets the outputs chosen by vs_union_missing; with a
    // shared set it gets those this fragment shader lacks. This has to run before
    // unwritten_varyings, which overwrites io.
    if (lay->set1)
        pipe_code_add_outputs(&vs, vs_union_missing(s, io), io, &union_logged);
    if (s->fs) {
        uint32_t missing = unwritten_varyings(s->vs, s->fs, io);
        if (!lay->set1)
            pipe_code_add_outputs(&vs, missing, io, &pair_logged);
        pipe_code_of(&fs, s->fs);
        fragment_code(k, lay, fs_off, &fs);
    }
    VkShaderModule fm = s->fs ? make_module(fs.w, fs.n) : VK_NULL_HANDLE;
    VkShaderModule vm = make_module(vs.w, vs.n);
    VkPipeline pipeline = VK_NULL_HANDLE;
    // A missing fragment module is a failure just when there is a fragment shader.
    if (vm && (fm || !s->fs)) {
        GraphicsInfo *g = (GraphicsInfo *)calloc(1, sizeof *g);
        if (g) {
            pipe_stage_info(&g->stages[0], &g->sg[0], VK_SHADER_STAGE_VERTEX_BIT, vm, vs.w, vs.n);
            pipe_stage_info(&g->stages[1], &g->sg[1], VK_SHADER_STAGE_FRAGMENT_BIT, fm, fs.w, fs.n);
            pipe_fill_vertex_input(g, s);
            pipe_fill_input_assembly(g, k);
            pipe_fill_raster(g, k);
            pipe_fill_samples(g, k);
            pipe_fill_blending(g, k);
            pipe_fill_rendering(g, k, 1);
            pipeline = create_from(g, k, lay, s->fs ? 2 : 1);
            free(g);
        }
    }
    // Reached on success and failure alike, so a module that was made is destroyed even if the
    // other one was not.
    if (vm)
        vkDestroyShaderModule(P.device, vm, NULL);
    if (fm)
        vkDestroyShaderModule(P.device, fm, NULL);
    free(vs.owned);
    // fs starts zeroed, so without a fragment shader this frees NULL.
    free(fs.owned);
    return pipeline;
}

// --- a missing record --------------------------------------------------------------------------

// 1 + the highest binding the vertex shader's resources reach.
static uint32_t vertex_span(const GfxShader *vs)
{
    // Starts at 1 because binding 0 is not shifted, so a shader without resources yields an offset
    // of 0.
    uint32_t span = 1;
    for (int kind = GFX_RES_UNIFORM; kind <= GFX_RES_IMAGE; kind++) {
        const GfxShaderRes *res;
        int n = gfx_shader_resources(vs, kind, &res);
        for (int i = 0; i < n; i++) {
            // A resource at binding 3 with count 2 ends at 5. The span is then 5 and the offset 4,
            // which moves fragment binding 1 to 5, right behind the vertex shader's last one. A
            // count of 0 is taken as 1.
            uint32_t end = res[i].binding + (res[i].count ? res[i].count : 1u);
            if (end > span)
                span = end;
        }
    }
    return span;
}

// A binding decoration the layout must hold: the bindings from first to first + n.
typedef struct BindingCheck {
    const VkDescriptorSetLayoutBinding *b;
    uint32_t n;
    uint32_t offset; // added to non-zero bindings
    int missing;     // the first binding not found, or -1
} BindingCheck;

static void check_binding(uint32_t binding, void *ctx)
{
    BindingCheck *c = (BindingCheck *)ctx;
    // Keeps the first binding that was missing; later calls do nothing.
    if (c->missing >= 0)
        return;
    uint32_t want = binding ? binding + c->offset : 0;
    for (uint32_t i = 0; i < c->n; i++)
        if (c->b[i].binding == want)
            return;
    // Stores the number as the shader has it, before the offset, since that is what the log should
    // name.
    c->missing = (int)binding;
}

static int stage_binding_missing(const GfxShader *sh, const VkDescriptorSetLayoutBinding *b,
                                 uint32_t n, uint32_t offset)
{
    uint32_t words;
    const uint32_t *w = gfx_shader_spirv(sh, &words);
    BindingCheck c = {b, n, offset, -1};
    // A SPIR-V header takes five words, so anything shorter than six has no instructions to check
    // and reports nothing missing.
    if (w && words >= 6)
        spirv_bindings(w, words, check_binding, &c);
    return c.missing;
}

// Why the state cannot have a pipeline, or NULL; *lay and *fs_off for one that can.
static const char *plan_layout(const VkPipeState *s, Bindings *v, Layout **lay, uint32_t *fs_off,
                               char *reason, size_t cap)
{
    *lay = NULL;
    *fs_off = 0;
    if (gfx_shader_stage(s->vs) != GFX_STAGE_VS ||
        (s->fs && gfx_shader_stage(s->fs) != GFX_STAGE_FS))
        return "stage mismatch";
    GKey k;
    gkey_fill(s, &k);
    // Class 3 is the patch list.
    if (k.topo_class == 3)
        return "patches need tessellation stages, which are not translated";
    Bindings *f = v + 1;
    // With independent sets each stage fills its own list from binding 0. Otherwise both go into
    // one list, and the fragment bindings are shifted behind the vertex shader's.
    if (P.indep) {
        if (!add_stage(v, s->vs, 0) || (s->fs && !add_stage(f, s->fs, 0)))
            return "too many bindings";
        *lay = layout_pair(v, f);
    } else {
        *fs_off = vertex_span(s->vs) - 1;
        if (!add_stage(v, s->vs, 0) || (s->fs && !add_stage(v, s->fs, *fs_off)))
            return "too many bindings";
        *lay = layout_get(v);
    }
    if (!*lay)
        return "descriptor layout creation failed";
    // With two sets the first n0 bindings belong to set 0 and the rest to set 1. With n 7 and n0
    // 4, the vertex check sees entries 0 to 3 and the fragment check entries 4 to 6.
    uint32_t n0 = (*lay)->set1 ? (*lay)->n0 : (*lay)->n;
    int miss = stage_binding_missing(s->vs, (*lay)->b, n0, 0);
    const char *stage = "vertex";
    if (miss < 0 && s->fs) {
        stage = "fragment";
        miss = (*lay)->set1 ? stage_binding_missing(s->fs, (*lay)->b + n0, (*lay)->n - n0, 0)
                            : stage_binding_missing(s->fs, (*lay)->b, (*lay)->n, *fs_off);
    }
    if (miss < 0)
        return NULL;
    // Written into the caller's buffer because the text is returned and must outlive this
    // function.
    snprintf(reason, cap, "the %s shader uses binding %d, which its reflection and layout lack",
             stage, miss);
    *lay = NULL;
    return reason;
}

// A job for the workers, or null when there are none or no memory.
static Job *job_new(const VkPipeState *s, const GKey *k, Layout *lay, uint32_t fs_off, int mode)
{
    if (!workers_start_locked())
        return NULL;
    Job *j = (Job *)calloc(1, sizeof *j);
    if (!j)
        return NULL;
    // State and key are copied because the key lives on the stack of lookup, which may have
    // returned before a worker gets to the job.
    j->s = *s;
    j->k = *k;
    j->l = lay;
    j->fs_off = fs_off;
    j->low = j->prebuild = mode == PIPE_PREBUILD;
    j->worker = -1;
    return j;
}

// Turns a missing key into a record. The record is filed even when refused, with a null pipeline,
// so the key is not planned and logged again. Running out of memory for the lists or the record
// returns NULL and files nothing, so a later draw tries again.
Pipe *pipe_miss_locked(const VkPipeState *s, const GKey *k, uint64_t hash, int mode, int *queued)
{
    *queued = 0;
    Bindings *lists = (Bindings *)calloc(2, sizeof(Bindings));
    if (!lists)
        return NULL;
    Layout *lay;
    uint32_t fs_off;
    char why[160];
    const char *refused = plan_layout(s, lists, &lay, &fs_off, why, sizeof why);
    VkPipeline pipeline = VK_NULL_HANDLE;
    // When no job can be had, an asynchronous request falls through to creation on this thread.
    Job *job = !refused && mode != PIPE_SYNC ? job_new(s, k, lay, fs_off, mode) : NULL;
    if (!refused && !job) {
        pipeline = create_graphics(s, k, lay, fs_off);
        if (!pipeline)
            refused = "pipeline creation failed";
        else if (P.stats.graphics++, mode != PIPE_PREBUILD)
            keys_note(s);
    }
    if (refused) {
        P.stats.failures++;
        rt_log("vk_pipeline: graphics pipeline not built: %s", refused);
    }
    Pipe *p = pipe_add(k, sizeof *k, hash, pipeline, lay, lay ? lists[0].pb : NULL,
                       VK_PIPELINE_BIND_POINT_GRAPHICS, gfx_shader_inputs(s->vs, NULL));
    free(lists);
    if (!p) {
        if (pipeline)
            vkDestroyPipeline(P.device, pipeline, NULL);
        free(job);
        return NULL;
    }
    if (job) {
        // The record is marked and tied to its job before the job is queued. The job needs the
        // record's address, so filing comes first.
        p->building = 1;
        p->job = job;
        job->p = p;
        job_queue_locked(job);
        *queued = 1;
    }
    return p;
}

// Whether a draw that waits for its pipeline builds its libraries; logged on the first lookup.
static int draw_build(void)
{
    // -1 means not read yet. lookup calls this with P.lock held, so the first read cannot race.
    static int value = -1;
    if (value >= 0)
        return value;
    const char *set = cfg_get("ZYQ_GPL_DRAW_BUILD");
    // On unless the setting is exactly "0"; unset counts as on.
    value = !(set && !strcmp(set, "0"));
    rt_log("vk_pipeline: a draw that waits for its pipeline %s",
           !value             ? "leaves its libraries to its job"
           : async_lib_jobs() ? "has its libraries built in parallel on the workers, ahead of "
                                "other jobs"
                              : "builds its libraries itself (ZYQ_PIPE_WAIT=draw)");
    return value;
}

enum { SLOW_DRAW_LOGS = 16 };

// A waiting draw's time to get or build its libraries and link.
static void count_waiting_link(uint64_t t0, int lib_jobs)
{
    double ms = (double)(plat_now_ns() - t0) / 1e6;
    P.g.dlinks++;
    P.g.dlink_ms += ms;
    if (ms > P.g.dlink_max)
        P.g.dlink_max = ms;
    // The counter moves just for draws above 5 ms, so the first 16 slow ones are logged however
    // many quick ones come before.
    if (ms > 5.0 && P.g.slow++ < SLOW_DRAW_LOGS)
        rt_log("vk_pipeline: gpl: a waiting draw %s its libraries in %.1f ms",
               lib_jobs ? "got" : "built", ms);
}

// The fast-linked interim pipeline of a draw whose record is building. A waiting draw hands its
// shader libraries to the workers and waits for them until the deadline, or, without library
// jobs, builds them itself; a draw that does not wait links only what is there.
static void draw_fast_link(const VkPipeState *s, const GKey *k, Pipe *p, int waiting,
                           uint64_t deadline)
{
    int tried, lib_jobs = async_lib_jobs();
    uint64_t t0 = plat_now_ns();
    VkPipeline fast;
    if (waiting && lib_jobs) {
        if (p->job)
            job_lower(p->job);
        lib_wait(s, k, p->lay, deadline);
        fast = gpl_link(s, k, p->lay, 0, &tried);
    } else {
        // lookup tests this mark before coming here, so setting it early stops later lookups from
        // starting the same build.
        if (waiting)
            p->fast_tried = 1;
        fast = gpl_link(s, k, p->lay, waiting, &tried);
    }
    if (waiting)
        count_waiting_link(t0, lib_jobs);
    if (tried)
        p->fast_tried = 1;
    if (!fast)
        return;
    // The record already has a pipeline, which other draws may be using, so the new one is surplus
    // and is destroyed.
    if (p->info.pipeline) {
        vkDestroyPipeline(P.device, fast, NULL);
        return;
    }
    // Stored in both fields: info.pipeline serves draws now, and fast remembers the handle so
    // pipes_destroy can still find it if info.pipeline comes to hold another. building stays set.
    p->info.pipeline = p->fast = fast;
    if (p->job)
        job_lower(p->job);
    // wait_for_build ends on any pipeline, so waiting threads must be woken for the interim one
    // too.
    plat_cond_broadcast(&P.done_cv);
}

// Waits until the deadline for a building record to get a pipeline; 1 when its build ended.
static int wait_for_build(Pipe *p, uint64_t deadline)
{
    // Tested again after each wake, because the condition is shared by all records and a wake may
    // concern another one. The wait gives up P.lock while it sleeps.
    while (p->building && !p->info.pipeline) {
        uint64_t now = plat_now_ns();
        if (now >= deadline)
            break;
        // Rounds up so the wait is never zero: 2.5 ms left gives 3 ms. It may therefore run up to
        // a millisecond past the deadline.
        uint64_t ms = (deadline - now) / 1000000 + 1;
        plat_cond_wait_ns(&P.done_cv, &P.lock, ms * 1000000);
    }
    // True as well when the build ended without a pipeline; the caller then returns a null handle
    // without marking it pending.
    return !p->building || p->info.pipeline;
}

// The one path behind both public functions. A null result with *pending set means the pipeline is
// still building; with *pending clear it means a refusal, a failure or a missing vertex shader.
static VkPipeline lookup(const VkPipeState *s, VkPipeInfo **info, int *pending, uint32_t wait_ms,
                         int mode)
{
    if (info)
        *info = NULL;
    if (pending)
        *pending = 0;
    if (!s->vs || !ensure_init())
        return VK_NULL_HANDLE;
    uint64_t start = plat_now_ns();
    GKey k;
    gkey_fill(s, &k);
    uint64_t hash = pipe_key_hash(&k, sizeof k);
    plat_mutex_lock(&P.lock);
    Pipe *p = pipe_find_locked(&k, sizeof k, hash);
    int queued;
    // A record still building counts neither as a hit nor as a miss.
    if (p && !p->building)
        P.stats.hits++;
    else if (!p)
        p = pipe_miss_locked(s, &k, hash, mode, &queued);
    int waiting = wait_ms > 0 && draw_build();
    if (!p) {
        plat_mutex_unlock(&P.lock);
        return VK_NULL_HANDLE;
    }
    // Counted from before the lock was taken, so time spent waiting for P.lock uses up the draw's
    // allowance.
    uint64_t deadline = start + (uint64_t)wait_ms * 1000000;
    // Tried when the record has a layout to link against, has no pipeline and has not been through
    // this before.
    if (p->building && P.gpl && !p->info.pipeline && !p->fast_tried && p->lay)
        draw_fast_link(s, &k, p, waiting, deadline);
    // Checked again because the fast link may just have supplied a pipeline.
    if (p->building && !p->info.pipeline) {
        if (p->job)
            job_promote_locked(p->job);
        if (!(wait_ms > 0 && wait_for_build(p, deadline))) {
            P.stats.pending_skips++;
            plat_mutex_unlock(&P.lock);
            perf_count(PERF_CNT_PIPE_SKIP);
            if (pending)
                *pending = 1;
            return VK_NULL_HANDLE;
        }
        perf_count(PERF_CNT_PIPE_WAITED);
    }
    // Read while the lock is held, since the record's pipeline can change while it is building.
    VkPipeline pipeline = p->info.pipeline;
    plat_mutex_unlock(&P.lock);
    if (info)
        *info = &p->info;
    return pipeline;
}

VkPipeline vk_pipeline_graphics_async(const VkPipeState *s, VkPipeInfo **info, int *pending,
                                      uint32_t wait_ms)
{
    // With asynchronous building off, a missing pipeline is created during the call and wait_ms
    // matters just for records already building.
    return lookup(s, info, pending, wait_ms, vk_pipeline_async_on() ? PIPE_ASYNC : PIPE_SYNC);
}

VkPipeline vk_pipeline_graphics(const VkPipeState *s, VkPipeInfo **info)
{
    // Creates a missing pipeline during the call and does not wait for one that a job is building.
    return lookup(s, info, NULL, 0, PIPE_SYNC);
}
