// The pipeline key file "pipeline-keys.bin": the pipeline states this runtime has built, as
// fixed-size records appended after a header, so that the next run can build them again before
// the game asks. Records are noted under the module lock and written outside it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/vk_pipeline_internal.h"

// Remembers across runs which pipeline states were used, each as one record. Opening loads the old
// records and enters their hashes in the seen set; keys_note then turns a state into a record
// without pointers and queues it if its hash is new; keys_flush takes the whole queue and appends
// it, or starts the file afresh while header_ok is zero. K.io admits one flush at a time and is
// taken before P.lock, which guards the queue. Functions that do not take P.lock themselves but
// touch K's lists rely on the caller to hold it.
static const char KEYS_NAME[] = "pipeline-keys.bin";
static const char KEYS_MAGIC[8] = {'J', 'Y', 'V', 'P', 'K', 'E', 'Y', 0};
enum { KEYS_VERSION = 3, SEEN_FIRST = 4096, PEND_FIRST = 64 };

typedef struct KeysHeader {
    char magic[8];
    uint32_t version;
    uint32_t rec_size;
} KeysHeader;

// Records go to disk as raw struct images. A change that keeps the size at 424 gets past the
// rec_size test, so it needs a new KEYS_VERSION.
static_assert(sizeof(KeysHeader) == 16 && sizeof(KeyRec) == 424, "the key file's layout");

KeyState K;

// FNV-1a over the whole record, padding included, which is why rec_fill zeroes it first. A hash of
// 0 becomes 1, since 0 marks a free slot in the seen set.
static uint64_t rec_hash(const KeyRec *r)
{
    const uint8_t *b = (const uint8_t *)r;
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < sizeof *r; i++)
        h = (h ^ b[i]) * 0x100000001b3ull;
    return h ? h : 1;
}

// The capacity must be a power of two for the mask to wrap, and a free slot must exist for the
// loop to end.
static void seen_insert(uint64_t *slots, uint32_t cap, uint64_t h)
{
    uint32_t at = (uint32_t)h & (cap - 1);
    while (slots[at])
        at = (at + 1) & (cap - 1);
    slots[at] = h;
}

int seen_add(uint64_t h)
{
    // Growing here keeps at least half the slots free, so the probe below ends: 4096 slots become
    // 8192 once 2048 hashes are held.
    if (K.seen_cap < 2 * K.seen_n + 2) {
        uint32_t cap = K.seen_cap ? 2 * K.seen_cap : (uint32_t)SEEN_FIRST;
        uint64_t *grown = (uint64_t *)calloc(cap, sizeof *grown);
        // Without memory the hash counts as new but is not stored: a record may then be written
        // twice, but it is not lost.
        if (!grown)
            return 1;
        for (uint32_t i = 0; i < K.seen_cap; i++)
            if (K.seen[i])
                seen_insert(grown, cap, K.seen[i]);
        free(K.seen);
        K.seen = grown;
        K.seen_cap = cap;
    }
    for (uint32_t at = (uint32_t)h & (K.seen_cap - 1);; at = (at + 1) & (K.seen_cap - 1)) {
        if (K.seen[at] == h)
            return 0;
        if (!K.seen[at]) {
            K.seen[at] = h;
            K.seen_n++;
            return 1;
        }
    }
}

// Appends n records to the pending list; 0 when it cannot grow.
static int pend_append(const KeyRec *r, uint32_t n)
{
    if (K.pend_n + n > K.pend_cap) {
        uint32_t cap = K.pend_cap ? K.pend_cap : (uint32_t)PEND_FIRST;
        // Doubling continues until the records fit: 60 held and 10 more outgrow 64 and give 128.
        while (cap < K.pend_n + n)
            cap *= 2;
        KeyRec *grown = (KeyRec *)realloc(K.pend, cap * sizeof *grown);
        // A failed realloc leaves the old block in place, so the records already pending survive.
        if (!grown)
            return 0;
        K.pend = grown;
        K.pend_cap = cap;
    }
    memcpy(K.pend + K.pend_n, r, n * sizeof *r);
    K.pend_n += n;
    return 1;
}

// Pointers mean nothing in the next run, so the shaders are named by their input ids and the
// copied pointers are cleared; left in, they would also change the hash from run to run.
void rec_fill(const VkPipeState *s, KeyRec *r)
{
    memset(r, 0, sizeof *r);
    memcpy(r->vs, gfx_shader_input_id(s->vs), sizeof r->vs);
    if (s->fs) {
        memcpy(r->fs, gfx_shader_input_id(s->fs), sizeof r->fs);
        r->has_fs = 1;
    }
    memcpy(&r->s, s, sizeof r->s);
    r->s.vs = r->s.fs = NULL;
    // States that differ only in prim_restart thus share one record.
    r->s.prim_restart = 0;
}

void keys_note(const VkPipeState *s)
{
    if (!vk_pipeline_async_on() || !K.path[0])
        return;
    KeyRec r;
    rec_fill(s, &r);
    if (seen_add(rec_hash(&r)))
        pend_append(&r, 1);
}

// Gives the index of the last separator of either kind, or -1. keys_path adds one: "a/b.bin" gives
// a folder part of 2 characters, a bare name gives 0.
long path_folder_len(const char *path)
{
    const char *cut = strrchr(path, '/');
    const char *back = strrchr(path, '\\');
    if (back && (!cut || back > cut))
        cut = back;
    return cut ? (long)(cut - path) : -1;
}

