// The boot prewarm: before the game runs, every pipeline state that "pipeline-keys.bin" recorded
// in earlier runs is built again. The shader manager first translates all their shaders in one
// batch; then the pipelines become low-priority prebuild jobs, which "pipe prewarm" threads
// (and any idle "pipe worker") build while the calling thread waits and reports progress.
// Afterwards the stage-library prebuild starts in the background.
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/vk_pipeline_internal.h"

// Rebuilds recorded pipelines in a fixed order: gather the distinct shader ids, translate them,
// merge the vertex output unions, file the jobs, drain them, then release the records. Shader ids
// are 32-byte strings kept sorted beside an array of handles in the same order, so later steps
// find a record's shaders by binary search. P.lock guards the job queue and the counters in K, and
// builders let go of it while a pipeline compiles. The records are borrowed from K.file for the
// whole run, so they must not be dropped before the last step.
enum { ID = 32, PREWARM_THREADS_MAX = 64, PROGRESS_NS = 2000000000ull };

static double now_ms(void)
{
    return (double)plat_now_ns() / 1e6;
}

static int id_cmp(const void *a, const void *b)
{
    return memcmp(a, b, ID);
}

// A set value of 0 or more wins; otherwise it is half the CPUs, at most 16. The result is at least
// 1: 12 CPUs give 6, 33 and 34 both give 16, and a set value of 0 gives 1.
int prewarm_translators_for(int cpus, long set)
{
    long t = set >= 0 ? set : cpus < 34 ? cpus / 2 : 16;
    return t < 1 ? 1 : (int)t;
}

// The cap is also the size of the thread array in build_jobs, which relies on it as its only
// bounds check.
int prewarm_builders_for(int cpus)
{
    return cpus < PREWARM_THREADS_MAX ? cpus : PREWARM_THREADS_MAX;
}

int prewarm_translators(void)
{
    const char *set = cfg_get("ZYQ_PREWARM_XLATE");
    // An unset or empty variable passes -1, which selects the CPU rule. Text that is not a number
    // parses as 0 and so ends up as one translator.
    return prewarm_translators_for(plat_cpu_count(), set && *set ? strtol(set, NULL, 10) : -1);
}

// The prewarm's shaders: the distinct request ids, sorted, and their handles.
typedef struct Shaders {
    // Ids lie back to back, and sh[i] belongs to the id at ids + 32 * i, so neither array may be
    // reordered alone.
    uint8_t *ids;
    GfxShader **sh;
    size_t n;
} Shaders;

static GfxShader *shader_of(const Shaders *s, const uint8_t *id)
{
    const uint8_t *at = (const uint8_t *)bsearch(id, s->ids, s->n, ID, id_cmp);
    // The byte distance over 32 is the handle's index: a hit 96 bytes in gives sh[3].
    return at ? s->sh[(size_t)(at - s->ids) / ID] : NULL;
}

// 0 when out of memory.
static int collect_ids(const KeyRec *r, size_t n, Shaders *s)
{
    // A record names at most two shaders, so 2 * n ids always fit. The caller has already ruled
    // out n == 0.
    s->ids = (uint8_t *)malloc(2 * n * ID);
    s->sh = (GfxShader **)calloc(2 * n, sizeof *s->sh);
    if (!s->ids || !s->sh) {
        free(s->ids);
        free(s->sh);
        return 0;
    }
    size_t m = 0;
    for (size_t i = 0; i < n; i++) {
        memcpy(s->ids + ID * m++, r[i].vs, ID);
        if (r[i].has_fs)
            memcpy(s->ids + ID * m++, r[i].fs, ID);
    }
    // Sorting brings equal ids together for the pass below and gives bsearch the order it needs.
    qsort(s->ids, m, ID, id_cmp);
    // Keeps the first id of each run: A A B C C becomes A B C. The write position never passes the
    // read position but can equal it, hence memmove.
    size_t distinct = 0;
    for (size_t i = 0; i < m; i++)
        if (!distinct || id_cmp(s->ids + ID * (distinct - 1), s->ids + ID * i))
            memmove(s->ids + ID * distinct++, s->ids + ID * i, ID);
    s->n = distinct;
    return 1;
}

