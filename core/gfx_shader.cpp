// The shader manager: answers a shader request from memory, from the disk cache or by a
// translation, and makes sure every request is translated once however many threads ask for
// it at the same time. Asynchronous requests are translated by background threads.
//
// Each request id has one entry in memory. The thread that creates an entry (or retries a
// failed one) owns it while it is pending and produces its shader; everybody else waits for
// it, or, asking asynchronously, is told that it is pending.
#include <stdlib.h>
#include <string.h>

#include "core/gfx_shader_internal.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

enum {
    BUCKETS = 4096,
    // A translation that failed because the translator ended or stalled is tried this often
    // before the request counts as failed for the rest of the run.
    SERVICE_TRIES = 2,
    REPLY_CAP = 16384,
    WORKER_STACK = 1 << 20,
};

enum { ENTRY_PENDING, ENTRY_READY, ENTRY_FAILED };

typedef struct Entry {
    struct Entry *next;       // bucket chain
    struct Entry *queue_next; // the background queue
    uint8_t iid[32];
    int state;
    int refused; // the translator refused the request: it is not tried again
    int tries;   // service failures so far
    GfxShader *sh;
    ShRequest *req; // the request while it waits in the background queue
} Entry;

static struct {
    PlatMutex lock;
    PlatCond done; // an entry stopped being pending
    Entry *buckets[BUCKETS];
    GfxShader *retired; // shaders dropped from memory, which stay valid
    Entry *queue_head, *queue_tail;
    PlatCond queued;
    int workers;
} M;

static uint64_t n_requests, n_hits, n_failures;

uint64_t gfx_shader_requests(void)
{
    return __atomic_load_n(&n_requests, __ATOMIC_RELAXED);
}

uint64_t gfx_shader_cache_hits(void)
{
    return __atomic_load_n(&n_hits, __ATOMIC_RELAXED);
}

uint64_t gfx_shader_failures(void)
{
    return __atomic_load_n(&n_failures, __ATOMIC_RELAXED);
}

static Entry **bucket_of(const uint8_t iid[32])
{
    uint32_t h;
    memcpy(&h, iid, 4);
    return &M.buckets[h % BUCKETS];
}

static Entry *find_locked(const uint8_t iid[32])
{
    for (Entry *e = *bucket_of(iid); e; e = e->next)
        if (!memcmp(e->iid, iid, 32))
            return e;
    return NULL;
}

static Entry *insert_locked(const uint8_t iid[32])
{
    Entry *e = (Entry *)calloc(1, sizeof *e);
    if (!e)
        return NULL;
    memcpy(e->iid, iid, 32);
    e->state = ENTRY_PENDING;
    Entry **b = bucket_of(iid);
    e->next = *b;
    *b = e;
    return e;
}

static void unlink_locked(Entry *gone)
{
    for (Entry **p = bucket_of(gone->iid); *p; p = &(*p)->next)
        if (*p == gone) {
            *p = gone->next;
            return;
        }
}

static void remove_file(const std::string &path)
{
    plat_fs_unlink(path.c_str());
}

static int read_whole(const std::string &path, std::string &out)
{
    size_t size = 0;
    char *data = (char *)plat_file_read(path.c_str(), &size);
    if (!data)
        return 0;
    out.assign(data, size);
    free(data);
    return 1;
}

// Reads the results of a job that the translator reported done.
static GfxShader *take_results(const ShRequest *r, const std::string &name, const std::string &stem)
{
    const std::string base = sh_cache_dir() + "/" + stem;
    std::string spirv, report;
    int read = read_whole(base + ".spv", spirv) && read_whole(base + ".res.json", report);
    remove_file(base + ".spv");
    remove_file(base + ".res.json");
    int stage = (int)sh_request_head(r)->stage;
    GfxShader *sh = read ? sh_module_build(r->iid, stage, spirv, report, name, 1) : NULL;
    if (!read)
        rt_log("shader: %s: the translator's result files are missing", name.c_str());
    if (sh)
        sh_cache_store(name, r->iid, stage, spirv, report);
    return sh;
}

// Has the translator translate the request. *refused is set when it answered that the shader
// does not translate (rather than ending, stalling or failing to start).
static GfxShader *translate(const ShRequest *r, const std::string &name, int *refused)
{
    const ShReqHead *h = sh_request_head(r);
    const std::string &dir = sh_cache_dir();
    // Files of the same shader from two processes sharing the cache must not meet.
    const std::string stem = name + "-" + std::to_string(plat_process_id());
    const std::string code = dir + "/" + stem + ".code";
    if (!plat_file_write(code.c_str(), r->blob.data() + sizeof *h, h->prog_len)) {
        static int logged;
        if (!__atomic_exchange_n(&logged, 1, __ATOMIC_RELAXED))
            rt_log("shader: cannot write %s: shaders do not translate (logged once)", code.c_str());
        return NULL;
    }
    char reply[REPLY_CAP];
    __atomic_add_fetch(&n_requests, 1, __ATOMIC_RELAXED);
    int answered = sh_service_call(sh_request_line(r, dir, stem), reply, sizeof reply);
    remove_file(code);
    const std::string ok = "ok " + stem, failed = "fail " + stem + " ";
    if (answered && reply == ok)
        return take_results(r, name, stem);
    remove_file(dir + "/" + stem + ".spv");
    remove_file(dir + "/" + stem + ".res.json");
    if (answered && !strncmp(reply, failed.c_str(), failed.size())) {
        *refused = 1;
        rt_log("shader: %s (stage %u) does not translate: %s", name.c_str(), h->stage,
               reply + failed.size());
    } else if (answered) {
        rt_log("shader: %s: the translator answered another request: %.200s", name.c_str(), reply);
    }
    return NULL;
}

