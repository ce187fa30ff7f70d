// Graphics pipeline libraries: a pipeline fast-linked from four precompiled parts (vertex input,
// pre-rasterization shaders, fragment shader, fragment output), each cached in its own table
// under a key of what it depends on, so pipelines that differ in one part share the others.
// Linking needs the stage-independent descriptor sets. Everything here runs under the module
// lock; library creation and linking with build set release it around the driver call.
#include <stdlib.h>
#include <string.h>

#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/vk_pipeline_internal.h"

// Turns a draw's state into four byte keys, finds or builds the library behind each one, and links
// the four. One hash table holds the records of all kinds. gpl_link drives the path: keys_fill,
// lib_get for each part, then link_libraries. A record is filed as building before the lock is
// dropped, so a second thread waits for it instead of building it again. lib_wait queues the two
// shader libraries for workers but may take a job back and build it itself. Records are freed only
// by libs_destroy, so pointers to them survive a released lock.
static const VkGraphicsPipelineLibraryFlagsEXT LIB_FLAG[LIB_KINDS] = {
    VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT,
    VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT,
    VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT,
    VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT,
};

// LIB_BUCKETS must stay a power of two, because buckets are picked with hash & (LIB_BUCKETS - 1):
// hash 5123 & 1023 gives bucket 3.
enum { LIB_BUCKETS = 1024, SLOW_LOGS = 16, FAIL_LOGS = 8 };

// Links and waits on a drawing thread longer than this are noted.
static const double SLOW_MS = 5.0;

// Keys are hashed and compared as raw bytes, so padding is spelled out and zeroed. The leading
// kind keeps keys of different libraries apart in the shared table.
typedef struct ViKey {
    uint32_t kind, topo_class;
    uint32_t attr_fmt[32], attr_off[32];
    uint8_t attr_bind[32], rate[17], pad[3];
} ViKey;

// Shaders are compared by address, so two shader objects with identical code get separate
// libraries. An entry of fin counts only where missing has its bit set.
typedef struct PrKey {
    uint32_t kind, missing;
    const GfxShader *vs;
    uint8_t clamp, poly_mode, minus_w, pad;
    GfxShaderIo fin[32];
} PrKey;

// Holds nothing of the vertex side, so one fragment library serves different vertex shaders.
// samples and a2c appear in FoKey too, because fill_kind gives both libraries a multisample state.
typedef struct FsKey {
    uint32_t kind;
    uint8_t dsb, samples, a2c, pad;
    const GfxShader *fs;
} FsKey;

typedef struct FoKey {
    uint32_t kind;
    uint8_t n_color, samples, a2c, logic_op, blend_en, pad[3];
    uint32_t color[8], depth, stencil, wmask;
    uint8_t blend[8][6];
} FoKey;

// A record has three states: building with a job (queued, and any thread may take it), building
// without one (some thread is on it, so wait), and not building (finished, where a null pipe means
// failure).
typedef struct Lib {
    struct Lib *next;
    uint64_t hash;
    VkPipeline pipe; // null when it failed
    uint32_t size;
    uint8_t pre, used, building, pad;
    LibJob *job; // queued for the workers, or null
    // stage_code casts these bytes back to PrKey or FsKey, which hold pointers, hence the 8-byte
    // alignment.
    alignas(8) uint8_t key[];
} Lib;

static Lib *libs[LIB_BUCKETS];

// A shader library a waiting draw needs, queued for the workers.
typedef struct LibJob {
    struct LibJob *next;
    Lib *b;
    int kind;
    Layout *l;
    // State and key are copied because the thread that queued the job may time out and leave
    // before a worker starts. The layout is only pointed to and must outlive the job.
    VkPipeState s;
    GKey k;
} LibJob;

// The library job queue and what happened to its jobs.
static struct {
    LibJob *head, *tail;
    int idle;    // workers waiting for work
    int running; // workers building a library
    LibJobCounts c;
} U;

static double ms_since(uint64_t t0)
{
    return (double)(plat_now_ns() - t0) / 1e6;
}

