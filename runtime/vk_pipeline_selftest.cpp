// The pipeline self-test: pipelines of real translated shaders from the shader census a build
// of the translator leaves on disk, each built twice (the second lookup must return the cached
// pipeline), one pipeline's dynamic state recorded, the pipeline files saved, and not one
// message from the validation layer meanwhile. It prints its summary and verdict on standard
// output.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/gfx.h"
#include "runtime/gfx_census.h"
#include "runtime/nvn_obj.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"
#include "runtime/vk_pipeline_internal.h"
#include "runtime/vk_rec.h"

enum {
    CENSUS_MAX = 20000,
    ROOT_CAP = 2048,
    KEY_LEN = 64,
    C1_MAX = 8192,
    PAIRS_TESTED = 64,
    COMPUTE_TESTED = 16,
    VERTEX_ATTRS = 16,
    ATTR_BYTES = 16,
};

// NVN formats of the test's targets and attributes.
enum {
    NVN_RGBA8 = 37,
    NVN_RGBA8UI = 39,
    NVN_RGBA8I = 40,
    NVN_RGBA32F = 46,
    NVN_RGBA32UI = 47,
    NVN_RGBA32I = 48,
    NVN_DEPTH32F_STENCIL8 = 54,
};

static const char PREFIX[] = "vk_pipeline selftest: ";

// One census job; the pointers point into the census text, which stays loaded for the run.
typedef struct CensusEntry {
    const char *key; // 64 characters, also the name of its code file
    const char *c1;  // hexadecimal text of constant buffer 1
    const char *src; // the job's "source" text
    size_t c1_len;   // bytes of constant buffer 1
    size_t src_len;
    int stage; // GFX_STAGE_
    uint32_t local[3];
} CensusEntry;

typedef struct Tally {
    int pairs_built, pairs_tested, outputs_added;
    int compute_built, compute_tested;
    int untranslated;
    int recorded;
    int inconsistent;
} Tally;

static int fail_early(const char *why)
{
    printf("%sFAILED: %s\n", PREFIX, why);
    return 1;
}

// --- the census --------------------------------------------------------------------------------

// Each job is the text from its "job" mark to the next "origin" mark.
static void census_parse(const char *text, std::vector<CensusEntry> *out)
{
    static const char job_mark[] = "\"job\": {", end_mark[] = "\"origin\": ";
    for (const char *job = strstr(text, job_mark); job && out->size() < CENSUS_MAX;
         job = strstr(job + 8, job_mark)) {
        const char *end = strstr(job, end_mark);
        if (!end)
            break;
        CensusEntry e = {};
        size_t key_len = 0, stage_len = 0;
        const char *stage = gfx_census_field(job, end, "stage", &stage_len);
        e.key = gfx_census_field(job, end, "key", &key_len);
        e.c1 = gfx_census_field(job, end, "c1", &e.c1_len);
        e.src = gfx_census_field(job, end, "source", &e.src_len);
        if (!e.key || !stage || !e.c1 || !e.src || key_len != KEY_LEN)
            continue;
        e.c1_len /= 2;
        e.stage = gfx_census_stage(stage, stage_len);
        gfx_census_local(job, end, e.local);
        out->push_back(e);
    }
}

static int stage_rank(int stage)
{
    return stage == GFX_STAGE_VS ? 0 : stage == GFX_STAGE_FS ? 1 : 2;
}

// By source bytes over the shorter length; equal sources by stage (vertex, fragment, compute),
// otherwise the shorter source first.
static int census_cmp(const CensusEntry &a, const CensusEntry &b)
{
    int c = memcmp(a.src, b.src, std::min(a.src_len, b.src_len));
    if (c)
        return c;
    if (a.src_len == b.src_len)
        return stage_rank(a.stage) - stage_rank(b.stage);
    return a.src_len < b.src_len ? -1 : 1;
}

static int same_src(const CensusEntry &a, const CensusEntry &b)
{
    return a.src_len == b.src_len && !memcmp(a.src, b.src, a.src_len);
}

typedef struct Pair {
    size_t vs, fs;
} Pair;

// Over groups of equal source: every compute entry, and each fragment entry paired with the
// group's vertex entries in turn.
static void census_pairs(const std::vector<CensusEntry> &e, std::vector<Pair> *pairs,
                         std::vector<size_t> *compute)
{
    for (size_t g = 0; g < e.size();) {
        size_t end = g + 1;
        while (end < e.size() && same_src(e[g], e[end]))
            end++;
        size_t first_vs = 0, n_vs = 0, n_fs = 0;
        for (size_t i = g; i < end; i++)
            if (e[i].stage == GFX_STAGE_VS && !n_vs++)
                first_vs = i;
        for (size_t i = g; i < end; i++) {
            if (e[i].stage == GFX_STAGE_CS)
                compute->push_back(i);
            else if (e[i].stage == GFX_STAGE_FS && n_vs)
                pairs->push_back({first_vs + n_fs++ % n_vs, i});
        }
        g = end;
    }
}

