// Memory census and statistics: what the memory module holds and what it costs, as "mem: " log
// lines from the present path (most of them under the performance trace bit), and the dirty
// census of each submission, which counts how much of the bound CPU-visible pools the CPU wrote.
#include <stdlib.h>
#include <string.h>

#include "core/mem.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/nvn_api.h"
#include "runtime/trace.h"
#include "runtime/vk_memory_internal.h"

// Binding a pool stamps its record with the current submission number. Each traced submission
// without mirrors or shadow captures then closes that number, asks the write tracking about every
// import pool bound so far, and adds the written bytes to a frame total. The per-frame entry point
// folds that total into a window, prints it every 60 frames, and decides from the frame number
// which other lines are due. Pool lists and counts are built under the pool lock held shared, the
// dirty totals live under dirty_lock, and page stamps are queried and read under the generation
// lock.
enum { DC_CACHED = 0, DC_UNC = 1, DC_OTHER = 2, DC_N = 3 };
// WINDOW is both the length of a dirty window and the traced spacing of statistics blocks, in
// frames. GROUPS caps the distinct kind and flag pairs that a pool census lists separately.
enum { WINDOW = 60, GROUPS = 64, BUDGET_HEAPS = 16 };
// UNSYNCED marks a pool that was bound but that no census has reached yet, so there is no earlier
// generation to measure lazy writes from.
enum : uint64_t { GROUP_NEAR = 1 << 20, UNSYNCED = ~0ull };

// One layout serves the current frame (dfr) and the window (dwin), so folding is a sum field by
// field, except for sub_max, which keeps the larger value. The byte arrays are indexed by dirty
// class.
typedef struct DirtyAcc {
    uint64_t eager[DC_N], lazy[DC_N], first[DC_N]; // bytes
    uint64_t submits, queries, scan_ns, sub_max, frames;
} DirtyAcc;

// Guarded by dirty_lock; bound_sub of the records is read without it (atomic).
static PlatMutex dirty_lock;
// The number of the submission now being recorded. It never becomes 0, not even when it wraps.
static uint32_t dirty_sub = 1;
// The generation of the last census; pages stamped after it count as eagerly dirty in the next
// one.
static uint64_t dirty_gen;
// The ever counters only grow, while first_pending holds the sizes of newly bound pools until the
// next census moves them into the frame.
static uint64_t ever_n[DC_N], ever_bytes[DC_N], first_pending[DC_N];
// Recounted from zero by each census, so the log shows the state at the last submission and not a
// window average.
static uint64_t live_n[DC_N], live_bytes[DC_N], live_untracked;
static DirtyAcc dfr, dwin;
static uint32_t dwin_kib[WINDOW][DC_N];
static PoolRec **listed;
static int nlisted, caplisted;

// The frame at which the traffic window and the statistics block last started.
static uint64_t window_start, stats_frame;

// The order of the tests settles mixed flags: no CPU access wins over both cache flags, and cached
// wins over uncached. Pools that are not imports fall under other.
static int dirty_class(const PoolRec *r)
{
    if (r->kind != POOL_IMPORT || r->flags & VKM_CPU_NO_ACCESS)
        return DC_OTHER;
    if (r->flags & VKM_CPU_CACHED)
        return DC_CACHED;
    return r->flags & VKM_CPU_UNCACHED ? DC_UNC : DC_OTHER;
}

static double mib(uint64_t b)
{
    return (double)b / (double)VKM_MIB;
}

// Called with a pool's record when it is bound; null is ignored. The first bind of a pool in a
// submission takes the lock and later ones return early. While no census runs, dirty_sub stands
// still, so a stamped pool does not take the lock again.
void vk_mem_bound_note(void *pool)
{
    PoolRec *r = (PoolRec *)pool;
    if (!r || __atomic_load_n(&r->bound_sub, __ATOMIC_ACQUIRE) ==
                  __atomic_load_n(&dirty_sub, __ATOMIC_ACQUIRE))
        return;
    plat_mutex_lock(&dirty_lock);
    __atomic_store_n(&r->bound_sub, dirty_sub, __ATOMIC_RELEASE);
    // Two threads can both pass the unlocked test for the same pool; bufbound, tested under the
    // lock, keeps it from being counted twice.
    if (!r->bufbound) {
        int cls = dirty_class(r);
        r->bufbound = 1;
        r->synced_gen = UNSYNCED;
        ever_n[cls]++;
        ever_bytes[cls] += r->size;
        first_pending[cls] += r->size;
    }
    plat_mutex_unlock(&dirty_lock);
}