// The shader of a request id from the disk cache, or translated from r when that is given.
static GfxShader *produce(const uint8_t iid[32], const ShRequest *r, int *refused)
{
    const std::string name = sh_request_cache_name(iid);
    GfxShader *sh = sh_cache_load(name, iid, r ? (int)sh_request_head(r)->stage : -1);
    if (sh) {
        __atomic_add_fetch(&n_hits, 1, __ATOMIC_RELAXED);
        return sh;
    }
    if (!r)
        return NULL;
    sh = translate(r, name, refused);
    if (!sh) {
        __atomic_add_fetch(&n_failures, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&gfx_counters.shader_failures, 1, __ATOMIC_RELAXED);
    }
    return sh;
}

// Ends the pending state of an entry its owner produced. Without a request to translate, a
// shader the cache lacks leaves no entry behind, so a later request with its code translates.
static void finish(Entry *e, GfxShader *sh, int refused, int had_request)
{
    plat_mutex_lock(&M.lock);
    if (sh) {
        e->state = ENTRY_READY;
        e->sh = sh;
    } else if (!had_request) {
        unlink_locked(e);
        free(e);
        e = NULL;
    } else {
        e->state = ENTRY_FAILED;
        e->refused |= refused;
        e->tries++;
    }
    plat_cond_broadcast(&M.done);
    plat_mutex_unlock(&M.lock);
}

// --- background translations ---------------------------------------------------------------

static void worker_main(void *)
{
    for (;;) {
        plat_mutex_lock(&M.lock);
        while (!M.queue_head)
            plat_cond_wait(&M.queued, &M.lock);
        Entry *e = M.queue_head;
        M.queue_head = e->queue_next;
        if (!M.queue_head)
            M.queue_tail = NULL;
        ShRequest *r = e->req;
        e->req = NULL;
        plat_mutex_unlock(&M.lock);
        int refused = 0;
        GfxShader *sh = produce(r->iid, r, &refused);
        if (sh)
            sh_records_note(r);
        finish(e, sh, refused, 1);
        delete r;
    }
}

// Starts the background threads on first use; 0 when none runs.
static int workers_locked(void)
{
    for (int want = sh_service_default_jobs(); M.workers < want; M.workers++)
        if (!plat_thread_spawn(worker_main, NULL, "shader xlate", WORKER_STACK)) {
            if (!M.workers)
                rt_log("shader: cannot start a background translator thread: asynchronous "
                       "requests are translated on the asking thread");
            break;
        }
    return M.workers;
}

// Queues an entry the caller owns for the background threads.
static void enqueue_locked(Entry *e, ShRequest *r)
{
    e->req = new ShRequest(std::move(*r));
    e->queue_next = NULL;
    if (M.queue_tail)
        M.queue_tail->queue_next = e;
    else
        M.queue_head = e;
    M.queue_tail = e;
    plat_cond_signal(&M.queued);
}

// --- lookups -----------------------------------------------------------------------------------

typedef enum { LOOK_WAIT, LOOK_ASYNC } LookMode;

// The shader of request iid (translated from r when r is given and no cache holds it).
static GfxShader *obtain(const uint8_t iid[32], ShRequest *r, LookMode mode, int *pending)
{
    plat_mutex_lock(&M.lock);
    Entry *e;
    for (;;) {
        e = find_locked(iid);
        if (!e) {
            e = insert_locked(iid);
            break;
        }
        if (e->state == ENTRY_READY) {
            GfxShader *sh = e->sh;
            plat_mutex_unlock(&M.lock);
            return sh;
        }
        if (e->state == ENTRY_FAILED) {
            if (!r || e->refused || e->tries >= SERVICE_TRIES) {
                plat_mutex_unlock(&M.lock);
                return NULL;
            }
            e->state = ENTRY_PENDING;
            break;
        }
        if (mode == LOOK_ASYNC) {
            *pending = 1;
            plat_mutex_unlock(&M.lock);
            return NULL;
        }
        plat_cond_wait(&M.done, &M.lock);
    }
    if (!e) {
        plat_mutex_unlock(&M.lock);
        return NULL;
    }
    if (mode == LOOK_ASYNC && r && workers_locked()) {
        enqueue_locked(e, r);
        *pending = 1;
        plat_mutex_unlock(&M.lock);
        return NULL;
    }
    plat_mutex_unlock(&M.lock);
    int refused = 0;
    GfxShader *sh = produce(iid, r, &refused);
    if (sh && r)
        sh_records_note(r);
    finish(e, sh, refused, r != NULL);
    return sh;
}

