// ASTC decoding of large images on a pool of "astc" worker threads. One image at a time uses
// the pool: its block rows are handed out in chunks from an atomic counter, so faster threads
// take more of them, and the caller decodes alongside the workers. A second caller that finds
// the pool busy decodes alone rather than wait.
#include "core/plat_once.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/tex.h"

enum {
    MIN_POOL_BLOCKS = 1024, // smaller images cost less than waking the workers
    MAX_POOL_CPUS = 10,
    SPARE_CPUS = 3, // processors left to the game, the replay and the rest
};

static struct {
    PlatOnce once;
    PlatMutex busy; // held by the one image using the pool
    PlatMutex lock;
    PlatCond work, done;
    int threads;
    uint64_t gen; // job generation, advanced for every image
    int active;   // workers that have not finished the current image
    const uint8_t *blocks;
    uint8_t *out;
    uint32_t width, height, bw, bh, bx, by;
    uint32_t chunk; // block rows per claim
    bool srgb;
    int32_t next; // the next unclaimed block row
} P;

int astc_pool_threads(int cpu_count)
{
    if (cpu_count < 4)
        return 0;
    return (cpu_count < MAX_POOL_CPUS ? cpu_count : MAX_POOL_CPUS) - SPARE_CPUS;
}

// Decodes chunks of block rows until none is left.
static void claim_rows(void)
{
    const int32_t rows = (int32_t)P.by, chunk = (int32_t)P.chunk;
    for (;;) {
        int32_t first = __atomic_fetch_add(&P.next, chunk, __ATOMIC_ACQ_REL);
        if (first >= rows)
            return;
        int32_t end = first + chunk < rows ? first + chunk : rows;
        astc_decode_rows(P.blocks, P.width, P.height, P.bw, P.bh, P.srgb, P.out, (uint32_t)first,
                         (uint32_t)end);
    }
}

static void worker(void *)
{
    uint64_t served = 0;
    for (;;) {
        plat_mutex_lock(&P.lock);
        while (P.gen == served)
            plat_cond_wait(&P.work, &P.lock);
        served = P.gen;
        plat_mutex_unlock(&P.lock);
        claim_rows();
        plat_mutex_lock(&P.lock);
        if (--P.active == 0)
            plat_cond_broadcast(&P.done);
        plat_mutex_unlock(&P.lock);
    }
}

static void pool_init(void)
{
    int want = astc_pool_threads(plat_cpu_count()), started = 0;
    while (started < want && plat_thread_spawn(worker, NULL, "astc", 0))
        started++;
    plat_mutex_lock(&P.lock);
    P.threads = started;
    plat_mutex_unlock(&P.lock);
    rt_log("tex_astc: %d ASTC decode workers", started);
}

void astc_decode_ldr_mt(const uint8_t *blocks, uint32_t width, uint32_t height, uint32_t bw,
                        uint32_t bh, bool srgb, uint8_t *rgba_out)
{
    if (bw < 4 || bw > 12 || bh < 4 || bh > 12)
        return;
    uint32_t bx = (width + bw - 1) / bw, by = (height + bh - 1) / bh;
    if (by < 2 || (uint64_t)bx * by < MIN_POOL_BLOCKS) {
        astc_decode_ldr(blocks, width, height, bw, bh, srgb, rgba_out);
        return;
    }
    plat_once(&P.once, pool_init);
    if (!P.threads || !plat_mutex_trylock(&P.busy)) {
        astc_decode_ldr(blocks, width, height, bw, bh, srgb, rgba_out);
        return;
    }
    uint32_t spread = 4 * (uint32_t)P.threads + 4;
    plat_mutex_lock(&P.lock);
    P.blocks = blocks, P.out = rgba_out;
    P.width = width, P.height = height, P.bw = bw, P.bh = bh, P.bx = bx, P.by = by;
    P.chunk = by < spread ? 1 : by / spread;
    P.srgb = srgb;
    __atomic_store_n(&P.next, 0, __ATOMIC_RELEASE);
    P.active = P.threads;
    P.gen++;
    plat_cond_broadcast(&P.work);
    plat_mutex_unlock(&P.lock);
    claim_rows();
    plat_mutex_lock(&P.lock);
    while (P.active)
        plat_cond_wait(&P.done, &P.lock);
    plat_mutex_unlock(&P.lock);
    plat_mutex_unlock(&P.busy);
}