// --- the dirty census of a submission --------------------------------------------------------

static uint64_t page_lo(const PoolRec *r)
{
    // Tracking works in whole pages, so a pool is widened to them: lo 0x12345 with size 0x1000
    // spans 0x12000 to 0x14000, two pages.
    return r->lo & ~(VKM_PAGE - 1);
}

static uint64_t page_hi(const PoolRec *r)
{
    return vkm_round_up(r->lo + r->size, VKM_PAGE);
}

// Asks about groups of listed pools lying within 1 MiB of each other in one query; a group the
// tracking cannot tell about is asked about pool by pool.
static uint64_t query_groups_locked(uint64_t g)
{
    // The count includes the repeated queries for single pools: a refused group of three costs
    // four.
    uint64_t queries = 0;
    for (int i = 0; i < nlisted;) {
        int j = i + 1;
        uint64_t hi = page_hi(listed[i]);
        // The reach grows with each pool taken in. If hi is 0x500000, a pool whose first page is
        // 0x5f0000 joins, since the limit is 0x600000, and hi then moves to that pool's end if it
        // is higher. This relies on the list following the index order.
        while (j < nlisted && page_lo(listed[j]) <= hi + GROUP_NEAR)
            hi = vkm_max(hi, page_hi(listed[j++]));
        queries++;
        // Written pages in the span are stamped with g here, which is why this must run before the
        // pools are counted.
        int tracked = vk_mem_ww_query_locked(page_lo(listed[i]), hi, g);
        for (int k = i; k < j; k++) {
            listed[k]->untracked = 0;
            if (tracked)
                continue;
            queries++;
            listed[k]->untracked =
                !vk_mem_ww_query_locked(page_lo(listed[k]), page_hi(listed[k]), g);
        }
        i = j;
    }
    return queries;
}

typedef struct Count {
    uint64_t pages;
} Count;

static void count_run(void *ctx, uint64_t lo, uint64_t hi)
{
    ((Count *)ctx)->pages += (hi - lo) / VKM_PAGE;
}

static uint64_t stamped_bytes_locked(uint64_t lo, uint64_t hi, uint64_t since)
{
    // The range is empty when earlier pools already covered all of this pool's pages; the count is
    // then 0.
    Count c = {0};
    if (lo < hi)
        vk_mem_stamped_runs_locked(lo, hi, since, count_run, &c);
    return c.pages * VKM_PAGE;
}

// Counts each listed pool's pages the CPU wrote: since the last census (eager), and for a pool
// bound in the last submission since it was last synced (lazy).
static void count_pools_locked(uint32_t prev_sub, uint64_t prev_gen, uint64_t g,
                               uint64_t eager[DC_N], uint64_t lazy[DC_N])
{
    // The end of the pages already counted. Pools that share a page would both count it, so each
    // starts where the earlier ones ended: after a pool ending at page address 0x3000, one
    // starting at 0x2800 is counted from 0x3000, not 0x2000.
    uint64_t covered = 0;
    for (int i = 0; i < nlisted; i++) {
        PoolRec *r = listed[i];
        int cls = dirty_class(r);
        int bound_last = r->bound_sub == prev_sub;
        // Read before synced_gen is overwritten below, since the lazy count needs the generation
        // of the previous sync.
        uint64_t old = r->synced_gen;
        live_n[cls]++;
        live_bytes[cls] += r->size;
        // A pool not bound in the last submission keeps its old generation, so its writes add up
        // until a submission uses it again.
        if (old == UNSYNCED || bound_last)
            r->synced_gen = g;
        // Without tracking there are no stamps to count, so the pool's whole size goes to the
        // untracked total and adds nothing to eager or lazy.
        if (r->untracked) {
            live_untracked += r->size;
            continue;
        }
        uint64_t lo = vkm_max(page_lo(r), covered), hi = page_hi(r);
        covered = vkm_max(covered, hi);
        eager[cls] += stamped_bytes_locked(lo, hi, prev_gen);
        // A pool seen for the first time has no lazy bytes; its full size was already put into
        // first_pending when it was bound.
        if (bound_last && old != UNSYNCED)
            lazy[cls] += stamped_bytes_locked(lo, hi, old);
    }
}