static void fs_key_fill(const VkPipeState *s, const GKey *k, FsKey *fs)
{
    memset(fs, 0, sizeof *fs);
    fs->kind = LIB_FRAGMENT_SHADER;
    fs->dsb = k->dsb;
    fs->samples = k->samples;
    fs->a2c = k->a2c;
    fs->fs = s->fs;
}

static void keys_fill(const VkPipeState *s, const GKey *k, ViKey *vi, PrKey *pr, FsKey *fs,
                      FoKey *fo)
{
    // Clearing the whole struct also zeroes the pad bytes; leftover stack bytes there would make
    // equal states hash and compare as different.
    memset(vi, 0, sizeof *vi);
    memset(pr, 0, sizeof *pr);
    memset(fo, 0, sizeof *fo);
    vi->kind = LIB_VERTEX_INPUT;
    vi->topo_class = k->topo_class;
    memcpy(vi->attr_fmt, k->attr_fmt, sizeof vi->attr_fmt);
    memcpy(vi->attr_off, k->attr_off, sizeof vi->attr_off);
    memcpy(vi->attr_bind, k->attr_bind, sizeof vi->attr_bind);
    memcpy(vi->rate, k->rate, sizeof vi->rate);
    pr->kind = LIB_PRE_RASTER;
    pr->vs = s->vs;
    pr->clamp = k->clamp;
    pr->poly_mode = k->poly_mode;
    pr->minus_w = k->minus_w;
    GfxShaderIo io[32];
    pr->missing = vs_union_missing(s, io);
    // io is an uninitialised local, so only slots in the missing mask are copied and the others
    // keep their zeros. With missing 0x5, just slots 0 and 2 are taken.
    for (int m = 0; m < 32; m++)
        if (pr->missing & (1u << m))
            pr->fin[m] = io[m];
    fs_key_fill(s, k, fs);
    fo->kind = LIB_FRAGMENT_OUTPUT;
    fo->n_color = k->n_color;
    fo->samples = k->samples;
    fo->a2c = k->a2c;
    fo->logic_op = k->logic_op;
    fo->blend_en = k->blend_en;
    memcpy(fo->color, k->color, sizeof fo->color);
    fo->depth = k->depth;
    fo->stencil = k->stencil;
    fo->wmask = k->wmask;
    memcpy(fo->blend, k->blend, sizeof fo->blend);
}

// --- creating a library ------------------------------------------------------------------------

static void shader_stage(GraphicsInfo *g, VkShaderStageFlagBits stage, VkShaderModule m,
                         const PipeCode *c)
{
    pipe_stage_info(&g->stages[0], &g->sg[0], stage, m, c->w, c->n);
    g->ci.stageCount = 1;
    g->ci.pStages = g->stages;
}

// The code of a shader library's stage: the vertex stage with its missing outputs, or the
// fragment stage with dual-source output and its descriptors in set 1.
static void stage_code(int kind, const VkPipeState *s, const void *key, PipeCode *c)
{
    if (kind == LIB_PRE_RASTER) {
        const PrKey *pr = (const PrKey *)key;
        pipe_code_of(c, s->vs);
        static int logged;
        pipe_code_add_outputs(c, pr->missing, pr->fin, &logged);
        return;
    }
    pipe_code_of(c, s->fs);
    if (((const FsKey *)key)->dsb)
        pipe_code_dual_source(c);
    // Runs last so that the set change applies to the final code, dual-source edit included. The
    // word count is passed on unchanged.
    pipe_code_take(c, spirv_fragment_to_set1(c->w, c->n), c->n);
}

// Whatever a case here reads from the state must be covered by the key of that kind. Otherwise two
// states that differ only in that value would share one library.
static void fill_kind(GraphicsInfo *g, int kind, const VkPipeState *s, const GKey *k)
{
    VkGraphicsPipelineCreateInfo &ci = g->ci;
    switch (kind) {
    case LIB_VERTEX_INPUT:
        pipe_fill_vertex_input(g, s);
        pipe_fill_input_assembly(g, k);
        ci.pVertexInputState = &g->vi;
        ci.pInputAssemblyState = &g->ia;
        break;
    case LIB_PRE_RASTER:
        pipe_fill_raster(g, k);
        ci.pViewportState = &g->vp;
        ci.pRasterizationState = &g->rs;
        break;
    case LIB_FRAGMENT_SHADER:
        pipe_fill_samples(g, k);
        ci.pDepthStencilState = &g->ds;
        ci.pMultisampleState = &g->ms;
        break;
    default:
        pipe_fill_samples(g, k);
        pipe_fill_blending(g, k);
        ci.pColorBlendState = &g->cb;
        ci.pMultisampleState = &g->ms;
        break;
    }
}

