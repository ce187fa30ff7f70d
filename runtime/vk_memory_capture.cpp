// Submit-time captures and staging arenas: in mirror mode and with shadow capture, the bytes the
// CPU wrote into the mirrored (or shadow) pools since the last capture are copied into a staging
// arena on the game's thread when it submits, and travel with the submission to its replay,
// whose prologue copies them into the mirrors or shadows. The GPU then reads guest memory as it
// was at the submit call.
#include <stdlib.h>
#include <string.h>

#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/vk_memory_internal.h"

enum : uint64_t {
    ARENA_MIN = 1 << 20,
    ARENA_CAP = 64 << 20,          // a mirror capture's arena at most
    QUERIED_LOGGED = 256ull << 20, // captures that query more are logged
    STAGE_ALIGN = 16,
};
enum { FREE_ARENAS = 16, QUERY_LINES = 6 };

// The free arenas, guarded by stage_lock.
static PlatMutex stage_lock;
static StageArena *stage_free;
static int nfree;
static int arena_failed;
static uint64_t m_stage_bytes, m_stage_arena_n, m_stage_arena_bytes; // atomic

typedef struct Run {
    uint64_t first, last; // regions
} Run;

// Capture-time state, guarded by cap_lock.
static PlatMutex cap_lock;
static CRange *cr;
static int ncr, capcr;
static Run *runs;
static int nruns, capruns;
static int queried_lines;

// --- arenas ------------------------------------------------------------------------------------

static StageArena *take_free(uint64_t need)
{
    plat_mutex_lock(&stage_lock);
    StageArena **best = nullptr;
    for (StageArena **a = &stage_free; *a; a = &(*a)->next)
        if ((*a)->size >= need && (!best || (*a)->size < (*best)->size))
            best = a;
    StageArena *got = best ? *best : nullptr;
    if (got) {
        *best = got->next;
        nfree--;
    }
    plat_mutex_unlock(&stage_lock);
    return got;
}

static void destroy_arena(StageArena *a)
{
    vmaDestroyBuffer(vk_ctx()->vma, a->buf, a->alloc);
    free(a);
}

// The largest arena the device can make: its largest buffer and its largest single allocation,
// in whole arena steps. Asking for more is outside what the device promises (the allocation may
// even succeed on some drivers), so a larger arena is refused as a failed one.
static uint64_t arena_limit(void)
{
    VkPhysicalDeviceMaintenance4Properties m4 = {};
    m4.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES;
    VkPhysicalDeviceMaintenance3Properties m3 = {};
    m3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
    m3.pNext = &m4;
    VkPhysicalDeviceProperties2 props = {};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    props.pNext = &m3;
    vkGetPhysicalDeviceProperties2(vk_ctx()->phys, &props);
    uint64_t limit = vkm_min(m3.maxMemoryAllocationSize, m4.maxBufferSize);
    return limit / ARENA_MIN * ARENA_MIN;
}

StageArena *vk_mem_stage_get(uint64_t need)
{
    StageArena *a = take_free(need);
    if (a)
        return a;
    uint64_t size = vkm_max(ARENA_MIN, vkm_round_up(need, ARENA_MIN));
    VmaAllocationCreateFlags access = vk_mem_mode.shadow
                                          ? VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT
                                          : VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    a = size <= arena_limit() ? (StageArena *)calloc(1, sizeof *a) : nullptr;
    if (!a || vk_mem_host_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, access, &a->buf, &a->alloc,
                                 &a->map) != VK_SUCCESS) {
        free(a);
        if (!__atomic_exchange_n(&arena_failed, 1, __ATOMIC_ACQ_REL))
            rt_log("mem: staging arena of %.1f MiB failed: mirror copies read guest memory on the "
                   "GPU",
                   (double)size / (double)VKM_MIB);
        return nullptr;
    }
    a->size = size;
    __atomic_fetch_add(&m_stage_arena_n, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&m_stage_arena_bytes, size, __ATOMIC_RELAXED);
    return a;
}

