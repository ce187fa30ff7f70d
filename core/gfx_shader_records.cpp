// Stored requests: every request answered while recording is on is kept, in its canonical form,
// in "shader-requests.bin" beside the pipeline key file, so that a later run can translate the
// shaders its recorded pipelines need before the game asks (prewarm), list them for the library
// prebuild, or fill the disk cache with all of them (--prepare-shaders).
//
// The file: 8 bytes "ZYQSRQ01", then per request its byte count (u32), its id (32 bytes) and
// its bytes. A damaged or cut record ends the list; the next flush rewrites the file whole.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "core/gfx_shader_internal.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

static const char RECORDS_NAME[] = "shader-requests.bin";
static const char RECORDS_MAGIC[8] = {'Z', 'Y', 'Q', 'S', 'R', 'Q', '0', '1'};

enum { PREWARM_STACK = 1 << 20 };

static struct {
    PlatMutex lock;
    std::string path; // the file; empty while nothing is recorded
    std::vector<ShRequest> list;
    std::unordered_map<std::string, size_t> index; // id bytes to position in list
    size_t unwritten;                              // records added since the last flush
} R;

static std::string id_key(const uint8_t iid[32])
{
    return std::string((const char *)iid, 32);
}

static void add_locked(const ShRequest &r)
{
    if (R.index.count(id_key(r.iid)))
        return;
    R.index[id_key(r.iid)] = R.list.size();
    R.list.push_back(r);
}

// The records of the file at path; those before the first damaged one when it is damaged.
static size_t load_locked(const std::string &path)
{
    size_t size = 0;
    const uint8_t *data = (const uint8_t *)plat_file_read(path.c_str(), &size);
    size_t at = sizeof RECORDS_MAGIC, loaded = 0;
    if (data && size >= at && !memcmp(data, RECORDS_MAGIC, sizeof RECORDS_MAGIC)) {
        while (size - at >= 36) {
            uint32_t n;
            memcpy(&n, data + at, 4);
            ShRequest r;
            if (n > size - at - 36 || !sh_request_parse(data + at + 36, n, &r) ||
                memcmp(r.iid, data + at + 4, 32))
                break;
            add_locked(r);
            loaded++;
            at += 36 + n;
        }
        if (at != size)
            rt_log("shader: %s is damaged after %zu requests; the rest is dropped", path.c_str(),
                   loaded);
    }
    free((void *)data);
    return loaded;
}

// Starts recording into the file at path unless it already does, reading what it holds.
static void open_locked(const std::string &path)
{
    if (R.path == path)
        return;
    R.path = path;
    size_t loaded = load_locked(path);
    rt_log("shader: %zu stored requests in %s", loaded, path.c_str());
}

static std::string folder_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? std::string(path, (size_t)(slash - path)) : std::string(".");
}

void gfx_shader_record_at(const char *key_file)
{
    plat_mutex_lock(&R.lock);
    open_locked(folder_of(key_file) + "/" + RECORDS_NAME);
    plat_mutex_unlock(&R.lock);
}

void sh_records_note(const ShRequest *r)
{
    plat_mutex_lock(&R.lock);
    if (!R.path.empty() && !R.index.count(id_key(r->iid))) {
        add_locked(*r);
        R.unwritten++;
    }
    plat_mutex_unlock(&R.lock);
}

int sh_records_find(const uint8_t iid[32], ShRequest *out)
{
    plat_mutex_lock(&R.lock);
    auto it = R.index.find(id_key(iid));
    if (it != R.index.end())
        *out = R.list[it->second];
    plat_mutex_unlock(&R.lock);
    return it != R.index.end();
}

