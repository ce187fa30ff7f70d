// Call capture.
//
// Records are appended to one buffer under `lock`; a frame that is kept hands its buffer to the
// writer through an 8-frame queue under `qlock`, so no file is written on an adding or
// presenting thread. Lock order: lock, then qlock. A capture file is replaced atomically: it is
// whole or absent, never torn by a crash mid-write.
#include "runtime/callcap.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

enum { QUEUE = 8, DIR_MAX = 1023 };

enum : uint64_t {
    MIB = 1ull << 20,
    FIRST_BUF = MIB,
    FINISH_NS = 4999999999,
    FINISH_STEP_MS = 5,
};

static const char MAGIC[8] = {'Z', 'Y', 'Q', 'C', 'C', 'A', 'P', '1'};

// A kept frame on its way to the writer, which owns and frees the buffer.
typedef struct CcFrame {
    uint8_t *buf;
    uint64_t n;
    uint64_t frame;
    uint64_t interval_ns;
    uint64_t nrec;
    uint64_t dropped;
} CcFrame;

static struct {
    PlatMutex lock;
    uint8_t *buf; // the current frame's records
    uint64_t n;   // bytes used
    uint64_t cap; // bytes allocated
    uint64_t nrec;
    uint64_t dropped;
    uint64_t limit; // bytes a frame may use

    PlatMutex qlock;
    PlatCond qcv;
    CcFrame q[QUEUE];
    int qhead, qn;
    int writing; // the writer holds a frame
    uint64_t thr_ns;
    uint64_t files;
    uint64_t files_max;
    uint64_t lost; // frames lost to a full queue
    char dir[DIR_MAX + 1];
} C;

int callcap_level;

uint64_t callcap_now(void)
{
    return plat_now_ns();
}

// --- the writer --------------------------------------------------------------------------------

static void frame_write(const CcFrame *f)
{
    char path[sizeof C.dir + 32];
    snprintf(path, sizeof path, "%s/f%06llu.ccap", C.dir, (unsigned long long)f->frame);
    CcFileHdr hdr;
    memcpy(hdr.magic, MAGIC, sizeof hdr.magic);
    hdr.frame = f->frame;
    hdr.interval_ns = f->interval_ns;
    hdr.nrec = f->nrec;
    hdr.dropped = f->dropped;
    const PlatBytes parts[2] = {{&hdr, sizeof hdr}, {f->buf, (size_t)f->n}};
    if (!plat_file_write_atomic_parts(path, parts, 2))
        rt_log("callcap: cannot write %s", path);
}

static void writer(void *arg)
{
    (void)arg;
    for (;;) {
        plat_mutex_lock(&C.qlock);
        while (!C.qn)
            plat_cond_wait(&C.qcv, &C.qlock);
        CcFrame f = C.q[C.qhead];
        C.qhead = (C.qhead + 1) % QUEUE;
        C.qn--;
        C.writing = 1;
        plat_mutex_unlock(&C.qlock);
        frame_write(&f);
        free(f.buf);
        plat_mutex_lock(&C.qlock);
        C.writing = 0;
        plat_cond_broadcast(&C.qcv);
        plat_mutex_unlock(&C.qlock);
    }
}

// --- start and finish --------------------------------------------------------------------------

// Milliseconds as nanoseconds, held inside the 64-bit range.
static uint64_t ms_to_ns(double ms)
{
    if (!(ms > 0))
        return 0;
    return ms < 1.8e13 ? (uint64_t)(ms * 1e6) : ~0ull;
}

static uint64_t positive(int v)
{
    return v > 0 ? (uint64_t)v : 0;
}

void callcap_init(void)
{
    const char *dir = cfg_get("ZYQ_CALLCAP");
    if (!dir)
        return;
    if (strlen(dir) > DIR_MAX) {
        rt_log("callcap: the folder name is longer than %d characters; off", DIR_MAX);
        return;
    }
    strcpy(C.dir, dir);
    plat_file_mkdir_p(C.dir);
    C.thr_ns = ms_to_ns(cfg_double("ZYQ_CALLCAP_MS", 10));
    C.limit = positive(cfg_int("ZYQ_CALLCAP_MB", 256)) * MIB;
    C.files_max = positive(cfg_int("ZYQ_CALLCAP_FILES", 300));
    if (!plat_thread_spawn(writer, NULL, "callcap", 0)) {
        rt_log("callcap: no writer thread; off");
        return;
    }
    __atomic_store_n(&callcap_level, 1, __ATOMIC_RELEASE);
    rt_log("callcap: the calls of frames over %.1f ms to %s (at most %llu files, %llu MiB a frame)",
           (double)C.thr_ns / 1e6, C.dir, (unsigned long long)C.files_max,
           (unsigned long long)(C.limit / MIB));
}