// Touches neither the table nor the counters, so it can run without the module lock. The caller
// owns the returned pipeline. For the shader kinds, key must be the matching key struct; the other
// two kinds do not read it.
VkPipeline lib_create(int kind, const VkPipeState *s, const GKey *k, VkPipelineLayout half,
                      const void *key)
{
    GraphicsInfo *g = (GraphicsInfo *)calloc(1, sizeof *g);
    if (!g)
        return VK_NULL_HANDLE;
    VkGraphicsPipelineLibraryCreateInfoEXT lib = {};
    lib.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT;
    lib.flags = LIB_FLAG[kind];
    pipe_fill_rendering(g, k, kind == LIB_FRAGMENT_OUTPUT);
    g->rendering.pNext = &lib;
    g->ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    g->ci.pNext = &g->rendering;
    g->ci.flags = VK_PIPELINE_CREATE_LIBRARY_BIT_KHR;
    g->ci.pDynamicState = &g->dyn;
    g->ci.layout = half;
    fill_kind(g, kind, s, k);
    PipeCode code = {};
    VkShaderModule m = VK_NULL_HANDLE;
    // A state without a fragment shader still gets a fragment library, just with no stage in it.
    int shader = kind == LIB_PRE_RASTER || (kind == LIB_FRAGMENT_SHADER && s->fs);
    if (shader) {
        stage_code(kind, s, key, &code);
        m = make_module(code.w, code.n);
        if (m)
            shader_stage(g,
                         kind == LIB_PRE_RASTER ? VK_SHADER_STAGE_VERTEX_BIT
                                                : VK_SHADER_STAGE_FRAGMENT_BIT,
                         m, &code);
    }
    VkPipeline pipe = VK_NULL_HANDLE;
    // A shader library whose module could not be made is not attempted and comes back null.
    if (!shader || m)
        pipe_create_in_cache(&g->ci, NULL, &pipe);
    // Vulkan needs the module only during pipeline creation, so it can go whether or not that
    // succeeded.
    if (m)
        vkDestroyShaderModule(P.device, m, NULL);
    free(code.owned);
    free(g);
    return pipe;
}

// --- the library table -------------------------------------------------------------------------

static Lib *lib_find_locked(const void *key, uint32_t n, uint64_t hash)
{
    for (Lib *b = libs[hash & (LIB_BUCKETS - 1)]; b; b = b->next)
        if (b->hash == hash && b->size == n && !memcmp(b->key, key, n))
            return b;
    return NULL;
}

// Does not look for an equal key, so callers search first. The new record starts with a null pipe
// and building 0, which reads as failed until the caller sets one of them.
static Lib *lib_file(const void *key, uint32_t n, uint64_t hash)
{
    Lib *b = (Lib *)calloc(1, sizeof *b + n);
    if (!b)
        return NULL;
    b->hash = hash;
    b->size = n;
    memcpy(b->key, key, n);
    Lib **head = &libs[hash & (LIB_BUCKETS - 1)];
    b->next = *head;
    *head = b;
    return b;
}

// Index 0 is the pre-rasterization half and index 1 the fragment half. A half is made once and
// kept in the layout; a null result is not remembered, so the next call tries again.
static VkPipelineLayout half_layout(Layout *lay, int kind)
{
    if (kind != LIB_PRE_RASTER && kind != LIB_FRAGMENT_SHADER)
        return VK_NULL_HANDLE;
    int half = kind == LIB_FRAGMENT_SHADER;
    if (!lay->half[half])
        lay->half[half] = layout_half(lay, half);
    return lay->half[half];
}