// The record's shaders; 0 when one it needs is missing.
static int record_shaders(const Shaders *sh, const KeyRec *r, GfxShader **vs, GfxShader **fs)
{
    *vs = shader_of(sh, r->vs);
    *fs = r->has_fs ? shader_of(sh, r->fs) : NULL;
    return *vs && (!r->has_fs || *fs);
}

// Merges the recorded pairs into the vertex output union table.
static void merge_unions(const KeyRec *r, size_t n, const Shaders *sh)
{
    uint64_t pairs = 0, reads = 0;
    for (size_t i = 0; i < n; i++) {
        GfxShader *vs, *fs;
        if (!r[i].has_fs || !record_shaders(sh, &r[i], &vs, &fs))
            continue;
        GfxShaderIo io[32];
        // The result is not used; the call is made because vs_outs files the pair's inputs in the
        // union table.
        vs_outs(vs, fs, io);
        pairs++;
        reads += (uint64_t)__builtin_popcount(gfx_shader_inputs(fs, NULL));
    }
    uint32_t shaders = vs_union_slots_used();
    rt_log("vk_pipeline: vertex output unions: %u vertex shaders, %.2f locations each; %llu pairs "
           "read %.2f each",
           shaders, vs_union_mean_locations(), (unsigned long long)pairs,
           pairs ? (double)reads / (double)pairs : 0.0);
}

// What queueing the records gave.
typedef struct Queued {
    uint32_t jobs, already, dropped;
    uint64_t hist[16], samples[4];
} Queued;

static int sample_class(uint32_t samples)
{
    return samples >= 8 ? 3 : samples >= 4 ? 2 : samples >= 2 ? 1 : 0;
}

// Files each record's pipeline as a prebuild job; under the module lock.
static void queue_records_locked(const KeyRec *r, size_t n, const Shaders *sh, Queued *q)
{
    for (size_t i = 0; i < n; i++) {
        // Works on a copy, so the shader handles set below do not touch the borrowed record.
        VkPipeState s = r[i].s;
        GfxShader *vs, *fs;
        if (!record_shaders(sh, &r[i], &vs, &fs)) {
            q->dropped++;
            continue;
        }
        s.vs = vs;
        s.fs = fs;
        GKey k;
        gkey_fill(&s, &k);
        // Clamp is bit 0, the polygon mode bits 1 and 2, minus_w bit 3: clamp 1 with mode 2 and
        // minus_w 0 counts in bin 1 + 4 = 5.
        q->hist[(k.clamp & 1) + (k.poly_mode & 3) * 2 + (k.minus_w & 1) * 8]++;
        q->samples[sample_class(k.samples)]++;
        uint64_t hash = pipe_key_hash(&k, sizeof k);
        // Looked up after the counting above, so pipelines that already exist still weigh in the
        // histograms handed to lb_start.
        if (pipe_find_locked(&k, sizeof k, hash)) {
            q->already++;
            continue;
        }
        int queued = 0;
        pipe_miss_locked(&s, &k, hash, PIPE_PREBUILD, &queued);
        q->jobs += (uint32_t)queued;
    }
}

// Takes low-priority jobs until none is left. The lock is held to take and to finish a job but not
// around create_graphics, so several builders can compile at once. The job is freed here once
// finished.
void warm_builder(void *)
{
    plat_mutex_lock(&P.lock);
    while (Job *j = job_take_low_locked()) {
        plat_mutex_unlock(&P.lock);
        VkPipeline pipe = create_graphics(&j->s, &j->k, j->l, j->fs_off);
        plat_mutex_lock(&P.lock);
        job_finish_locked(j, pipe);
        free(j);
    }
    plat_mutex_unlock(&P.lock);
}

