// The stage-library prebuild and the warm-up modes: "lib prebuild" threads at idle priority
// build the compute pipelines and, with graphics pipeline libraries, the vertex and fragment
// stage libraries of the shaders the shader manager lists as worth warming, all under one fixed
// state chosen from the most common recorded state; --prepare-shaders and --warm-shaders compile
// a prepared list of variants into the driver's cache. The counters have a lock of their own,
// never held together with the module lock.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/vk_pipeline_internal.h"

enum { LB_THREADS_MAX = 16, WARM_THREADS_MAX = 64, PROGRESS_EVERY = 4000 };
enum { CLASS_VERTEX = 0, CLASS_FRAGMENT = 1, CLASS_COMPUTE = 2, CLASSES = 3 };
enum { PREPARED_HEAD = 16, PREPARED_ENTRY = 36 };

static const char PREPARED_NAME[] = "shader-prepared.bin";

static struct {
    GfxWarmEnt *e;
    size_t n;     // atomic: the save reads it
    int64_t next; // atomic
    int32_t stop; // atomic
    int32_t running;
    int threads;
    PlatThread *th[LB_THREADS_MAX];
    LibState st; // the one state every library is built under
    double t0;
    double ms[CLASSES];
    uint64_t built[CLASSES], have[CLASSES], fail[CLASSES], warmed[CLASSES];
    double warm_ms[CLASSES];
    uint64_t noshader, done;
    uint64_t cs_draw; // atomic
    int32_t keep_n;
    int idle;
    PlatMutex stat;
} LB;

static double now_ms(void)
{
    return (double)plat_now_ns() / 1e6;
}

// --- counters ------------------------------------------------------------------------------

enum { CNT_BUILT, CNT_HAVE, CNT_FAIL, CNT_WARMED };

static void lb_count(int cls, int which, double ms)
{
    plat_mutex_lock(&LB.stat);
    switch (which) {
    case CNT_BUILT:
        LB.built[cls]++;
        LB.ms[cls] += ms;
        break;
    case CNT_HAVE:
        LB.have[cls]++;
        break;
    case CNT_FAIL:
        LB.fail[cls]++;
        LB.ms[cls] += ms;
        break;
    default:
        LB.warmed[cls]++;
        LB.warm_ms[cls] += ms;
        break;
    }
    plat_mutex_unlock(&LB.stat);
}

// One entry handled; the entries handled so far.
static uint64_t lb_count_entry(int noshader)
{
    plat_mutex_lock(&LB.stat);
    LB.noshader += (uint64_t)noshader;
    uint64_t done = ++LB.done;
    plat_mutex_unlock(&LB.stat);
    return done;
}

static double avg(double ms, uint64_t n)
{
    return n ? ms / (double)n : 0.0;
}

static void lb_report(const char *word)
{
    double used, total, proc;
    plat_mem_info(&used, &total, &proc);
    plat_mutex_lock_shared(&LB.stat);
    rt_log(
        "vk_pipeline: stage library prebuild %s: %llu of %zu variants in %.0f ms; kept: vertex "
        "%llu built (avg %.1f ms), %llu there; fragment %llu built (avg %.1f ms), %llu there; "
        "compute %llu built (avg %.1f ms), %llu there; driver cache only: vertex %llu (avg "
        "%.1f ms), fragment %llu (avg %.1f ms), compute %llu (avg %.1f ms); %llu failed, %llu "
        "not in the shader cache; process working set %.0f MB",
        word, (unsigned long long)LB.done, LB.n, now_ms() - LB.t0, (unsigned long long)LB.built[0],
        avg(LB.ms[0], LB.built[0]), (unsigned long long)LB.have[0], (unsigned long long)LB.built[1],
        avg(LB.ms[1], LB.built[1]), (unsigned long long)LB.have[1], (unsigned long long)LB.built[2],
        avg(LB.ms[2], LB.built[2]), (unsigned long long)LB.have[2],
        (unsigned long long)LB.warmed[0], avg(LB.warm_ms[0], LB.warmed[0]),
        (unsigned long long)LB.warmed[1], avg(LB.warm_ms[1], LB.warmed[1]),
        (unsigned long long)LB.warmed[2], avg(LB.warm_ms[2], LB.warmed[2]),
        (unsigned long long)(LB.fail[0] + LB.fail[1] + LB.fail[2]), (unsigned long long)LB.noshader,
        proc);
    plat_mutex_unlock_shared(&LB.stat);
}