static void count_library(int kind, VkPipeline pipe, uint64_t t0)
{
    // The clock started before the lock was released, so the time includes waiting to get it back.
    // Failed builds count in the totals too.
    double ms = ms_since(t0);
    P.g.lib_n[kind]++;
    P.g.lib_ms[kind] += ms;
    if (ms > P.g.lib_max[kind])
        P.g.lib_max[kind] = ms;
    if (pipe)
        return;
    if (P.g.lib_fail++ < FAIL_LOGS)
        rt_log("vk_pipeline: gpl: stage library %d not built", kind);
}

// Creates the library with the lock released.
static VkPipeline create_unlocked(int kind, const VkPipeState *s, const GKey *k,
                                  VkPipelineLayout half, const void *key)
{
    uint64_t t0 = plat_now_ns();
    plat_mutex_unlock(&P.lock);
    VkPipeline pipe = lib_create(kind, s, k, half, key);
    plat_mutex_lock(&P.lock);
    count_library(kind, pipe, t0);
    return pipe;
}

// The record must already be marked building and have no queued job, since the lock is dropped
// during the build. A missing half layout is counted and filed as a failure, so waiters are still
// released.
VkPipeline lib_build(Lib *b, int kind, const VkPipeState *s, const GKey *k, Layout *lay)
{
    VkPipelineLayout half = half_layout(lay, kind);
    int needs_half = kind == LIB_PRE_RASTER || kind == LIB_FRAGMENT_SHADER;
    VkPipeline pipe = VK_NULL_HANDLE;
    if (!needs_half || half)
        pipe = create_unlocked(kind, s, k, half, b->key);
    else
        count_library(kind, VK_NULL_HANDLE, plat_now_ns());
    // The result is stored before building is cleared, and both happen under the lock, so a woken
    // waiter sees the final pipe.
    b->pipe = pipe;
    b->building = 0;
    plat_cond_broadcast(&P.done_cv);
    return pipe;
}

// Takes ownership of pipe. If the key is already filed, the given pipeline is destroyed and the
// filed one returned, or null while that one is still being built.
VkPipeline lib_put(uint64_t hash, const void *key, uint32_t n, VkPipeline pipe)
{
    Lib *b = lib_find_locked(key, n, hash);
    if (b) {
        if (pipe)
            vkDestroyPipeline(P.device, pipe, NULL);
        return b->building ? VK_NULL_HANDLE : b->pipe;
    }
    // Out of memory the library serves uncached.
    b = lib_file(key, n, hash);
    if (b)
        b->pipe = pipe;
    return pipe;
}

// --- library jobs ------------------------------------------------------------------------------

// Takes a queued job off the queue and its record.
static void lib_job_unlink(LibJob *j)
{
    LibJob *before = NULL;
    for (LibJob *at = U.head; at; before = at, at = at->next) {
        if (at != j)
            continue;
        if (before)
            before->next = j->next;
        else
            U.head = j->next;
        // Removing the last job moves the tail back to its predecessor, or to null when the queue
        // becomes empty, which lib_job_append relies on.
        if (U.tail == j)
            U.tail = before;
        break;
    }
    j->next = NULL;
    j->b->job = NULL;
}

// Builds an unlinked job's library on this thread and frees the job.
static void lib_job_build(LibJob *j)
{
    lib_build(j->b, j->kind, &j->s, &j->k, j->l);
    free(j);
}

// A thread that needs a queued library builds it itself.
static void lib_job_steal(LibJob *j)
{
    U.c.stolen++;
    // Unlinking comes first because the build drops the lock. With the record's job cleared, other
    // threads wait for the result instead of taking the same job.
    lib_job_unlink(j);
    lib_job_build(j);
}

static void lib_job_append(LibJob *j)
{
    j->next = NULL;
    if (U.tail)
        U.tail->next = j;
    else
        U.head = j;
    U.tail = j;
    U.c.queued++;
}

int lib_job_waiting_locked(void)
{
    return U.head != NULL;
}