// --- translating an entry ----------------------------------------------------------------------

// The shader of one census entry through the shader manager; NULL when its constants or code
// are unusable or it does not translate.
static GfxShader *census_shader(const char *root, const CensusEntry *e)
{
    uint8_t c1[C1_MAX];
    if (e->c1_len > C1_MAX || !gfx_census_c1(e->c1, e->c1_len, c1))
        return NULL;
    char path[ROOT_CAP + 128];
    snprintf(path, sizeof path, "%s/build/v301/shaders/code/%.64s.code", root, e->key);
    size_t size = 0;
    uint8_t *file = (uint8_t *)plat_file_read(path, &size);
    if (!file)
        return NULL;
    GfxShader *sh = gfx_census_shader(e->stage, file, size, c1, e->c1_len, e->local);
    free(file);
    return sh;
}

// --- the tests ---------------------------------------------------------------------------------

static uint64_t put(uint64_t word, int shift, int width, uint64_t value)
{
    uint64_t mask = ((1ull << width) - 1) << shift;
    return (word & ~mask) | (value << shift & mask);
}

// A draw of the pair into RGBA8 targets of the fragment shader's output types with depth, alpha
// blending into target 0, back faces culled, and one 16-byte attribute per vertex input.
static void selftest_state(const GfxShader *vs, const GfxShader *fs, VkPipeState *s)
{
    vk_pipe_state_defaults(s);
    s->vs = vs;
    s->fs = fs;
    GfxShaderIo io[32] = {};
    uint32_t outs = gfx_shader_outputs(fs, io);
    for (int i = 0; i < 8; i++)
        if (outs >> i & 1)
            s->color_fmt[i] = io[i].type == GFX_TYPE_UINT   ? NVN_RGBA8UI
                              : io[i].type == GFX_TYPE_SINT ? NVN_RGBA8I
                                                            : NVN_RGBA8;
    s->depth_fmt = NVN_DEPTH32F_STENCIL8;
    s->ds = put(s->ds, DS_DT, 1, 1);
    s->color = (color_st)put(put(put(s->color, COLOR_BLEND_EN, 8, 1), COLOR_LOGIC_OP, 4, 3),
                             COLOR_ALPHA_FUNC, 4, 8);
    blend_st b = put(s->blend[0], BLEND_SRC_RGB, 7, 5);
    b = put(b, BLEND_DST_RGB, 7, 6);
    b = put(b, BLEND_SRC_A, 7, 2);
    b = put(b, BLEND_DST_A, 7, 1);
    b = put(b, BLEND_EQ_RGB, 3, 1);
    s->blend[0] = put(b, BLEND_EQ_A, 3, 1);
    s->poly = (poly_st)put(put(put(s->poly, POLY_CULL, 2, VK_CULL_MODE_BACK_BIT), POLY_FRONT, 1, 1),
                           POLY_MODE, 2, 2);
    memset(io, 0, sizeof io);
    uint32_t ins = gfx_shader_inputs(vs, io), offset = 0;
    for (int i = 0; i < VERTEX_ATTRS; i++) {
        if (!(ins >> i & 1))
            continue;
        uint32_t fmt = io[i].type == GFX_TYPE_UINT   ? NVN_RGBA32UI
                       : io[i].type == GFX_TYPE_SINT ? NVN_RGBA32I
                                                     : NVN_RGBA32F;
        s->vattr[i] = fmt << VA_FMT | offset << VA_OFFSET;
        offset += ATTR_BYTES;
    }
    s->vstream[0].stride = offset ? offset : (uint32_t)ATTR_BYTES;
}

// Binds the pipeline and records the state's dynamic state into a fresh command buffer; 1 when
// the recording ended well.
static int selftest_record(VkPipeline pipeline, const VkPipeState *s)
{
    VkCtx *c = vk_ctx();
    VkCommandPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pi.queueFamilyIndex = c->gfx_family;
    VkCommandPool pool;
    if (vkCreateCommandPool(c->device, &pi, NULL, &pool) != VK_SUCCESS)
        return 0;
    VkCommandBufferAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb;
    int ok = 0;
    if (vkAllocateCommandBuffers(c->device, &ai, &cb) == VK_SUCCESS) {
        VkCommandBufferBeginInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        if (vkBeginCommandBuffer(cb, &bi) == VK_SUCCESS) {
            rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            vk_pipeline_set_dynamic(cb, s);
            ok = vkEndCommandBuffer(cb) == VK_SUCCESS;
        }
    }
    vkDestroyCommandPool(c->device, pool, NULL);
    return ok;
}