void lb_count_compute_draw(void)
{
    __atomic_fetch_add(&LB.cs_draw, 1, __ATOMIC_RELAXED);
}

size_t lb_entries(uint64_t *cs_draw)
{
    *cs_draw = __atomic_load_n(&LB.cs_draw, __ATOMIC_RELAXED);
    return __atomic_load_n(&LB.n, __ATOMIC_ACQUIRE);
}

uint64_t lb_handled(void)
{
    plat_mutex_lock_shared(&LB.stat);
    uint64_t done = LB.done;
    plat_mutex_unlock_shared(&LB.stat);
    return done;
}

// --- the module lock at normal priority ------------------------------------------------------

static void lb_lock(void)
{
    if (LB.idle)
        plat_thread_priority(PLAT_PRIO_NORMAL);
    plat_mutex_lock(&P.lock);
}

static void lb_unlock(void)
{
    plat_mutex_unlock(&P.lock);
    if (LB.idle)
        plat_thread_priority(PLAT_PRIO_IDLE);
}

// --- building one entry ----------------------------------------------------------------------

// The one-set layout of a compute shader; null when it cannot have one. Under the module lock.
static Layout *compute_layout_locked(const GfxShader *cs)
{
    Bindings *l = (Bindings *)calloc(1, sizeof *l);
    Layout *lay = l && add_stage(l, cs, 0) ? layout_get(l) : NULL;
    free(l);
    return lay;
}

// A compute pipeline into the table, as the replay's lookup files it.
static void lb_compute(const GfxShader *cs)
{
    lb_lock();
    if (compute_known_locked(cs)) {
        lb_unlock();
        lb_count(CLASS_COMPUTE, CNT_HAVE, 0);
        return;
    }
    Layout *lay = compute_layout_locked(cs);
    lb_unlock();
    if (!lay) {
        lb_count(CLASS_COMPUTE, CNT_FAIL, 0);
        return;
    }
    double t0 = now_ms();
    VkPipeline pipe = compute_create(cs, lay);
    double ms = now_ms() - t0;
    if (!pipe) {
        lb_count(CLASS_COMPUTE, CNT_FAIL, ms);
        return;
    }
    lb_lock();
    int filed = compute_file_locked(cs, pipe, lay);
    lb_unlock();
    lb_count(CLASS_COMPUTE, filed ? CNT_BUILT : CNT_HAVE, ms);
}

// A compute pipeline built only for the driver's cache.
static void lb_warm_compute(const GfxShader *cs)
{
    plat_mutex_lock(&P.lock);
    Layout *lay = compute_layout_locked(cs);
    plat_mutex_unlock(&P.lock);
    double t0 = now_ms();
    VkPipeline pipe = lay ? compute_create(cs, lay) : VK_NULL_HANDLE;
    double ms = now_ms() - t0;
    if (!pipe) {
        lb_count(CLASS_COMPUTE, CNT_FAIL, ms);
        return;
    }
    vkDestroyPipeline(P.device, pipe, NULL);
    lb_count(CLASS_COMPUTE, CNT_WARMED, ms);
}

// The fixed state and key a stage library is built under.
static void library_state(const GfxShader *sh, int vertex, VkPipeState *s, GKey *k)
{
    vk_pipe_state_defaults(s);
    memset(k, 0, sizeof *k);
    k->clamp = LB.st.clamp;
    k->poly_mode = LB.st.poly;
    k->minus_w = LB.st.minus_w;
    k->samples = LB.st.samples;
    if (vertex)
        s->vs = sh;
    else
        s->fs = sh;
}

// The layout pair of one stage's resources, the other stage empty. Under the module lock.
static Layout *stage_layout_locked(const GfxShader *sh, int vertex)
{
    Bindings *lists = (Bindings *)calloc(2, sizeof(Bindings));
    Layout *lay =
        lists && add_stage(lists + (vertex ? 0 : 1), sh, 0) ? layout_pair(lists, lists + 1) : NULL;
    free(lists);
    return lay;
}