// The queue must not be empty: check lib_job_waiting_locked under the same hold of the lock.
void lib_job_run_locked(void)
{
    LibJob *j = U.head;
    lib_job_unlink(j);
    U.c.by_worker++;
    U.running++;
    lib_job_build(j);
    U.running--;
    // lib_build already signalled, but running was still raised then. lib_jobs_drop_locked waits
    // for it to reach zero and needs this second wake-up.
    plat_cond_broadcast(&P.done_cv);
}

void lib_idle_locked(int delta)
{
    U.idle += delta;
}

LibJobCounts lib_job_counts_locked(void)
{
    return U.c;
}

// Empties the queue, then waits until no worker is inside a build. The wait releases the lock, so
// workers can finish.
void lib_jobs_drop_locked(void)
{
    while (U.head) {
        LibJob *j = U.head;
        Lib *b = j->b;
        lib_job_unlink(j);
        // The pipe is still null, so a dropped library reads as failed and threads waiting for it
        // stop.
        b->building = 0;
        free(j);
    }
    plat_cond_broadcast(&P.done_cv);
    while (U.running)
        plat_cond_wait(&P.done_cv, &P.lock);
}

// Waits on done_cv until the time, in whole milliseconds plus one.
static void wait_until(uint64_t until, uint64_t now)
{
    // until must be later than now, as the subtraction is unsigned. The extra millisecond keeps
    // the wait from being zero: 0.4 ms left waits 1 ms, 2.3 ms left waits 3 ms.
    uint64_t ms = (until - now) / 1000000 + 1;
    plat_cond_wait_ns(&P.done_cv, &P.lock, ms * 1000000);
}

// The record of a shader library, filed as building with a job for the workers when it has
// none; null when that cannot be done. *queued is set when a job was queued.
static Lib *lib_queue(int kind, const VkPipeState *s, const GKey *k, Layout *lay, const void *key,
                      uint32_t n, int *queued)
{
    uint64_t hash = pipe_key_hash(key, n);
    Lib *b = lib_find_locked(key, n, hash);
    if (b)
        return b;
    // Checked before anything is filed, so a layout without this half leaves no record stuck in
    // the building state.
    if (!half_layout(lay, kind))
        return NULL;
    LibJob *j = (LibJob *)calloc(1, sizeof *j);
    if (!j)
        return NULL;
    b = lib_file(key, n, hash);
    if (!b) {
        free(j);
        return NULL;
    }
    b->building = 1;
    b->job = j;
    j->b = b;
    j->kind = kind;
    j->l = lay;
    j->s = *s;
    j->k = *k;
    lib_job_append(j);
    *queued = 1;
    return b;
}

// How long a waiting draw leaves a queued job to an idle worker before building it itself.
enum { STEAL_AFTER_NS = 1000000 };

// Returns nothing: the caller has to look the libraries up again, since the wait also ends on a
// failed build, on the deadline, or when a job cannot be queued.
void lib_wait(const VkPipeState *s, const GKey *k, Layout *lay, uint64_t deadline)
{
    ViKey vi;
    PrKey pr;
    FsKey fs;
    FoKey fo;
    keys_fill(s, k, &vi, &pr, &fs, &fo);
    U.c.waits++;
    int queued = 0;
    Lib *pre = lib_queue(LIB_PRE_RASTER, s, k, lay, &pr, sizeof pr, &queued);
    Lib *frag = pre ? lib_queue(LIB_FRAGMENT_SHADER, s, k, lay, &fs, sizeof fs, &queued) : NULL;
    if (queued)
        workers_wake_locked();
    if (!frag)
        return;
    uint64_t steal_at = plat_now_ns() + STEAL_AFTER_NS;
    while (pre->building || frag->building) {
        uint64_t now = plat_now_ns();
        if (now >= deadline) {
            U.c.timeouts++;
            return;
        }
        // Each pass looks at the jobs afresh, because a worker may have taken one during the wait.
        // With no job left, both builds are finished or on other threads and only waiting helps.
        // With no idle worker, the job is taken at once. The deadline is checked between steps, so
        // a build begun here can run past it.
        LibJob *j = pre->job ? pre->job : frag->job;
        if (!j)
            wait_until(deadline, now);
        else if (now < steal_at && U.idle > 0)
            wait_until(steal_at < deadline ? steal_at : deadline, now);
        else
            lib_job_steal(j);
    }
}