// Builds the queued jobs on up to 64 threads, reporting every 2 s; the threads started.
static int build_jobs(uint32_t jobs, double ready)
{
    int want = prewarm_builders_for(plat_cpu_count());
    PlatThread *th[PREWARM_THREADS_MAX];
    int started = 0;
    for (int i = 0; jobs && i < want; i++)
        if (PlatThread *t = plat_thread_new(warm_builder, NULL, "pipe prewarm"))
            th[started++] = t;
    // With no jobs or no thread started, the calling thread drains the queue itself; an empty
    // queue returns at once.
    if (!started)
        warm_builder(NULL);
    // Threads are joined in turn. A join that times out prints progress and then waits for the
    // same thread again.
    for (int i = 0; i < started; i++)
        while (!plat_thread_join_ns(th[i], PROGRESS_NS)) {
            plat_mutex_lock(&P.lock);
            unsigned finished = (unsigned)(K.built + K.failed);
            plat_mutex_unlock(&P.lock);
            rt_log("vk_pipeline: prewarm: %u of %u pipelines, %.0f ms", finished, jobs,
                   now_ms() - ready);
        }
    return started;
}

void vk_pipeline_prewarm(void)
{
    const RtConfig *config = rt_config();
    if (!vk_pipeline_async_on() || (config->gpu && !strcmp(config->gpu, "null")))
        return;
    static const uint64_t none16[16] = {}, none4[4] = {};
    if (!cfg_bool("ZYQ_PIPE_PREBUILD")) {
        if (ensure_init())
            lb_start(none16, none4);
        return;
    }
    double start = now_ms();
    plat_mutex_lock(&P.lock);
    K.warm = 1;
    plat_mutex_unlock(&P.lock);
    int ready = ensure_init();
    char path[PIPE_CACHE_PATH];
    plat_mutex_lock(&P.lock);
    const KeyRec *r = K.file;
    size_t n = ready ? K.file_n : 0;
    int indep = P.indep;
    memcpy(path, K.path, sizeof path);
    plat_mutex_unlock(&P.lock);
    if (!n) {
        rt_log("vk_pipeline: prewarm: no pipeline keys (%s)", path[0] ? path : "<none>");
        if (ready)
            lb_start(none16, none4);
        return;
    }
    Shaders sh;
    if (!collect_ids(r, n, &sh))
        return;
    gfx_shader_prewarm(sh.ids, sh.n, sh.sh, plat_cpu_count(), prewarm_translators());
    double shaders_ready = now_ms();
    // Merged before any job is filed, so a vertex shader's union already covers its recorded
    // fragment shaders when its first pipeline is built.
    if (indep)
        merge_unions(r, n, &sh);
    Queued q = {};
    plat_mutex_lock(&P.lock);
    K.t0 = shaders_ready;
    K.loading = 1;
    queue_records_locked(r, n, &sh, &q);
    K.loading = 0;
    plat_mutex_unlock(&P.lock);
    free(sh.ids);
    free(sh.sh);
    int threads = build_jobs(q.jobs, shaders_ready);
    plat_mutex_lock(&P.lock);
    // Builders return once the queue is empty, but a job taken by another worker may still be
    // compiling, so K.left must reach 0 before the totals are read.
    while (K.left > 0)
        plat_cond_wait(&P.done_cv, &P.lock);
    double end = now_ms();
    rt_log("vk_pipeline: prewarm: %zu records in %s: %u pipelines built, %u failed, %u already "
           "built, %u dropped (shader neither cached nor stored); shaders %.0f ms, pipelines %.0f "
           "ms on %d threads, total %.0f ms",
           n, path, (unsigned)K.built, (unsigned)K.failed, q.already, q.dropped,
           shaders_ready - start, end - shaders_ready, threads, end - start);
    keys_drop_file_locked();
    plat_mutex_unlock(&P.lock);
    lb_start(q.hist, q.samples);
}