static void lb_library(const GfxShader *sh, int vertex, int keep)
{
    int cls = vertex ? CLASS_VERTEX : CLASS_FRAGMENT;
    int kind = vertex ? LIB_PRE_RASTER : LIB_FRAGMENT_SHADER;
    VkPipeState s;
    GKey k;
    library_state(sh, vertex, &s, &k);
    uint8_t key[LIB_SHADER_KEY_MAX];
    uint32_t n = lib_shader_key(kind, &s, &k, key);
    lb_lock();
    if (keep && lib_known_locked(key, n)) {
        lb_unlock();
        lb_count(cls, CNT_HAVE, 0);
        return;
    }
    Layout *lay = stage_layout_locked(sh, vertex);
    VkPipelineLayout half = lay ? lib_half_layout(lay, kind) : VK_NULL_HANDLE;
    lb_unlock();
    if (!half) {
        lb_count(cls, CNT_FAIL, 0);
        return;
    }
    double t0 = now_ms();
    VkPipeline pipe = lib_create(kind, &s, &k, half, key);
    double ms = now_ms() - t0;
    if (!keep) {
        if (pipe)
            vkDestroyPipeline(P.device, pipe, NULL);
        lb_count(cls, pipe ? CNT_WARMED : CNT_FAIL, ms);
        return;
    }
    // A library that failed stays filed as failed, as a draw's would.
    lb_lock();
    int filed = lib_put_prebuilt(key, n, pipe);
    lb_unlock();
    lb_count(cls, !pipe ? CNT_FAIL : filed ? CNT_BUILT : CNT_HAVE, ms);
}

static int is_stage_library(int stage)
{
    return (stage == GFX_STAGE_VS || stage == GFX_STAGE_FS) && P.gpl;
}

static void lb_worker(void *)
{
    plat_thread_priority(PLAT_PRIO_IDLE);
    for (;;) {
        if (__atomic_load_n(&LB.stop, __ATOMIC_ACQUIRE))
            break;
        int64_t i = __atomic_fetch_add(&LB.next, 1, __ATOMIC_ACQ_REL);
        if ((size_t)i >= LB.n)
            break;
        plat_thread_priority(PLAT_PRIO_NORMAL);
        GfxShader *sh = gfx_shader_load_input(LB.e[i].iid, 0);
        plat_thread_priority(PLAT_PRIO_IDLE);
        if (sh && gfx_shader_stage(sh) == GFX_STAGE_CS)
            lb_compute(sh);
        else if (sh && is_stage_library(gfx_shader_stage(sh)))
            lb_library(sh, gfx_shader_stage(sh) == GFX_STAGE_VS, 1);
        lb_count_entry(!sh);
    }
    if (__atomic_sub_fetch(&LB.running, 1, __ATOMIC_ACQ_REL) == 0)
        lb_report(__atomic_load_n(&LB.stop, __ATOMIC_ACQUIRE) ? "stopped" : "done");
}

// --- starting and stopping ---------------------------------------------------------------------

static int max_of(const uint64_t *c, int n)
{
    int best = 0;
    for (int i = 1; i < n; i++)
        if (c[i] > c[best])
            best = i;
    return best;
}

LibState lb_state(const uint64_t hist[16], const uint64_t samples[4])
{
    int b = max_of(hist, 16);
    if (!hist[b])
        b = 8;
    LibState st;
    st.clamp = (uint8_t)(b & 1);
    st.poly = (uint8_t)((b >> 1) & 3);
    st.minus_w = (uint8_t)(b >> 3);
    int c = max_of(samples, 3);
    st.samples = samples[3] > samples[c] ? 8 : (uint8_t)(1u << c);
    return st;
}

// A decimal setting; fallback when it is unset or empty.
static long setting_number(const char *key, long fallback)
{
    const char *v = cfg_get(key);
    return v && *v ? strtol(v, NULL, 10) : fallback;
}

// The warm list's entries the prebuild takes, into out: the compute shaders, then up to keep
// others of priority 0, in list order; at most limit of them when limit is 2 or more.
size_t lb_choose(const GfxWarmEnt *list, size_t n, long keep, long limit, GfxWarmEnt *out)
{
    size_t chosen = 0;
    for (size_t i = 0; i < n; i++)
        if (list[i].stage == GFX_STAGE_CS)
            out[chosen++] = list[i];
    long others = 0;
    for (size_t i = 0; i < n && others < keep; i++)
        if (list[i].stage != GFX_STAGE_CS && list[i].prio == 0) {
            out[chosen++] = list[i];
            others++;
        }
    if (limit >= 2 && (size_t)limit < chosen)
        chosen = (size_t)limit;
    return chosen;
}