void vk_mem_stage_done(StageArena *a)
{
    if (!a)
        return;
    plat_mutex_lock(&stage_lock);
    int keep = nfree < FREE_ARENAS;
    if (keep) {
        a->next = stage_free;
        stage_free = a;
        nfree++;
    }
    plat_mutex_unlock(&stage_lock);
    if (!keep)
        destroy_arena(a);
}

void vk_mem_stage_flush(StageArena *a)
{
    vmaFlushAllocation(vk_ctx()->vma, a->alloc, 0, VK_WHOLE_SIZE);
}

static void stage_due(void *arg, int)
{
    vk_mem_stage_done((StageArena *)arg);
}

void vk_mem_stage_done_at(StageArena *a, uint64_t fence)
{
    if (a)
        vk_mem_job_add(fence, stage_due, a);
}

void vk_mem_stage_stats(uint64_t *staged, uint64_t *arenas, uint64_t *arena_bytes)
{
    *staged = __atomic_exchange_n(&m_stage_bytes, 0, __ATOMIC_RELAXED);
    *arenas = __atomic_load_n(&m_stage_arena_n, __ATOMIC_RELAXED);
    *arena_bytes = __atomic_load_n(&m_stage_arena_bytes, __ATOMIC_RELAXED);
}

// --- collecting the written ranges -------------------------------------------------------------

static void add_range(PoolRec *r, uint64_t off, uint64_t size)
{
    if (!size)
        return;
    if (ncr && cr[ncr - 1].r == r && cr[ncr - 1].off + cr[ncr - 1].size == off) {
        cr[ncr - 1].size += size;
        return;
    }
    vk_mem_grow((void **)&cr, ncr, &capcr, sizeof *cr);
    cr[ncr++] = CRange{r, off, size, CR_UNSTAGED};
}

// Leaves out granules of a mirror that no draw used yet: their first use copies them whole.
static void add_used(PoolRec *r, uint64_t off, uint64_t size)
{
    if (!r->gsub) {
        add_range(r, off, size);
        return;
    }
    for (uint64_t a = off, end = off + size; a < end;) {
        uint64_t gend = vkm_min((a / VKM_GRANULE + 1) * VKM_GRANULE, end);
        if (vk_mem_granule(r, a / VKM_GRANULE))
            add_range(r, a, gend - a);
        a = gend;
    }
}

typedef struct Collect {
    PoolRec *r;
} Collect;

static void add_run(void *ctx, uint64_t lo, uint64_t hi)
{
    PoolRec *r = ((Collect *)ctx)->r;
    lo = vkm_max(lo, r->import_lo);
    hi = vkm_min(hi, r->import_hi);
    if (lo < hi)
        add_used(r, lo - r->import_lo, hi - lo);
}

// The pool's pages written after since: untracked regions whole, else the stamped pages.
static void collect_pool_locked(PoolRec *r, uint64_t since)
{
    Collect ctx = {r};
    for (uint64_t reg = r->import_lo / VKM_REGION; reg * VKM_REGION < r->import_hi; reg++) {
        uint64_t lo = vkm_max(r->import_lo, reg * VKM_REGION);
        uint64_t hi = vkm_min(r->import_hi, (reg + 1) * VKM_REGION);
        if (vk_mem_region_untracked_locked(reg))
            add_run(&ctx, lo, hi);
        else if (vk_mem_region_max_locked(reg) > since)
            vk_mem_stamped_runs_locked(lo, hi, since, add_run, &ctx);
    }
}

static int capturable(const PoolRec *r, int shadow)
{
    if (r->kind != POOL_IMPORT || !r->buf || r->import_hi <= r->import_lo ||
        r->import_hi > VKM_TRACKED)
        return 0;
    return shadow ? r->smap != nullptr
                  : __atomic_load_n(&r->mstate, __ATOMIC_ACQUIRE) != MS_REFUSED;
}