static GfxShader *get(int stage, const void *ctl, const void *code, uint32_t len, const void *c1,
                      const GfxShaderAnswers *a, LookMode mode, int *pending)
{
    ShRequest r;
    if (!sh_request_make(stage, ctl, code, len, c1, a, &r))
        return NULL;
    return obtain(r.iid, &r, mode, pending);
}

GfxShader *gfx_shader_get(int stage, const void *ctl, const void *code, uint32_t len,
                          const void *c1, const GfxShaderAnswers *a)
{
    return get(stage, ctl, code, len, c1, a, LOOK_WAIT, NULL);
}

GfxShader *gfx_shader_get_async(int stage, const void *ctl, const void *code, uint32_t len,
                                const GfxShaderAnswers *a, int *pending)
{
    int dummy;
    int *p = pending ? pending : &dummy;
    *p = 0;
    return get(stage, ctl, code, len, NULL, a, LOOK_ASYNC, p);
}

GfxShader *gfx_shader_await(int stage, const void *ctl, const void *code, uint32_t len,
                            const GfxShaderAnswers *a)
{
    return get(stage, ctl, code, len, NULL, a, LOOK_WAIT, NULL);
}

GfxShader *gfx_shader_load_input(const uint8_t id[32], int translate)
{
    ShRequest stored;
    int have = translate && sh_records_find(id, &stored);
    return obtain(id, have ? &stored : NULL, LOOK_WAIT, NULL);
}

GfxShader *gfx_shader_load_private(const uint8_t id[32], int *owned)
{
    *owned = 0;
    plat_mutex_lock(&M.lock);
    Entry *e = find_locked(id);
    GfxShader *kept = e && e->state == ENTRY_READY ? e->sh : NULL;
    plat_mutex_unlock(&M.lock);
    if (kept)
        return kept;
    int refused = 0;
    GfxShader *sh = produce(id, NULL, &refused);
    if (sh) {
        sh->owned = 1;
        *owned = 1;
    }
    return sh;
}

void gfx_shader_release_private(GfxShader *sh)
{
    if (sh && sh->owned)
        sh_module_free(sh);
}

// Forgets every entry that is not pending; shaders move to the retired list, so handles held
// elsewhere stay valid.
static void drop_locked(void)
{
    for (Entry *&head : M.buckets) {
        Entry **p = &head;
        while (*p) {
            Entry *e = *p;
            if (e->state == ENTRY_PENDING) {
                p = &e->next;
                continue;
            }
            *p = e->next;
            if (e->sh) {
                e->sh->retired_next = M.retired;
                M.retired = e->sh;
            }
            free(e);
        }
    }
}

void gfx_shader_drop_memory(void)
{
    plat_mutex_lock(&M.lock);
    drop_locked();
    plat_mutex_unlock(&M.lock);
}

void sh_memory_host_changed(void)
{
    gfx_shader_drop_memory();
}

int gfx_shader_raw_request(const char *line, char *reply, size_t cap)
{
    // The translator answers every line but an empty one; a line break would make two.
    if (!line || !*line || strpbrk(line, "\r\n"))
        return 0;
    return sh_service_call(std::string(line) + "\n", reply, cap);
}

// --- queries -----------------------------------------------------------------------------------

int gfx_shader_stage(const GfxShader *sh)
{
    return sh->stage;
}

const uint32_t *gfx_shader_spirv(const GfxShader *sh, uint32_t *words)
{
    if (words)
        *words = sh ? sh->words : 0;
    return sh ? sh->spirv : NULL;
}

int gfx_shader_resources(const GfxShader *sh, int kind, const GfxShaderRes **out)
{
    if (!sh || kind < 0 || kind > 3) {
        *out = NULL;
        return 0;
    }
    *out = sh->res[kind];
    return sh->nres[kind];
}

uint32_t gfx_shader_inputs(const GfxShader *sh, GfxShaderIo *io)
{
    if (io)
        memcpy(io, sh->in, sizeof sh->in);
    return sh->in_mask;
}

uint32_t gfx_shader_outputs(const GfxShader *sh, GfxShaderIo *io)
{
    if (io)
        memcpy(io, sh->out, sizeof sh->out);
    return sh->out_mask;
}

uint32_t gfx_shader_slot_mask(const GfxShader *sh, uint32_t *texs, uint32_t *imgs)
{
    if (texs)
        *texs = sh->slot_texs;
    if (imgs)
        *imgs = sh->slot_imgs;
    return sh->slot_m;
}

int gfx_shader_builtin_inputs(const GfxShader *sh)
{
    return sh->builtin_in;
}

const uint8_t *gfx_shader_input_id(const GfxShader *sh)
{
    return sh->iid;
}