VkPipeline lib_get(int kind, const VkPipeState *s, const GKey *k, Layout *lay, const void *key,
                   uint32_t n, int build, int *missing)
{
    uint64_t hash = pipe_key_hash(key, n);
    Lib *b = lib_find_locked(key, n, hash);
    if (b) {
        // Rechecked after each wait because done_cv is shared by all libraries and a wake-up may
        // be for another one.
        while (b->building) {
            if (!build) {
                *missing = 1;
                return VK_NULL_HANDLE;
            }
            if (b->job)
                lib_job_steal(b->job);
            else
                plat_cond_wait(&P.done_cv, &P.lock);
        }
        // Counts a prebuilt library once, at its first use, however many draws share it.
        if (b->pre && !b->used) {
            b->used = 1;
            P.g.pre_used[kind]++;
        }
        return b->pipe;
    }
    int needs_half = kind == LIB_PRE_RASTER || kind == LIB_FRAGMENT_SHADER;
    // *missing means the library is not there yet or cannot be started. A library that was tried
    // and failed returns null without setting it.
    if (!build || (needs_half && !half_layout(lay, kind))) {
        *missing = 1;
        return VK_NULL_HANDLE;
    }
    b = lib_file(key, n, hash);
    // No record could be filed, so nothing marks this build as under way. lib_put looks again
    // afterwards, as another thread may have filed the same key while the lock was free.
    if (!b)
        return lib_put(hash, key, n, create_unlocked(kind, s, k, half_layout(lay, kind), key));
    // Must be set before lib_build drops the lock, or another thread would take the empty record
    // for a failed library.
    b->building = 1;
    return lib_build(b, kind, s, k, lay);
}

// Writes the same bytes that draws look up, so a library filed ahead of time is found by them. The
// fragment case reads only s->fs and works without a vertex shader; any other kind yields the
// pre-rasterization key.
uint32_t lib_shader_key(int kind, const VkPipeState *s, const GKey *k, uint8_t *key)
{
    if (kind == LIB_FRAGMENT_SHADER) {
        FsKey fs;
        fs_key_fill(s, k, &fs);
        memcpy(key, &fs, sizeof fs);
        return sizeof fs;
    }
    ViKey vi;
    PrKey pr;
    FsKey fs;
    FoKey fo;
    keys_fill(s, k, &vi, &pr, &fs, &fo);
    memcpy(key, &pr, sizeof pr);
    return sizeof pr;
}

// Also true for a record that failed or is still being built, so such keys are not tried again.
int lib_known_locked(const void *key, uint32_t n)
{
    return lib_find_locked(key, n, pipe_key_hash(key, n)) != NULL;
}

VkPipelineLayout lib_half_layout(Layout *lay, int kind)
{
    return half_layout(lay, kind);
}

// Returns 0 when the key was already filed, in which case lib_put has disposed of the given
// pipeline.
int lib_put_prebuilt(const void *key, uint32_t n, VkPipeline pipe)
{
    uint64_t hash = pipe_key_hash(key, n);
    int existed = lib_find_locked(key, n, hash) != NULL;
    // Comparing handles is not enough: a null pipe against a record that failed earlier gives null
    // on both sides, so existed decides.
    if (lib_put(hash, key, n, pipe) != pipe || existed)
        return 0;
    Lib *b = lib_find_locked(key, n, hash);
    if (b && pipe)
        b->pre = 1;
    return 1;
}

// Expects the job queue as lib_jobs_drop_locked leaves it. Clearing U merely forgets jobs, and a
// build still running would write to a freed record.
void libs_destroy(void)
{
    for (Lib *&head : libs)
        while (head) {
            Lib *b = head;
            head = b->next;
            if (b->pipe)
                vkDestroyPipeline(P.device, b->pipe, NULL);
            free(b);
        }
    memset(&U, 0, sizeof U);
}

// --- fast links --------------------------------------------------------------------------------