// Runs of regions over the capturable pools in index order; a pool joins the run when it starts
// within the gap setting of its end.
static void form_runs_locked(int shadow)
{
    nruns = 0;
    uint64_t gap = (uint64_t)vk_mem_mode.gap + 1;
    for (int i = 0; i < vk_mem_index.n; i++) {
        const PoolRec *r = vk_mem_rec_at(i);
        if (!capturable(r, shadow))
            continue;
        uint64_t first = r->import_lo / VKM_REGION, last = (r->import_hi - 1) / VKM_REGION;
        if (nruns && first <= runs[nruns - 1].last + gap) {
            runs[nruns - 1].last = vkm_max(runs[nruns - 1].last, last);
            continue;
        }
        vk_mem_grow((void **)&runs, nruns, &capruns, sizeof *runs);
        runs[nruns++] = Run{first, last};
    }
}

typedef struct CapStats {
    uint64_t pools, queries, queried, largest;
    int indexed;
} CapStats;

static void query_runs_locked(CapStats *s)
{
    for (int i = 0; i < nruns; i++) {
        s->queries += (uint64_t)vk_mem_region_pass_locked(runs[i].first, runs[i].last, 0);
        s->queried += (runs[i].last - runs[i].first + 1) * VKM_REGION;
    }
}

static void collect_mirrors_locked(CapStats *s)
{
    for (int i = 0; i < vk_mem_index.n; i++) {
        PoolRec *r = vk_mem_rec_at(i);
        if (!capturable(r, 0))
            continue;
        s->largest = vkm_max(s->largest, r->import_hi - r->import_lo);
        if (__atomic_load_n(&r->mstate, __ATOMIC_ACQUIRE) != MS_ON)
            continue;
        s->pools++;
        collect_pool_locked(r, r->mgen);
        r->mgen = vk_mem_gen_current();
        uint64_t off, size;
        if (vk_mem_flush_take(r, &off, &size))
            add_used(r, off, size);
    }
}

static void collect_shadows_locked(CapStats *s)
{
    for (int i = 0; i < vk_mem_index.n; i++) {
        PoolRec *r = vk_mem_rec_at(i);
        if (!capturable(r, 1))
            continue;
        s->pools++;
        collect_pool_locked(r, r->sgen);
        r->sgen = vk_mem_gen_current();
    }
}

// --- the capture -------------------------------------------------------------------------------

static int by_pool_and_offset(const void *a, const void *b)
{
    const CRange *x = (const CRange *)a, *y = (const CRange *)b;
    if (x->r != y->r)
        return (uintptr_t)x->r < (uintptr_t)y->r ? -1 : 1;
    return x->off < y->off ? -1 : x->off > y->off;
}

static void sort_and_merge(void)
{
    if (!ncr)
        return;
    qsort(cr, (size_t)ncr, sizeof *cr, by_pool_and_offset);
    int out = 0;
    for (int i = 0; i < ncr; i++) {
        CRange *last = out ? &cr[out - 1] : nullptr;
        if (last && last->r == cr[i].r && cr[i].off <= last->off + last->size) {
            last->size = vkm_max(last->off + last->size, cr[i].off + cr[i].size) - last->off;
            continue;
        }
        cr[out++] = cr[i];
    }
    ncr = out;
}