// 1 when a fragment input has no vertex output to feed it.
static int needs_outputs(const GfxShader *vs, const GfxShader *fs)
{
    return (gfx_shader_inputs(fs, NULL) & ~gfx_shader_outputs(vs, NULL)) != 0;
}

static void test_pair(const char *root, const CensusEntry *vs_e, const CensusEntry *fs_e, Tally *t)
{
    GfxShader *vs = census_shader(root, vs_e), *fs = census_shader(root, fs_e);
    if (!vs || !fs) {
        t->untranslated++;
        return;
    }
    t->outputs_added += needs_outputs(vs, fs);
    VkPipeState s;
    selftest_state(vs, fs, &s);
    VkPipeInfo *info = NULL, *again = NULL;
    VkPipeline p = vk_pipeline_graphics(&s, &info);
    if (!p)
        return;
    t->pairs_built++;
    if (vk_pipeline_graphics(&s, &again) != p || again != info)
        t->inconsistent++;
    if (!t->recorded)
        t->recorded = selftest_record(p, &s);
}

static void test_compute(const char *root, const CensusEntry *e, Tally *t)
{
    GfxShader *cs = census_shader(root, e);
    if (!cs) {
        t->untranslated++;
        return;
    }
    VkPipeInfo *info = NULL, *again = NULL;
    VkPipeline p = vk_pipeline_compute(cs, &info);
    if (!p)
        return;
    t->compute_built++;
    if (vk_pipeline_compute(cs, &again) != p || again != info)
        t->inconsistent++;
}

static int run_tests(const char *root, const std::vector<CensusEntry> &e)
{
    std::vector<Pair> pairs;
    std::vector<size_t> compute;
    census_pairs(e, &pairs, &compute);
    long errors = vk_validation_errors_total();
    VkPipeStats before;
    vk_pipeline_stats(&before);
    Tally t = {};
    size_t n = pairs.size(), m = std::min(n, (size_t)PAIRS_TESTED);
    for (size_t l = 0; l < m; l++, t.pairs_tested++) {
        const Pair &pr = pairs[l * n / m];
        test_pair(root, &e[pr.vs], &e[pr.fs], &t);
    }
    n = compute.size(), m = std::min(n, (size_t)COMPUTE_TESTED);
    for (size_t l = 0; l < m; l++, t.compute_tested++)
        test_compute(root, &e[compute[l * n / m]], &t);
    vk_pipeline_save();
    VkPipeStats after;
    vk_pipeline_stats(&after);
    long grown = vk_validation_errors_total() - errors;
    printf("%sgraphics %d/%d census pairs (%d needed vertex outputs added), compute %d/%d, %d "
           "shaders failed to translate; layouts %llu (%llu push); cache hits %llu; dynamic "
           "state recorded %d; validation errors %ld\n",
           PREFIX, t.pairs_built, t.pairs_tested, t.outputs_added, t.compute_built,
           t.compute_tested, t.untranslated, (unsigned long long)(after.layouts - before.layouts),
           (unsigned long long)(after.push_layouts - before.push_layouts),
           (unsigned long long)(after.hits - before.hits), t.recorded, grown);
    int failed = !t.recorded || t.inconsistent || !t.compute_built || !t.pairs_built || grown;
    printf("%s%s\n", PREFIX, failed ? "FAILED" : "passed");
    return failed;
}

int vk_pipeline_selftest(void)
{
    if (!vk_init() || !ensure_init())
        return fail_early("no Vulkan device");
    char root[ROOT_CAP];
    if (!gfx_census_root(root, ROOT_CAP, ROOT_CAP))
        return fail_early("build/v301/shaders/jobs.json not found");
    std::string path = std::string(root) + "/" + GFX_CENSUS;
    size_t size = 0;
    char *text = (char *)plat_file_read(path.c_str(), &size);
    std::vector<CensusEntry> entries;
    if (text)
        census_parse(text, &entries);
    if (entries.empty()) {
        free(text);
        return fail_early("no census entries");
    }
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const CensusEntry &a, const CensusEntry &b) { return census_cmp(a, b) < 0; });
    int failed = run_tests(root, entries);
    free(text);
    return failed;
}