// The key file's path beside the cache file; 0 when it does not fit.
static int keys_path(const char *cache_path, char *out)
{
    size_t folder = (size_t)(path_folder_len(cache_path) + 1);
    // sizeof KEYS_NAME already counts the closing zero.
    if (folder + sizeof KEYS_NAME > PIPE_CACHE_PATH)
        return 0;
    memcpy(out, cache_path, folder);
    memcpy(out + folder, KEYS_NAME, sizeof KEYS_NAME);
    return 1;
}

static int header_valid(const uint8_t *data, size_t n)
{
    KeysHeader h;
    if (n < sizeof h)
        return 0;
    memcpy(&h, data, sizeof h);
    return !memcmp(h.magic, KEYS_MAGIC, sizeof h.magic) && h.version == KEYS_VERSION &&
           h.rec_size == sizeof(KeyRec);
}

void keys_open_locked(const char *cache_path)
{
    memset(K.path, 0, sizeof K.path);
    // While this is zero the next flush writes a new file with a header; the early returns below
    // rely on it.
    K.header_ok = 0;
    if (!cache_path[0] || !keys_path(cache_path, K.path))
        return;
    gfx_shader_record_at(K.path);
    size_t n = 0;
    uint8_t *data = (uint8_t *)plat_file_read(K.path, &n);
    if (!data) {
        if (plat_file_exists(K.path))
            rt_log("vk_pipeline: %s has another format or version; it is rewritten", K.path);
        return;
    }
    if (!header_valid(data, n)) {
        rt_log("vk_pipeline: %s has another format or version; it is rewritten", K.path);
        free(data);
        return;
    }
    K.header_ok = 1;
    size_t records = (n - sizeof(KeysHeader)) / sizeof(KeyRec);
    if (records) {
        K.file = (KeyRec *)malloc(records * sizeof(KeyRec));
        if (K.file) {
            memcpy(K.file, data + sizeof(KeysHeader), records * sizeof(KeyRec));
            K.file_n = records;
        }
    }
    free(data);
    // Known hashes keep keys_note from queueing a state the file already holds.
    for (size_t i = 0; i < K.file_n; i++)
        seen_add(rec_hash(&K.file[i]));
    if (n != sizeof(KeysHeader) + records * sizeof(KeyRec))
        K.header_ok = 0; // a torn tail: rewritten with the whole records
    // The rewrite empties the file, so its whole records must be queued again to survive.
    if (!K.header_ok && K.file_n)
        pend_append(K.file, (uint32_t)K.file_n);
}

// The seen set keeps the hashes, so dropping the records does not cause them to be noted again.
void keys_drop_file_locked(void)
{
    free(K.file);
    K.file = NULL;
    K.file_n = 0;
}

// Writes the records; 1 on success. *appended_at is the size before an append, or -1.
static int write_records(const KeyRec *r, uint32_t n, int append, int64_t *appended_at)
{
    *appended_at = append ? plat_file_size(K.path) : -1;
    FILE *f = fopen(K.path, append ? "ab" : "wb");
    if (!f)
        return 0;
    int ok = 1;
    if (!append) {
        KeysHeader h;
        memcpy(h.magic, KEYS_MAGIC, sizeof h.magic);
        h.version = KEYS_VERSION;
        h.rec_size = sizeof(KeyRec);
        ok = fwrite(&h, sizeof h, 1, f) == 1;
    }
    ok = ok && fwrite(r, sizeof *r, n, f) == n && fflush(f) == 0 && plat_file_sync(f);
    // The file is closed even after a failed write, and a failing close counts as a failed write
    // too.
    return fclose(f) == 0 && ok;
}

static void keys_failed(KeyRec *taken, uint32_t n, int append, int64_t size_before)
{
    rt_log("vk_pipeline: cannot write %s", K.path);
    // A partial record at the end would shift all later appends, so the file is cut back to its
    // old size. A failed rewrite needs no cut: header_ok is still zero and the next flush starts
    // over.
    if (append && (size_before < 0 || !plat_file_truncate(K.path, (uint64_t)size_before))) {
        rt_log("vk_pipeline: cannot cut %s back after the failed write: key writes stop for this "
               "run",
               K.path);
        plat_mutex_lock(&P.lock);
        K.path[0] = 0;
        plat_mutex_unlock(&P.lock);
        return;
    }
    plat_mutex_lock(&P.lock);
    // The records are copied behind those noted meanwhile; keys_flush still frees the taken block.
    int kept = pend_append(taken, n);
    plat_mutex_unlock(&P.lock);
    if (!kept)
        rt_log("vk_pipeline: %u key records dropped: out of memory", n);
}

void keys_flush(void)
{
    plat_mutex_lock(&K.io);
    plat_mutex_lock(&P.lock);
    KeyRec *taken = K.path[0] ? K.pend : NULL;
    uint32_t n = taken ? K.pend_n : 0;
    int append = K.header_ok;
    // Moving the list out lets other threads start a new one while this one is written.
    if (taken) {
        K.pend = NULL;
        K.pend_n = K.pend_cap = 0;
    }
    plat_mutex_unlock(&P.lock);
    if (n) {
        int64_t size_before;
        if (write_records(taken, n, append, &size_before)) {
            plat_mutex_lock(&P.lock);
            K.header_ok = 1;
            plat_mutex_unlock(&P.lock);
        } else
            keys_failed(taken, n, append, size_before);
    }
    free(taken);
    plat_mutex_unlock(&K.io);
}

size_t keys_pending(void)
{
    plat_mutex_lock(&P.lock);
    size_t n = K.pend_n;
    plat_mutex_unlock(&P.lock);
    return n;
}

void keys_reset_locked(void)
{
    free(K.seen);
    free(K.pend);
    free(K.file);
    // The memset would wipe the mutex as well, so its value is carried across.
    PlatMutex io = K.io;
    memset(&K, 0, sizeof K);
    K.io = io;
}