// Copies each range's guest bytes into one arena while they fit; the others are copied live.
static void stage_ranges(MCap *cap)
{
    uint64_t total = 0;
    for (int i = 0; i < ncr; i++)
        total += vkm_round_up(cr[i].size, STAGE_ALIGN);
    if (!vk_mem_mode.stage || !total)
        return;
    // A shadow capture is staged whole when the device can hold it; what does not fit the
    // largest arena is copied live.
    cap->st = vk_mem_stage_get(vkm_min(total, cap->shadow ? arena_limit() : ARENA_CAP));
    if (!cap->st)
        return;
    // The completion thread may be writing GPU results back into these pages meanwhile: guest
    // memory is shared with the GPU without order, as on the console. Bytes a write-back still in
    // flight at the capture (or finished after it) may have torn are left out when the capture
    // is applied, since the mirror or shadow already holds the GPU's result there.
    uint64_t cursor = 0;
    GUEST_READS_BEGIN();
    for (int i = 0; i < ncr; i++) {
        if (cursor + cr[i].size > cap->st->size)
            continue;
        memcpy(cap->st->map + cursor, (const void *)(uintptr_t)(cr[i].r->import_lo + cr[i].off),
               cr[i].size);
        cr[i].src = cursor;
        cursor += vkm_round_up(cr[i].size, STAGE_ALIGN);
    }
    GUEST_READS_END();
    vk_mem_stage_flush(cap->st);
    __atomic_fetch_add(&m_stage_bytes, cursor, __ATOMIC_RELAXED);
}

static void take_ranges(MCap *cap)
{
    if (!ncr)
        return;
    cap->c = (CRange *)malloc((size_t)ncr * sizeof *cap->c);
    if (!cap->c)
        rt_fatal("vk: out of memory (mirror capture)");
    memcpy(cap->c, cr, (size_t)ncr * sizeof *cap->c);
    cap->n = ncr;
}

void *vk_mem_capture(void)
{
    MCap *cap = (MCap *)calloc(1, sizeof *cap);
    if (!cap)
        rt_fatal("vk: out of memory (mirror capture)");
    uint64_t t0 = plat_now_ns();
    int shadow = !vk_mirror_on && vk_mem_shadow_captures();
    CapStats s = {};
    plat_mutex_lock(&cap_lock);
    plat_mutex_lock_shared(&vk_mem_pool_lock);
    plat_mutex_lock(&vk_mem_gen_lock);
    vk_mem_epoch_advance_locked();
    ncr = nruns = 0;
    if (vk_mirror_on || shadow) {
        form_runs_locked(shadow);
        query_runs_locked(&s);
        if (shadow)
            collect_shadows_locked(&s);
        else
            collect_mirrors_locked(&s);
    }
    s.indexed = vk_mem_index.n;
    cap->shadow = shadow;
    cap->gen = vk_mem_gen_next_locked();
    for (int i = 0; i < nruns; i++)
        vk_mem_regions_captured_locked(runs[i].first, runs[i].last, cap->gen);
    vk_mem_freeze_pass_locked();
    plat_mutex_unlock(&vk_mem_gen_lock);
    plat_mutex_unlock_shared(&vk_mem_pool_lock);
    if (!shadow && s.queried > QUERIED_LOGGED && queried_lines < QUERY_LINES) {
        queried_lines++;
        rt_log("mem: mirror capture queried %llu MiB in %d pools (largest import %llu MiB)",
               (unsigned long long)(s.queried >> 20), s.indexed,
               (unsigned long long)(s.largest >> 20));
    }
    cap->done = vk_sync_fence_done();
    cap->wbseq = vk_mem_shadow_wbseq();
    sort_and_merge();
    stage_ranges(cap);
    take_ranges(cap);
    plat_mutex_unlock(&cap_lock);
    vk_mem_mirror_note_capture(s.pools, s.queries, s.queried, plat_now_ns() - t0);
    return cap;
}

void vk_mem_capture_release(MCap *cap)
{
    if (!cap)
        return;
    vk_mem_stage_done(cap->st);
    free(cap->c);
    free(cap);
}

void vk_mem_capture_drop(void *cap)
{
    vk_mem_capture_release((MCap *)cap);
}

void vk_mem_capture_shutdown(void)
{
    plat_mutex_lock(&stage_lock);
    StageArena *a = stage_free;
    stage_free = nullptr;
    nfree = 0;
    plat_mutex_unlock(&stage_lock);
    while (a) {
        StageArena *next = a->next;
        destroy_arena(a);
        a = next;
    }
}