static VkPipeline link_libraries(const VkPipeline parts[LIB_KINDS], const Layout *lay, int build)
{
    VkPipelineLibraryCreateInfoKHR link = {};
    link.sType = VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR;
    link.libraryCount = LIB_KINDS;
    link.pLibraries = parts;
    VkGraphicsPipelineCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    ci.pNext = &link;
    ci.layout = lay->layout;
    VkPipeline pipe = VK_NULL_HANDLE;
    // Only a builder gives up the lock for the driver call; a draw holds it through the link. The
    // parts stay valid meanwhile because their records keep them.
    if (build)
        plat_mutex_unlock(&P.lock);
    if (vkCreateGraphicsPipelines(P.device, VK_NULL_HANDLE, 1, &ci, NULL, &pipe) != VK_SUCCESS)
        pipe = VK_NULL_HANDLE;
    if (build)
        plat_mutex_lock(&P.lock);
    return pipe;
}

static void count_link(VkPipeline pipe, uint64_t t0)
{
    double ms = ms_since(t0);
    P.g.link_ms += ms;
    if (ms > P.g.link_max)
        P.g.link_max = ms;
    if (pipe) {
        P.g.links++;
        return;
    }
    if (P.g.link_fail++ == 0)
        rt_log("vk_pipeline: gpl: fast link failed; such draws wait or skip as without GPL");
}

static void note_slow_draw_link(uint64_t t0)
{
    double ms = ms_since(t0);
    if (ms <= SLOW_MS)
        return;
    if (P.g.slow++ < SLOW_LOGS)
        rt_log("vk_pipeline: gpl: fast link on the drawing thread took %.1f ms", ms);
}

// Null with *tried at 1 means the state cannot be linked or something failed; *tried at 0 means a
// shader library is not ready and the link was put off. Without build, shader libraries are only
// looked up, never built.
VkPipeline gpl_link(const VkPipeState *s, const GKey *k, Layout *lay, int build, int *tried)
{
    *tried = 1;
    // The fragment library has its descriptors moved to set 1, so the layout must provide that
    // set.
    if (!lay->set1 || k->fbl)
        return VK_NULL_HANDLE;
    uint64_t t0 = plat_now_ns();
    ViKey vi;
    PrKey pr;
    FsKey fs;
    FoKey fo;
    keys_fill(s, k, &vi, &pr, &fs, &fo);
    VkPipeline parts[LIB_KINDS] = {};
    int missing = 0;
    parts[LIB_PRE_RASTER] = lib_get(LIB_PRE_RASTER, s, k, lay, &pr, sizeof pr, build, &missing);
    parts[LIB_FRAGMENT_SHADER] =
        lib_get(LIB_FRAGMENT_SHADER, s, k, lay, &fs, sizeof fs, build, &missing);
    if (missing && !build) {
        *tried = 0;
        P.g.defer++;
        return VK_NULL_HANDLE;
    }
    if (!parts[LIB_PRE_RASTER] || !parts[LIB_FRAGMENT_SHADER])
        return VK_NULL_HANDLE;
    // These two parts contain no shader code, so even a drawing thread builds them on the spot,
    // with build passed as 1. That can release the lock.
    parts[LIB_VERTEX_INPUT] = lib_get(LIB_VERTEX_INPUT, s, k, lay, &vi, sizeof vi, 1, &missing);
    parts[LIB_FRAGMENT_OUTPUT] =
        lib_get(LIB_FRAGMENT_OUTPUT, s, k, lay, &fo, sizeof fo, 1, &missing);
    uint64_t link_t0 = plat_now_ns();
    VkPipeline pipe = parts[LIB_VERTEX_INPUT] && parts[LIB_FRAGMENT_OUTPUT]
                          ? link_libraries(parts, lay, build)
                          : VK_NULL_HANDLE;
    // A missing vertex input or fragment output part also lands here as a failed link. link_t0
    // times the link alone, while the slow-draw note uses t0 and so includes fetching the parts.
    count_link(pipe, link_t0);
    if (!build)
        note_slow_draw_link(t0);
    return pipe;
}