void gfx_shader_record_flush(int final)
{
    plat_mutex_lock(&R.lock);
    if (R.path.empty() || !R.unwritten) {
        plat_mutex_unlock(&R.lock);
        return;
    }
    std::string file(RECORDS_MAGIC, sizeof RECORDS_MAGIC);
    for (const ShRequest &r : R.list) {
        uint32_t n = (uint32_t)r.blob.size();
        file.append((const char *)&n, 4);
        file.append((const char *)r.iid, 32);
        file += r.blob;
    }
    int ok = plat_file_write_atomic(R.path.c_str(), file.data(), file.size());
    if (ok)
        R.unwritten = 0;
    std::string path = R.path;
    size_t count = R.list.size();
    plat_mutex_unlock(&R.lock);
    if (!ok)
        rt_log("shader: cannot write %s: its new requests are written at the next save",
               path.c_str());
    else if (final)
        rt_log("shader: %zu requests stored in %s", count, path.c_str());
}

size_t gfx_shader_warm_list(GfxWarmEnt **out)
{
    plat_mutex_lock(&R.lock);
    size_t n = R.list.size();
    GfxWarmEnt *list = (GfxWarmEnt *)calloc(n ? n : 1, sizeof *list);
    for (size_t i = 0; list && i < n; i++) {
        memcpy(list[i].iid, R.list[i].iid, 32);
        list[i].stage = (uint8_t)sh_request_head(&R.list[i])->stage;
    }
    plat_mutex_unlock(&R.lock);
    *out = list;
    return list ? n : 0;
}

// --- prewarm -----------------------------------------------------------------------------------

typedef struct Prewarm {
    const uint8_t *ids;
    GfxShader **shaders;
    size_t n;
    size_t next; // the next index to take, atomically
} Prewarm;

static void prewarm_main(void *arg)
{
    Prewarm *p = (Prewarm *)arg;
    for (;;) {
        size_t i = __atomic_fetch_add(&p->next, 1, __ATOMIC_RELAXED);
        if (i >= p->n)
            return;
        p->shaders[i] = gfx_shader_load_input(p->ids + 32 * i, 1);
    }
}

void gfx_shader_prewarm(const uint8_t *ids, size_t n, GfxShader **shaders, int processors, int jobs)
{
    (void)processors; // the translators do the work; their number is the limit
    if (!n)
        return;
    uint64_t t0 = plat_now_ns(), requests = gfx_shader_requests(), hits = gfx_shader_cache_hits();
    int threads = jobs < 1 ? 1 : (size_t)jobs < n ? jobs : (int)n;
    sh_service_jobs(threads);
    Prewarm p = {ids, shaders, n, 0};
    std::vector<PlatThread *> started;
    for (int i = 0; i < threads; i++)
        if (PlatThread *t = plat_thread_new_ex(prewarm_main, &p, "shader prewarm", PREWARM_STACK))
            started.push_back(t);
    if (started.empty())
        prewarm_main(&p);
    for (PlatThread *t : started)
        plat_thread_join(t);
    sh_service_jobs(0);
    size_t ready = 0;
    for (size_t i = 0; i < n; i++)
        ready += shaders[i] != NULL;
    rt_log("shader: prewarm: %zu of %zu shaders ready (%llu translated, %llu from the disk "
           "cache) in %.0f ms with %d translators",
           ready, n, (unsigned long long)(gfx_shader_requests() - requests),
           (unsigned long long)(gfx_shader_cache_hits() - hits), (plat_now_ns() - t0) / 1e6,
           threads);
}

int gfx_shader_prepare_seed(const char *folder, int processors, int jobs)
{
    std::string path = std::string(folder) + "/" + RECORDS_NAME;
    if (!plat_file_exists(path.c_str())) {
        fprintf(stderr, "prepare-shaders: no %s (the game stores its shader requests there)\n",
                path.c_str());
        return 1;
    }
    plat_mutex_lock(&R.lock);
    open_locked(path);
    std::string ids;
    for (const ShRequest &r : R.list)
        ids.append((const char *)r.iid, 32);
    plat_mutex_unlock(&R.lock);
    size_t n = ids.size() / 32;
    std::vector<GfxShader *> shaders(n, nullptr);
    gfx_shader_prewarm((const uint8_t *)ids.data(), n, shaders.data(), processors, jobs);
    size_t ready = 0;
    for (GfxShader *sh : shaders)
        ready += sh != NULL;
    printf("prepare-shaders: %zu of %zu stored shader requests are in the shader cache\n", ready,
           n);
    return 0;
}