// The counters and claims of an earlier run cleared; the lock and the replay's count kept.
static void lb_reset(void)
{
    free(LB.e);
    LB.e = NULL;
    __atomic_store_n(&LB.n, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&LB.next, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&LB.stop, 0, __ATOMIC_RELEASE);
    LB.t0 = 0;
    memset(LB.ms, 0, sizeof LB.ms);
    memset(LB.built, 0, sizeof LB.built);
    memset(LB.have, 0, sizeof LB.have);
    memset(LB.fail, 0, sizeof LB.fail);
    memset(LB.warmed, 0, sizeof LB.warmed);
    memset(LB.warm_ms, 0, sizeof LB.warm_ms);
    LB.noshader = LB.done = 0;
}

int lb_threads_for(int cpus, long set, size_t entries)
{
    long t = set >= 0 ? set : cpus / 4;
    if (t < 1)
        t = 1;
    if (t > LB_THREADS_MAX)
        t = LB_THREADS_MAX;
    if ((size_t)t > entries)
        t = (long)entries;
    return (int)t;
}

void lb_start(const uint64_t hist[16], const uint64_t samples[4])
{
    int on = cfg_bool("ZYQ_LIB_PREBUILD");
    const char *value = cfg_value("ZYQ_LIB_PREBUILD");
    long keep = setting_number("ZYQ_LIB_PREBUILD_KEEP", 0);
    long threads_set = setting_number("ZYQ_LIB_PREBUILD_THREADS", -1);
    if (!vk_pipeline_async_on() || !on)
        return;
    LB.keep_n = (int32_t)keep;
    GfxWarmEnt *list = NULL;
    size_t listed = gfx_shader_warm_list(&list);
    GfxWarmEnt *chosen = list ? (GfxWarmEnt *)calloc(listed ? listed : 1, sizeof *chosen) : NULL;
    long limit = value && *value ? strtol(value, NULL, 10) : 0;
    size_t n = chosen ? lb_choose(list, listed, keep, limit, chosen) : 0;
    free(list);
    if (!n) {
        free(chosen);
        return;
    }
    size_t compute = 0;
    for (size_t i = 0; i < n; i++)
        compute += chosen[i].stage == GFX_STAGE_CS;
    lb_reset();
    LB.e = chosen;
    __atomic_store_n(&LB.n, n, __ATOMIC_RELEASE);
    LB.st = lb_state(hist, samples);
    LB.idle = 1;
    long t = lb_threads_for(plat_cpu_count(), threads_set, n);
    LB.t0 = now_ms();
    __atomic_store_n(&LB.running, (int32_t)t, __ATOMIC_RELEASE);
    int started = 0;
    for (long i = 0; i < t; i++)
        if (PlatThread *th = plat_thread_new(lb_worker, NULL, "lib prebuild"))
            LB.th[started++] = th;
    __atomic_sub_fetch(&LB.running, (int32_t)(t - started), __ATOMIC_ACQ_REL);
    LB.threads = started;
    rt_log("vk_pipeline: stage library prebuild: %zu compute pipelines and %zu recorded variants' "
           "libraries (ZYQ_LIB_PREBUILD_KEEP %d) on %d idle-priority threads; library state "
           "clamp %u, polygon mode %u, depth -w..w %u, samples %u",
           compute, n - compute, (int)keep, started, LB.st.clamp, LB.st.poly, LB.st.minus_w,
           LB.st.samples);
}

void lb_stop(void)
{
    __atomic_store_n(&LB.stop, 1, __ATOMIC_RELEASE);
    for (int i = 0; i < LB.threads; i++)
        plat_thread_join(LB.th[i]);
    LB.threads = 0;
    // The count of entries stays for the save's report.
    free(LB.e);
    LB.e = NULL;
}

// --- the warm-up modes -------------------------------------------------------------------------

static void lb_warm_worker(void *)
{
    for (;;) {
        int64_t i = __atomic_fetch_add(&LB.next, 1, __ATOMIC_ACQ_REL);
        if ((size_t)i >= LB.n)
            return;
        int owned = 0;
        GfxShader *sh = gfx_shader_load_private(LB.e[i].iid, &owned);
        if (sh && gfx_shader_stage(sh) == GFX_STAGE_CS)
            lb_warm_compute(sh);
        else if (sh && is_stage_library(gfx_shader_stage(sh)))
            lb_library(sh, gfx_shader_stage(sh) == GFX_STAGE_VS, 0);
        if (sh && owned)
            gfx_shader_release_private(sh);
        if (lb_count_entry(!sh) % PROGRESS_EVERY == 0)
            lb_report("preparation progress");
    }
}