static void list_bound_locked(void)
{
    // The array is kept between submissions for its capacity, but its record pointers are refilled
    // each time and are meant for use only while the pool lock is held.
    nlisted = 0;
    for (int i = 0; i < vk_mem_index.n; i++) {
        PoolRec *r = vk_mem_rec_at(i);
        if (r->kind != POOL_IMPORT || !r->bufbound)
            continue;
        if (nlisted == caplisted) {
            int cap = caplisted ? caplisted * 2 : 64;
            PoolRec **grown = (PoolRec **)realloc(listed, (size_t)cap * sizeof *grown);
            if (!grown)
                rt_fatal("vk: out of memory for the dirty census");
            listed = grown;
            caplisted = cap;
        }
        listed[nlisted++] = r;
    }
}

void vk_mem_dirty_submit(void)
{
    // Mirrors and shadow captures run their own queries at submit, so the census stays out of
    // those modes.
    if (!(rt_trace & RT_TRACE_PERF) || vk_mirror_on || vk_mem_shadow_captures())
        return;
    // Taken before the locks, so the reported scan time includes waiting for them.
    uint64_t t0 = plat_now_ns();
    uint64_t eager[DC_N] = {}, lazy[DC_N] = {};
    plat_mutex_lock_shared(&vk_mem_pool_lock);
    plat_mutex_lock(&dirty_lock);
    // The number under which the submission's binds were stamped. It is saved before the counter
    // moves on, and binds from here on belong to the next submission.
    uint32_t prev_sub = dirty_sub;
    __atomic_store_n(&dirty_sub, dirty_sub + 1 ? dirty_sub + 1 : 1, __ATOMIC_RELEASE);
    list_bound_locked();
    memset(live_n, 0, sizeof live_n);
    memset(live_bytes, 0, sizeof live_bytes);
    live_untracked = 0;
    plat_mutex_lock(&vk_mem_gen_lock);
    // A fresh generation is drawn before the queries, so what they stamp is newer than prev_gen.
    // Pages stamped by other queries since the last census are counted too.
    uint64_t g = vk_mem_gen_next_locked(), prev_gen = dirty_gen;
    dirty_gen = g;
    uint64_t queries = query_groups_locked(g);
    count_pools_locked(prev_sub, prev_gen, g, eager, lazy);
    plat_mutex_unlock(&vk_mem_gen_lock);
    uint64_t sub_bytes = 0;
    for (int c = 0; c < DC_N; c++) {
        dfr.eager[c] += eager[c];
        dfr.lazy[c] += lazy[c];
        dfr.first[c] += first_pending[c];
        first_pending[c] = 0;
        sub_bytes += eager[c];
    }
    dfr.submits++;
    dfr.queries += queries;
    dfr.scan_ns += plat_now_ns() - t0;
    dfr.sub_max = vkm_max(dfr.sub_max, sub_bytes);
    plat_mutex_unlock(&dirty_lock);
    plat_mutex_unlock_shared(&vk_mem_pool_lock);
}

// --- the lines ---------------------------------------------------------------------------------