// The frames the writer holds or has queued; 0 when it is idle.
static int frames_pending(void)
{
    plat_mutex_lock(&C.qlock);
    int pending = C.writing + C.qn;
    plat_mutex_unlock(&C.qlock);
    return pending;
}

void callcap_finish(void)
{
    if (!C.dir[0])
        return;
    __atomic_store_n(&callcap_level, 0, __ATOMIC_RELEASE);
    uint64_t start = plat_now_ns();
    int pending;
    while ((pending = frames_pending()) && plat_now_ns() - start <= FINISH_NS)
        plat_sleep_ms(FINISH_STEP_MS);
    if (pending)
        rt_log("callcap: %d frames not written at exit (5 s)", pending);
}

// --- records and frames ------------------------------------------------------------------------

static uint64_t pad8(uint64_t n)
{
    return (n + 7) & ~7ull;
}

// Makes room for size more bytes: the buffer starts at 1 MiB and doubles; 0 when it cannot grow.
static int buf_reserve_locked(uint64_t size)
{
    uint64_t need = C.n + size;
    if (need <= C.cap)
        return 1;
    uint64_t cap = C.cap ? C.cap : FIRST_BUF;
    while (cap < need)
        cap *= 2;
    uint8_t *grown = (uint8_t *)realloc(C.buf, cap);
    if (!grown)
        return 0;
    C.buf = grown;
    C.cap = cap;
    return 1;
}

static void put_locked(const void *data, uint64_t n, uint64_t padded)
{
    if (n)
        memcpy(C.buf + C.n, data, n);
    memset(C.buf + C.n + n, 0, padded - n);
    C.n += padded;
}

void callcap_add(uint32_t kind, uint64_t ns, const CcBlob *blobs, int nb)
{
    if (!__atomic_load_n(&callcap_level, __ATOMIC_ACQUIRE))
        return;
    uint64_t size = sizeof(CcRec);
    for (int i = 0; i < nb; i++)
        size += sizeof(uint64_t) + pad8(blobs[i].n);
    CcRec rec = {kind, (uint32_t)nb, ns, (uint32_t)plat_thread_id(), 0};
    plat_mutex_lock(&C.lock);
    if (C.n + size > C.limit || !buf_reserve_locked(size)) {
        C.dropped++;
    } else {
        put_locked(&rec, sizeof rec, sizeof rec);
        for (int i = 0; i < nb; i++) {
            put_locked(&blobs[i].n, sizeof blobs[i].n, sizeof blobs[i].n);
            put_locked(blobs[i].p, blobs[i].n, pad8(blobs[i].n));
        }
        C.nrec++;
    }
    plat_mutex_unlock(&C.lock);
}

// Hands the current buffer to the writer; 0 when the queue is full and the frame is lost.
static int frame_queue_locked(uint64_t frame, uint64_t interval_ns)
{
    plat_mutex_lock(&C.qlock);
    int queued = C.qn < QUEUE;
    if (queued) {
        C.q[(C.qhead + C.qn) % QUEUE] = {C.buf, C.n, frame, interval_ns, C.nrec, C.dropped};
        C.qn++;
        plat_cond_signal(&C.qcv);
    } else if (!C.lost++) {
        rt_log("callcap: the writer is 8 frames behind; slow frames are lost meanwhile (logged "
               "once)");
    }
    plat_mutex_unlock(&C.qlock);
    return queued;
}

void callcap_frame(uint64_t frame, uint64_t interval_ns)
{
    if (!__atomic_load_n(&callcap_level, __ATOMIC_ACQUIRE))
        return;
    plat_mutex_lock(&C.lock);
    if (interval_ns > C.thr_ns && C.nrec && C.files < C.files_max &&
        frame_queue_locked(frame, interval_ns)) {
        C.buf = NULL;
        C.cap = 0;
        if (++C.files == C.files_max) {
            __atomic_store_n(&callcap_level, 0, __ATOMIC_RELEASE);
            rt_log("callcap: %llu files written, capture off", (unsigned long long)C.files_max);
        }
    }
    C.n = 0;
    C.nrec = 0;
    C.dropped = 0;
    plat_mutex_unlock(&C.lock);
}