// The entries of the prepared list in the folder; their number, 0 without a usable file.
static size_t read_prepared(const char *folder, GfxWarmEnt **out)
{
    *out = NULL;
    char path[PIPE_CACHE_PATH + sizeof PREPARED_NAME + 1];
    snprintf(path, sizeof path, "%s/%s", folder, PREPARED_NAME);
    size_t size = 0;
    uint8_t *data = (uint8_t *)plat_file_read(path, &size);
    if (!data || size < PREPARED_HEAD + PREPARED_ENTRY) {
        free(data);
        return 0;
    }
    size_t n = (size - PREPARED_HEAD) / PREPARED_ENTRY;
    GfxWarmEnt *e = (GfxWarmEnt *)calloc(n, sizeof *e);
    for (size_t i = 0; e && i < n; i++) {
        const uint8_t *at = data + PREPARED_HEAD + PREPARED_ENTRY * i;
        e[i].stage = at[0];
        e[i].prio = at[1];
        memcpy(e[i].iid, at + 4, 32);
    }
    free(data);
    *out = e;
    return e ? n : 0;
}

// The variants the warm-up built into the driver's cache, and those it could not build.
static void lb_warm_counts(uint64_t *built, uint64_t *failed)
{
    plat_mutex_lock_shared(&LB.stat);
    *built = LB.warmed[0] + LB.warmed[1] + LB.warmed[2];
    *failed = LB.fail[0] + LB.fail[1] + LB.fail[2] + LB.noshader;
    plat_mutex_unlock_shared(&LB.stat);
}

// Compiles the prepared list of the folder: the mode's exit status, 1 when some variant was not
// built.
static int lb_warm_prepared(const char *mode, const char *folder)
{
    GfxWarmEnt *e;
    size_t n = read_prepared(folder, &e);
    if (!n)
        return 0;
    lb_reset();
    LB.e = e;
    __atomic_store_n(&LB.n, n, __ATOMIC_RELEASE);
    LB.idle = 0;
    LB.t0 = now_ms();
    uint64_t empty[16] = {};
    LB.st = lb_state(empty, empty);
    int cpus = plat_cpu_count();
    int want = cpus < WARM_THREADS_MAX ? cpus : WARM_THREADS_MAX;
    PlatThread *th[WARM_THREADS_MAX];
    int started = 0;
    for (int i = 0; i < want; i++)
        if (PlatThread *t = plat_thread_new(lb_warm_worker, NULL, "lib warm"))
            th[started++] = t;
    for (int i = 0; i < started; i++)
        plat_thread_join(th[i]);
    if (!started)
        lb_warm_worker(NULL);
    lb_report("preparation done");
    uint64_t built, failed;
    lb_warm_counts(&built, &failed);
    // What was built, not what was asked for: a list whose shaders the cache lacks builds nothing.
    printf("prepare-shaders: %llu variants built into the driver cache on %d threads in %.0f ms\n",
           (unsigned long long)built, started, now_ms() - LB.t0);
    if (failed)
        fprintf(stderr, "%s: %llu of %zu variants were not built (see the vk_pipeline lines)\n",
                mode, (unsigned long long)failed, n);
    lb_reset();
    return failed ? 1 : 0;
}

// Sets the module up for a warm-up mode and finds the folder of the pipeline cache file: 0, or
// the mode's exit status (1 without a device or without a folder).
static int mode_start(const char *mode, char *folder)
{
    if (!ensure_init()) {
        fprintf(stderr, "%s: no Vulkan device\n", mode);
        return 1;
    }
    long n = path_folder_len(P.cache_path);
    if (n < 0)
        return 1;
    memcpy(folder, P.cache_path, (size_t)n);
    folder[n] = 0;
    return 0;
}

int vk_pipeline_prepare_shaders(void)
{
    char folder[PIPE_CACHE_PATH];
    int r = mode_start("prepare-shaders", folder);
    if (!r)
        r = gfx_shader_prepare_seed(folder, plat_cpu_count(), prewarm_translators());
    return r ? r : lb_warm_prepared("prepare-shaders", folder);
}

int vk_pipeline_warm_shaders(void)
{
    char folder[PIPE_CACHE_PATH];
    if (mode_start("warm-shaders", folder))
        return 1;
    char path[PIPE_CACHE_PATH + sizeof PREPARED_NAME + 1];
    snprintf(path, sizeof path, "%s/%s", folder, PREPARED_NAME);
    if (!plat_file_exists(path)) {
        fprintf(stderr, "warm-shaders: no %s (tools/prepare_shaders.py writes it)\n", path);
        return 1;
    }
    return lb_warm_prepared("warm-shaders", folder);
}