static void vram_line(uint64_t frame)
{
    VkCtx *c = vk_ctx();
    if (!c)
        return;
    VmaBudget b[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(c->vma, b);
    uint64_t blocks = 0, block_bytes = 0, allocs = 0, alloc_bytes = 0;
    // Only device-local heaps are summed. Block bytes are what the allocator holds and allocation
    // bytes what it has handed out, so the difference is unused space within blocks.
    for (uint32_t h = 0; h < c->mem_props.memoryHeapCount && h < BUDGET_HEAPS; h++) {
        if (!(c->mem_props.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT))
            continue;
        blocks += b[h].statistics.blockCount;
        block_bytes += b[h].statistics.blockBytes;
        allocs += b[h].statistics.allocationCount;
        alloc_bytes += b[h].statistics.allocationBytes;
    }
    VkTexCensus t;
    vk_texture_census(&t);
    int64_t mirrors;
    double mirror_mib;
    vk_mem_mirror_device_local(&mirrors, &mirror_mib);
    rt_log("mem: vram frame %llu: vma %llu blocks %.0f MiB, %llu allocations %.0f MiB; textures "
           "live %llu (own memory %llu, %.0f MiB), released %llu (own memory %llu, %.0f MiB); "
           "mirrors %lld %.0f MiB; releases pending %d",
           (unsigned long long)frame, (unsigned long long)blocks, mib(block_bytes),
           (unsigned long long)allocs, mib(alloc_bytes), (unsigned long long)t.live,
           (unsigned long long)t.own_live, mib(t.bytes_live), (unsigned long long)t.released,
           (unsigned long long)t.own_released, mib(t.bytes_released), (long long)mirrors,
           mirror_mib, vk_mem_deferred_count());
}

static void fold_frame_locked(void)
{
    // The per-frame list has room for 60 entries; further frames still enter the window's sums.
    if (dwin.frames < WINDOW)
        for (int c = 0; c < DC_N; c++)
            dwin_kib[dwin.frames][c] = (uint32_t)(dfr.eager[c] >> 10);
    for (int c = 0; c < DC_N; c++) {
        dwin.eager[c] += dfr.eager[c];
        dwin.lazy[c] += dfr.lazy[c];
        dwin.first[c] += dfr.first[c];
    }
    dwin.submits += dfr.submits;
    dwin.queries += dfr.queries;
    dwin.scan_ns += dfr.scan_ns;
    dwin.sub_max = vkm_max(dwin.sub_max, dfr.sub_max);
    dwin.frames++;
    dfr = DirtyAcc{};
}

// Per class: the window's totals per frame, in MiB or as counts.
typedef struct Per3 {
    double v[DC_N];
} Per3;

// The stride picks one column out of interleaved data: fl + 1 with stride 2 reads entries 1, 3 and
// 5, the pool flush bytes of the three classes.
static Per3 per_frame_mib(const uint64_t *a, size_t stride, double frames)
{
    Per3 p;
    for (int c = 0; c < DC_N; c++)
        p.v[c] = mib(a[c * stride]) / frames;
    return p;
}

static Per3 per_frame(const uint64_t *a, size_t stride, double frames)
{
    Per3 p;
    for (int c = 0; c < DC_N; c++)
        p.v[c] = (double)a[c * stride] / frames;
    return p;
}

static void dirty_lines_locked(uint64_t frame)
{
    uint64_t fl[12]; // pool then buffer; cached, uncached, other; calls then bytes
    nvn_flush_stats(fl);
    // Both divisors fall back to 1, so a window without submissions prints zeros and does not
    // divide by zero.
    double n = dwin.frames ? (double)dwin.frames : 1.0;
    uint64_t eager = dwin.eager[0] + dwin.eager[1] + dwin.eager[2];
    double subs = dwin.submits ? (double)dwin.submits : 1.0;
    Per3 e = per_frame_mib(dwin.eager, 1, n), z = per_frame_mib(dwin.lazy, 1, n),
         f = per_frame_mib(dwin.first, 1, n), pc = per_frame(fl, 2, n),
         pm = per_frame_mib(fl + 1, 2, n), bc = per_frame(fl + 6, 2, n),
         bm = per_frame_mib(fl + 7, 2, n);
    rt_log("mem: dirty frame %llu: frames %llu submits_per_frame %.2f; per frame, "
           "cached/uncached/other: eager_mib %.3f/%.3f/%.3f lazy_mib %.3f/%.3f/%.3f first_mib "
           "%.3f/%.3f/%.3f flush_pool_calls %.1f/%.1f/%.1f flush_pool_mib %.3f/%.3f/%.3f "
           "flush_buf_calls %.1f/%.1f/%.1f flush_buf_mib %.3f/%.3f/%.3f; per submit: avg_mib %.3f "
           "max_mib %.3f; mirror: live_pools %llu/%llu/%llu live_mib %.1f/%.1f/%.1f ever_pools "
           "%llu/%llu/%llu ever_mib %.1f/%.1f/%.1f untracked_mib %.1f; cost: queries_per_frame "
           "%.1f scan_ms_per_frame %.3f",
           (unsigned long long)frame, (unsigned long long)dwin.frames, (double)dwin.submits / n,
           e.v[0], e.v[1], e.v[2], z.v[0], z.v[1], z.v[2], f.v[0], f.v[1], f.v[2], pc.v[0], pc.v[1],
           pc.v[2], pm.v[0], pm.v[1], pm.v[2], bc.v[0], bc.v[1], bc.v[2], bm.v[0], bm.v[1], bm.v[2],
           mib(eager) / subs, mib(dwin.sub_max), (unsigned long long)live_n[0],
           (unsigned long long)live_n[1], (unsigned long long)live_n[2], mib(live_bytes[0]),
           mib(live_bytes[1]), mib(live_bytes[2]), (unsigned long long)ever_n[0],
           (unsigned long long)ever_n[1], (unsigned long long)ever_n[2], mib(ever_bytes[0]),
           mib(ever_bytes[1]), mib(ever_bytes[2]), mib(live_untracked), (double)dwin.queries / n,
           (double)dwin.scan_ns / 1e6 / n);
    VkMemLine l = {};
    vk_mem_line_add(&l, "mem: dirty frames KiB cached/uncached/other:");
    for (uint64_t fr = 0; fr < dwin.frames && fr < WINDOW; fr++)
        vk_mem_line_add(&l, " %u/%u/%u", dwin_kib[fr][0], dwin_kib[fr][1], dwin_kib[fr][2]);
    rt_log("%s", l.text);
    dwin = DirtyAcc{};
}

// Folds on each call, so a frame without submissions still counts in the per-frame averages.
static void dirty_frame(uint64_t frame)
{
    plat_mutex_lock(&dirty_lock);
    fold_frame_locked();
    if (frame % WINDOW == 0)
        dirty_lines_locked(frame);
    plat_mutex_unlock(&dirty_lock);
}

static void write_watch_line(uint64_t frame, double frames)
{
    VkMemWwStats w;
    // Both sets of counters are fetched before the trace test, so an untraced block takes them as
    // well.
    vk_mem_ww_stats_take(&w);
    MemFreezeStats f;
    mem_freeze_stats(&f);
    if (!(rt_trace & RT_TRACE_PERF))
        return;
    rt_log("mem: write-watch frame %llu: per frame, every consumer: %.1f queries over %.1f MiB, "
           "%.3f ms (%.1f found %.0f written pages, %.3f ms); frozen %.0f MiB; since the last "
           "line: freezes %llu, thaws by a write %llu, by a file read or mapping change %llu, "
           "refused %llu",
           (unsigned long long)frame, (double)w.calls / frames, mib(w.bytes) / frames,
           (double)w.ns / 1e6 / frames, (double)w.dirty_calls / frames, (double)w.pages / frames,
           (double)w.dirty_ns / 1e6 / frames, mib(f.frozen_bytes), (unsigned long long)f.freezes,
           (unsigned long long)f.write_thaws, (unsigned long long)f.other_thaws,
           (unsigned long long)w.frz_refused);
}

static void statistics_block(uint64_t frame)
{
    // The divisor is the real distance to the previous block: 60 frames when traced, but 600 and
    // then 1200 for the untraced blocks at frames 600 and 1800.
    double frames = frame > stats_frame ? (double)(frame - stats_frame) : 1.0;
    stats_frame = frame;
    write_watch_line(frame, frames);
    vk_mem_mirror_census(frame);
    vk_mem_shadow_census(frame);
}

typedef struct Group {
    int kind;
    uint32_t flags;
    uint64_t n, bytes;
} Group;

static const char *kind_name(int kind)
{
    return kind == POOL_PHYS ? "physical" : kind == POOL_VIRT ? "virtual" : "import";
}

static void pool_census(uint64_t frame)
{
    // Indexed by pool kind, which runs from 1 to 3; slot 0 stays empty.
    uint64_t n[4] = {}, bytes[4] = {};
    int unbacked = 0, ngroups = 0;
    Group groups[GROUPS];
    plat_mutex_lock_shared(&vk_mem_pool_lock);
    for (int i = 0; i < vk_mem_index.n; i++) {
        const PoolRec *r = vk_mem_rec_at(i);
        n[r->kind]++;
        bytes[r->kind] += r->size;
        unbacked += r->kind == POOL_IMPORT && !r->buf;
        int g = 0;
        while (g < ngroups && (groups[g].kind != r->kind || groups[g].flags != r->flags))
            g++;
        // Once 64 groups exist, a pool with a new pair of kind and flags gets no group line,
        // though the totals by kind still include it.
        if (g == ngroups && ngroups < GROUPS)
            groups[ngroups++] = Group{r->kind, r->flags, 0, 0};
        if (g < ngroups) {
            groups[g].n++;
            groups[g].bytes += r->size;
        }
    }
    plat_mutex_unlock_shared(&vk_mem_pool_lock);
    rt_log("mem: census at frame %llu: import %llu pools %.1f MiB (%d without a GPU buffer), "
           "physical %llu pools %.1f MiB, virtual %llu pools %.1f MiB of address space",
           (unsigned long long)frame, (unsigned long long)n[POOL_IMPORT], mib(bytes[POOL_IMPORT]),
           unbacked, (unsigned long long)n[POOL_PHYS], mib(bytes[POOL_PHYS]),
           (unsigned long long)n[POOL_VIRT], mib(bytes[POOL_VIRT]));
    char names[160];
    for (int g = 0; g < ngroups; g++)
        rt_log("mem:   %s %#x %s: %llu pools, %.1f MiB", kind_name(groups[g].kind), groups[g].flags,
               vk_mem_flag_names(groups[g].flags, names, sizeof names),
               (unsigned long long)groups[g].n, mib(groups[g].bytes));
}

static void traffic_lines(uint64_t frame)
{
    // Indexed by traffic class, so the order must follow the class numbers and a new class needs a
    // name here. Class 0 is not printed.
    static const char *const classes[] = {
        "", "host CPU_NO_ACCESS", "host CPU_UNCACHED", "host CPU_CACHED", "device", "scratch"};
    int64_t t[VK_MCLS_N][VK_MUSE_N];
    vk_mem_traffic_take(t);
    uint64_t frames = frame > window_start ? frame - window_start : 1;
    rt_log("mem: traffic per frame over %llu frames, MiB (bound ranges, not bytes read): class: "
           "vertex index uniform storage indirect copy-src gpu-write cpu-read",
           (unsigned long long)frames);
    // Dividing by this gives MiB per frame: 629145600 bytes over 600 frames print as 1.00.
    double d = (double)frames * (double)VKM_MIB;
    for (int c = 1; c < VK_MCLS_N; c++)
        rt_log("mem:   %s: %.2f %.2f %.2f %.2f %.3f %.2f %.2f %.3f", classes[c], t[c][0] / d,
               t[c][1] / d, t[c][2] / d, t[c][3] / d, t[c][4] / d, t[c][5] / d, t[c][6] / d,
               t[c][7] / d);
    window_start = frame;
}

// Expects a frame number that rises by one per call, because the lines are chosen by exact values
// and multiples; frame 0 does nothing.
void vk_mem_census(uint64_t frame)
{
    int perf = (rt_trace & RT_TRACE_PERF) != 0;
    if (!frame)
        return;
    if (perf && frame % 600 == 0)
        vram_line(frame);
    if (perf && !vk_mirror_on && !vk_mem_shadow_captures())
        dirty_frame(frame);
    // With the trace bit a block comes every 60 frames, without it only at frames 600 and 1800.
    if (perf ? frame % WINDOW == 0 : frame == 600 || frame == 1800)
        statistics_block(frame);
    // The table is taken and thrown away here to restart the window, so the traffic lines at frame
    // 1800 cover frames 1200 to 1800 only. With tracing, later lines each cover 1800 frames.
    if (frame == 1200) {
        int64_t t[VK_MCLS_N][VK_MUSE_N];
        vk_mem_traffic_take(t);
        window_start = 1200;
    } else if (frame == 600 || (frame % 1800 == 0 && (frame == 1800 || perf))) {
        pool_census(frame);
        traffic_lines(frame);
    }
}
