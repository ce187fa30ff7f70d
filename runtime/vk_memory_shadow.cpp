// Shadow storage: a CPU-visible pool's Vulkan buffer is a host-visible copy of its guest memory.
// The CPU's writes are copied into the shadow before each submitted part (or from a submit-time
// capture), and what the GPU writes into the shadow is copied back into guest memory once it has
// finished; by default only the bytes the GPU changed, found against a snapshot of the shadow
// taken when the write was recorded, so that CPU writes made meanwhile survive.
//
// Repeated GPU writes of one range within one part (the commands recorded between two
// submissions) share the snapshot of the first: with a write of the range pending, the sync copy
// leaves the range alone, and the GPU changes the shadow only through work submitted earlier, so
// the second snapshot would be a copy of the first byte for byte. That holds only while no
// submitted GPU write over the range is still pending (checked when the first snapshot is taken:
// later ones are submitted after it) and the record that took it is pending; a submitted part, a
// replay start and a finalised pool end the sharing.
#include <stdlib.h>
#include <string.h>

#include "core/mem.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/vk_memory_internal.h"

enum { SNAP_CLASSES = 40, SNAP_MIN_CLASS = 4, SNAP_MAX_CLASS = 39, TOP_REVERTED = 6 };
enum { SHARE_FIRST = 64 };
enum : uint64_t { SNAP_HEADER = 16 };

typedef struct SRange {
    uint64_t lo, hi; // a pending GPU write of guest memory
    uint64_t g;      // the page generation when it was recorded
    uint32_t sub;    // the shadow submission it was recorded in
    uint64_t part;   // the part it was recorded in
    uint8_t *snap;   // the shadow's bytes before the write, or null
} SRange;

// A snapshot the part's later writes of exactly [lo, hi) may share; snap is null once the
// record that took it is written back.
typedef struct SShare {
    uint64_t lo, hi, part;
    uint8_t *snap;
    int wb; // a record holding snap has its write-back registered for this submission
} SShare;

typedef struct SDone {
    uint64_t lo, hi, seq;
} SDone;

typedef struct SApplied {
    uint64_t lo, hi, fence; // staged capture bytes copied into the shadow at fence
    const uint8_t *src;
} SApplied;

typedef struct SArena {
    StageArena *st;
    uint64_t fence;
} SArena;

typedef struct Reverted {
    uint64_t lo, size, bytes, count;
} Reverted;

typedef struct ShadowStats {
    uint64_t syncs, queries, bytes_in, untracked, bytes_back, sync_ns, diff_bytes;
    uint64_t pend_n, pend_bytes, pend_max, left_out_sync, cpu_pages, left_out_wb, wb_n, reverted;
    Reverted top[TOP_REVERTED];
} ShadowStats;

// Guarded by shadow_lock; the live counters too.
static PlatMutex shadow_lock;
static PoolRec **stouch;
static int nstouch, capstouch;
static SRange *spend;
static int nspend, capspend;
static uint32_t s_sub;
static uint64_t s_part = 1;
static SShare *sshare; // open addressing; entries of an earlier part are free slots
static uint32_t capshare, nshare;
static SDone *sdone;
static int nsdone, capsdone;
static uint64_t s_wbseq; // atomic
static SApplied *sapl;
static int nsapl, capsapl;
static SArena *sar;
static int nsar, capsar;
static int64_t live_n, live_bytes;
static ShadowStats st;
static int live_logged;

// Free snapshot blocks per size class, linked through their headers; a block in use holds the
// number of pending records that refer to it there (guarded by shadow_lock).
static PlatMutex snap_lock;
static uint8_t *snap_free[SNAP_CLASSES];

enum { WB_CHANGED = 0, WB_WHOLE = 1, WB_PAGES = 2 };

// The settings, read once from the process environment.
static int wb_full = -1, diag, skip_cpu;

static int env_is(const char *key, const char *value)
{
    const char *v = getenv(key);
    return v && strcmp(v, value) == 0;
}

static void read_settings(void)
{
    if (__atomic_load_n(&wb_full, __ATOMIC_ACQUIRE) >= 0)
        return;
    plat_mutex_lock(&shadow_lock);
    if (wb_full < 0) {
        diag = env_is("ZYQ_SHADOW_DIAG", "1");
        skip_cpu = env_is("ZYQ_SHADOW_WB_SKIP_CPU", "1");
        int full = env_is("ZYQ_SHADOW_WB", "full");
        if (full)
            rt_log("mem: shadow write-backs copy the whole range (ZYQ_SHADOW_WB=full)");
        if (diag || skip_cpu)
            rt_log("mem: shadow diagnostics %s, write-backs %s", diag ? "on" : "off",
                   skip_cpu ? "leave out pages the CPU wrote in flight" : "copy the whole range");
        __atomic_store_n(&wb_full, full, __ATOMIC_RELEASE);
    }
    plat_mutex_unlock(&shadow_lock);
}

static uint8_t *shadow_at(const PoolRec *r, uint64_t addr)
{
    return r->smap + (addr - r->import_lo);
}

static uint8_t *guest_at(uint64_t addr)
{
    return (uint8_t *)(uintptr_t)addr;
}

// --- snapshots ---------------------------------------------------------------------------------

int vk_mem_snap_class(uint64_t n)
{
    if (n > 1ull << SNAP_MAX_CLASS)
        return -1;
    int k = SNAP_MIN_CLASS;
    while ((1ull << k) < n)
        k++;
    return k;
}

// A block of the smallest class that holds n bytes; null when there is none to be had, which
// makes the write-back copy the whole range.
static uint8_t *snap_take(uint64_t n)
{
    int k = vk_mem_snap_class(n);
    if (k < 0)
        return nullptr;
    plat_mutex_lock(&snap_lock);
    uint8_t *b = snap_free[k];
    if (b)
        memcpy(&snap_free[k], b + 8, sizeof b);
    plat_mutex_unlock(&snap_lock);
    if (!b && !(b = (uint8_t *)malloc(SNAP_HEADER + (1ull << k))))
        return nullptr;
    uint64_t cls = (uint64_t)k, refs = 1;
    memcpy(b, &cls, sizeof cls);
    memcpy(b + 8, &refs, sizeof refs);
    return b + SNAP_HEADER;
}

static uint64_t snap_refs_add(uint8_t *p, int64_t d)
{
    uint64_t refs;
    memcpy(&refs, p - SNAP_HEADER + 8, sizeof refs);
    refs += (uint64_t)d;
    memcpy(p - SNAP_HEADER + 8, &refs, sizeof refs);
    return refs;
}

// Drops one record's reference; the last returns the block to its free list.
static void snap_give(uint8_t *p)
{
    if (!p || snap_refs_add(p, -1))
        return;
    uint8_t *b = p - SNAP_HEADER;
    uint64_t k;
    memcpy(&k, b, sizeof k);
    plat_mutex_lock(&snap_lock);
    memcpy(b + 8, &snap_free[k], sizeof b);
    snap_free[k] = b;
    plat_mutex_unlock(&snap_lock);
}

static void snap_free_all(void)
{
    plat_mutex_lock(&snap_lock);
    for (uint8_t *&head : snap_free)
        while (head) {
            uint8_t *b = head;
            memcpy(&head, b + 8, sizeof b);
            free(b);
        }
    plat_mutex_unlock(&snap_lock);
}

// --- copies between guest memory and the shadow --------------------------------------------------

// Copies guest bytes [a, b) into the shadow, leaving out the parts of pending GPU writes from
// entry `from` on: bytes the GPU is about to write are never overwritten with older ones.
static void sync_copy_locked(PoolRec *r, uint64_t a, uint64_t b, int from)
{
    for (int i = from; i < nspend && a < b; i++) {
        const SRange *p = &spend[i];
        if (p->hi <= a || p->lo >= b)
            continue;
        st.left_out_sync += vkm_min(b, p->hi) - vkm_max(a, p->lo);
        if (p->lo > a)
            sync_copy_locked(r, a, p->lo, i + 1);
        if (p->hi < b)
            sync_copy_locked(r, p->hi, b, i + 1);
        return;
    }
    if (a >= b)
        return;
    memcpy(shadow_at(r, a), guest_at(a), b - a);
    st.bytes_in += b - a;
}

static void sync_run(void *ctx, uint64_t lo, uint64_t hi)
{
    PoolRec *r = (PoolRec *)ctx;
    sync_copy_locked(r, vkm_max(lo, r->import_lo), vkm_min(hi, r->import_hi), 0);
}

// Equal stretches are passed over a block at a time with memcmp, which reads far faster than a
// loop of words; only blocks that differ are walked byte by byte.
uint64_t vk_mem_copy_changed(uint8_t *dst, const uint8_t *cur, const uint8_t *before, uint64_t n)
{
    const uint64_t BLOCK = 1024;
    uint64_t copied = 0;
    for (uint64_t i = 0; i < n;) {
        while (i + BLOCK <= n && memcmp(cur + i, before + i, BLOCK) == 0)
            i += BLOCK;
        uint64_t w1, w2;
        while (i + 8 <= n && (memcpy(&w1, cur + i, 8), memcpy(&w2, before + i, 8), w1 == w2))
            i += 8;
        while (i < n && cur[i] == before[i])
            i++;
        uint64_t j = i;
        while (j < n && cur[j] != before[j])
            j++;
        if (j > i) {
            memcpy(dst + i, cur + i, j - i);
            copied += j - i;
        }
        i = j;
    }
    return copied;
}

// Asks the written-page tracking about the non-frozen regions of [lo, hi) with generation g;
// 0 when some part is not write-watched.
static int query_unfrozen_locked(uint64_t lo, uint64_t hi, uint64_t g, uint64_t *queries)
{
    int tracked = 1;
    for (uint64_t r = lo / VKM_REGION; r * VKM_REGION < hi;) {
        if (r < VKM_REGIONS && mem_frozen(r * VKM_REGION)) {
            r++;
            continue;
        }
        uint64_t end = r + 1;
        while (end * VKM_REGION < hi && !(end < VKM_REGIONS && mem_frozen(end * VKM_REGION)))
            end++;
        tracked &=
            vk_mem_ww_query_locked(vkm_max(lo, r * VKM_REGION), vkm_min(hi, end * VKM_REGION), g);
        ++*queries;
        r = end;
    }
    return tracked;
}

// Ends the sharing: the GPU may change any shadow from now on (a part was submitted), or the
// records and shadows are not those the shared snapshots were taken of.
static void part_advance_locked(void)
{
    s_part++;
    nshare = 0;
}

// --- the touched list and the sync
// ----------------------------------------------------------------

void vk_mem_shadow_added(PoolRec *r)
{
    plat_mutex_lock(&shadow_lock);
    live_n++;
    live_bytes += (int64_t)(r->import_hi - r->import_lo);
    plat_mutex_unlock(&shadow_lock);
}

void vk_mem_shadow_forget(PoolRec *r)
{
    plat_mutex_lock(&shadow_lock);
    for (int i = 0; i < nstouch; i++)
        if (stouch[i] == r) {
            stouch[i] = stouch[--nstouch];
            break;
        }
    __atomic_store_n(&r->stouched, 0, __ATOMIC_RELEASE);
    part_advance_locked();
    live_n--;
    live_bytes -= (int64_t)(r->import_hi - r->import_lo);
    plat_mutex_unlock(&shadow_lock);
}

void vk_mem_shadow_touch(PoolRec *r)
{
    uint8_t was = 0;
    if (!__atomic_compare_exchange_n(&r->stouched, &was, 1, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED))
        return;
    plat_mutex_lock(&shadow_lock);
    vk_mem_grow((void **)&stouch, nstouch, &capstouch, sizeof *stouch);
    stouch[nstouch++] = r;
    plat_mutex_unlock(&shadow_lock);
}

static void untouch_all_locked(void)
{
    for (int i = 0; i < nstouch; i++)
        __atomic_store_n(&stouch[i]->stouched, 0, __ATOMIC_RELEASE);
    nstouch = 0;
}

// Copies what the CPU wrote into one touched shadow since it was last brought up to date.
static void sync_pool_locked(PoolRec *r)
{
    uint64_t g = vk_mem_gen_next_locked();
    if (!query_unfrozen_locked(r->import_lo, r->import_hi, g, &st.queries)) {
        sync_copy_locked(r, r->import_lo, r->import_hi, 0);
        st.untracked++;
        r->sgen = vk_mem_gen_current();
        return;
    }
    uint64_t old = r->sgen;
    r->sgen = vk_mem_gen_current();
    vk_mem_stamped_runs_locked(r->import_lo, r->import_hi, old, sync_run, r);
}

void vk_mem_shadow_refresh(PoolRec *r)
{
    plat_mutex_lock(&shadow_lock);
    plat_mutex_lock(&vk_mem_gen_lock);
    sync_pool_locked(r);
    st.syncs++;
    plat_mutex_unlock(&vk_mem_gen_lock);
    plat_mutex_unlock(&shadow_lock);
}

void vk_mem_shadow_sync(void)
{
    if (!vk_mem_mode.shadow)
        return;
    uint64_t t0 = plat_now_ns();
    plat_mutex_lock(&shadow_lock);
    part_advance_locked();
    if (!vk_mem_mode.shadow_cap) {
        plat_mutex_lock(&vk_mem_gen_lock);
        for (int i = 0; i < nstouch; i++)
            sync_pool_locked(stouch[i]);
        plat_mutex_unlock(&vk_mem_gen_lock);
        st.syncs += (uint64_t)nstouch;
    }
    untouch_all_locked();
    st.sync_ns += plat_now_ns() - t0;
    plat_mutex_unlock(&shadow_lock);
}

// --- pending GPU writes ------------------------------------------------------------------------

static uint64_t completed_value(void)
{
    return vk_sync_fence_done();
}

// Drops the staged capture bytes that are in their shadows by now, and hands back the arenas of
// completed prologues.
static void drop_completed_locked(void)
{
    uint64_t done = completed_value();
    int kept = 0;
    for (int i = 0; i < nsapl; i++)
        if (sapl[i].fence > done)
            sapl[kept++] = sapl[i];
    nsapl = kept;
    kept = 0;
    for (int i = 0; i < nsar; i++) {
        if (sar[i].fence > done)
            sar[kept++] = sar[i];
        else
            vk_mem_stage_done(sar[i].st);
    }
    nsar = kept;
}

static void overlay(uint8_t *dst, uint64_t dlo, uint64_t dhi, const uint8_t *src, uint64_t slo,
                    uint64_t shi)
{
    uint64_t lo = vkm_max(dlo, slo), hi = vkm_min(dhi, shi);
    if (lo < hi)
        memcpy(dst + (lo - dlo), src + (lo - slo), hi - lo);
}

// The shadow's bytes of [lo, hi) as the GPU will find them: with shadow capture, staged capture
// bytes not yet copied in count as there.
static uint8_t *snapshot_locked(PoolRec *r, uint64_t lo, uint64_t hi)
{
    uint8_t *snap = snap_take(hi - lo);
    if (!snap)
        return nullptr;
    if (!vk_mem_mode.shadow_cap)
        sync_copy_locked(r, lo, hi, 0);
    memcpy(snap, shadow_at(r, lo), hi - lo);
    if (vk_mem_mode.shadow_cap)
        for (int i = 0; i < nsapl; i++)
            overlay(snap, lo, hi, sapl[i].src, sapl[i].lo, sapl[i].hi);
    return snap;
}

// --- snapshots shared within a part --------------------------------------------------------------

static uint32_t share_slot(uint64_t lo, uint64_t hi)
{
    uint64_t h = (lo ^ (hi - lo) << 40) * 0x9E3779B97F4A7C15ull;
    return (uint32_t)(h >> 32) & (capshare - 1);
}

// The part's entry for exactly [lo, hi), or the free slot where it goes.
static SShare *share_find_locked(uint64_t lo, uint64_t hi)
{
    uint32_t i = share_slot(lo, hi);
    while (sshare[i].part == s_part && (sshare[i].lo != lo || sshare[i].hi != hi))
        i = (i + 1) & (capshare - 1);
    return &sshare[i];
}

static void share_grow_locked(void)
{
    SShare *old = sshare;
    uint32_t n = capshare;
    capshare = capshare ? capshare * 2 : (uint32_t)SHARE_FIRST;
    sshare = (SShare *)calloc(capshare, sizeof *sshare);
    if (!sshare)
        rt_fatal("vk: out of memory (upload bookkeeping)");
    for (uint32_t i = 0; i < n; i++)
        if (old[i].part == s_part)
            *share_find_locked(old[i].lo, old[i].hi) = old[i];
    free(old);
}

// A snapshot of [lo, hi) taken earlier in this part that is still the shadow's bytes, with one
// more reference; null when there is none. wb: the taker registers its write-back.
static uint8_t *share_take_locked(uint64_t lo, uint64_t hi, int wb)
{
    if (!nshare)
        return nullptr;
    SShare *e = share_find_locked(lo, hi);
    if (e->part != s_part || !e->snap)
        return nullptr;
    snap_refs_add(e->snap, 1);
    e->wb |= wb;
    return e->snap;
}

// Offers a fresh snapshot of [lo, hi) to the part's later writes of the range, unless a GPU
// write submitted earlier and still pending overlaps it: that one may change the shadow before
// a later write is recorded.
static void share_offer_locked(uint64_t lo, uint64_t hi, uint8_t *snap, int wb)
{
    for (int i = 0; i < nspend; i++)
        if (spend[i].part != s_part && spend[i].lo < hi && spend[i].hi > lo)
            return;
    if (2 * (nshare + 1) > capshare)
        share_grow_locked();
    SShare *e = share_find_locked(lo, hi);
    nshare += e->part != s_part;
    *e = SShare{lo, hi, s_part, snap, wb};
}

// A record written back no longer keeps the sync copy off its range.
static void share_withdraw_locked(const SRange *p)
{
    if (!nshare || !p->snap || p->part != s_part)
        return;
    SShare *e = share_find_locked(p->lo, p->hi);
    if (e->part == s_part && e->snap == p->snap)
        e->snap = nullptr;
}

static void pending_add_locked(uint64_t lo, uint64_t hi, uint8_t *snap)
{
    vk_mem_grow((void **)&spend, nspend, &capspend, sizeof *spend);
    spend[nspend++] = SRange{lo, hi, vk_mem_gen_current(), s_sub, s_part, snap};
    st.pend_n++;
    st.pend_bytes += hi - lo;
    st.pend_max = vkm_max(st.pend_max, hi - lo);
}

// 1 when the part holds a record of exactly [lo, hi) still pending whose write-back is
// registered for this submission: every record holding the range's shared snapshot is pending
// (a write-back of one withdraws it).
static int share_covered_locked(uint64_t lo, uint64_t hi)
{
    if (!nshare)
        return 0;
    SShare *e = share_find_locked(lo, hi);
    return e->part == s_part && e->snap && e->wb;
}

// Records a pending GPU write; with once, none when the part already holds one of exactly the
// range with its write-back registered (returns 0 then, else 1).
static int gpu_pending(uint64_t addr, uint64_t size, int once)
{
    if (!size || !vk_mem_mode.shadow || addr + size < addr)
        return 1;
    read_settings();
    uint64_t end = addr + size;
    // A write that shares a snapshot needs neither its pool nor its shadow.
    plat_mutex_lock(&shadow_lock);
    if (once && !wb_full && share_covered_locked(addr, end)) {
        plat_mutex_unlock(&shadow_lock);
        return 0;
    }
    uint8_t *snap = wb_full ? nullptr : share_take_locked(addr, end, once);
    if (snap) {
        pending_add_locked(addr, end, snap);
        plat_mutex_unlock(&shadow_lock);
        return 1;
    }
    plat_mutex_unlock(&shadow_lock);
    plat_mutex_lock_shared(&vk_mem_pool_lock);
    plat_mutex_lock(&shadow_lock);
    if (vk_mem_mode.shadow_cap)
        drop_completed_locked();
    PoolRec *r = wb_full ? nullptr : vk_mem_import_holding_locked(addr, end);
    if (r && r->smap && addr >= r->import_lo && end <= r->import_hi) {
        snap = snapshot_locked(r, addr, end);
        if (snap)
            share_offer_locked(addr, end, snap, once);
    }
    pending_add_locked(addr, end, snap);
    plat_mutex_unlock(&shadow_lock);
    plat_mutex_unlock_shared(&vk_mem_pool_lock);
    return 1;
}

void vk_mem_gpu_pending(uint64_t addr, uint64_t size)
{
    gpu_pending(addr, size, 0);
}

int vk_mem_gpu_pending_once(uint64_t addr, uint64_t size)
{
    return gpu_pending(addr, size, 1);
}

// --- write-backs -------------------------------------------------------------------------------

static int pending_of_locked(uint64_t lo, uint64_t hi)
{
    for (int i = 0; i < nspend; i++)
        if (spend[i].lo == lo && spend[i].hi == hi)
            return i;
    return -1;
}

static uint64_t bytes_differing(const uint8_t *a, const uint8_t *b, uint64_t n)
{
    uint64_t d = 0;
    for (uint64_t i = 0; i < n; i++)
        d += a[i] != b[i];
    return d;
}

static void note_reverted_locked(uint64_t lo, uint64_t size, uint64_t bytes)
{
    if (!bytes)
        return;
    st.reverted += bytes;
    Reverted *low = &st.top[0];
    for (Reverted &t : st.top) {
        if (t.lo == lo && t.size == size && t.count) {
            t.bytes += bytes;
            t.count++;
            return;
        }
        if (t.bytes < low->bytes)
            low = &t;
    }
    if (bytes > low->bytes)
        *low = Reverted{lo, size, bytes, 1};
}

// Page by page: a page the CPU wrote while the GPU write was in flight (stamped after the pending
// record's generation) would lose the CPU's bytes to the copy; they are counted, and with
// skip-CPU the page keeps them.
static uint64_t write_back_pages(PoolRec *r, uint64_t lo, uint64_t hi, const SRange *rec)
{
    uint64_t copied = 0, reverted = 0, cpu_pages = 0, left_out = 0, queries = 0;
    if (rec) {
        plat_mutex_lock(&vk_mem_gen_lock);
        query_unfrozen_locked(lo, hi, vk_mem_gen_next_locked(), &queries);
        plat_mutex_unlock(&vk_mem_gen_lock);
    }
    plat_mutex_lock_shared(&vk_mem_gen_lock);
    for (uint64_t a = lo; a < hi;) {
        uint64_t e = vkm_min((a & ~(VKM_PAGE - 1)) + VKM_PAGE, hi);
        if (rec && vk_mem_stamp_locked(a & ~(VKM_PAGE - 1)) > rec->g) {
            cpu_pages++;
            reverted += bytes_differing(guest_at(a), shadow_at(r, a), e - a);
            if (skip_cpu) {
                left_out += e - a;
                a = e;
                continue;
            }
        }
        memcpy(guest_at(a), shadow_at(r, a), e - a);
        copied += e - a;
        a = e;
    }
    plat_mutex_unlock_shared(&vk_mem_gen_lock);
    plat_mutex_lock(&shadow_lock);
    st.queries += queries;
    st.cpu_pages += cpu_pages;
    st.left_out_wb += left_out;
    st.wb_n++;
    note_reverted_locked(lo, hi - lo, reverted);
    plat_mutex_unlock(&shadow_lock);
    return copied;
}

static void write_back(uint64_t addr, uint64_t size)
{
    read_settings();
    uint64_t end = addr + size;
    plat_mutex_lock_shared(&vk_mem_pool_lock);
    PoolRec *r = vk_mem_import_holding_locked(addr, end);
    if (!r || !r->smap || addr < r->import_lo || end > r->import_hi) {
        plat_mutex_unlock_shared(&vk_mem_pool_lock);
        return;
    }
    plat_mutex_lock(&shadow_lock);
    int pi = pending_of_locked(addr, end);
    SRange rec = pi >= 0 ? spend[pi] : SRange{};
    int mode;
    if (!wb_full && pi >= 0 && rec.snap)
        mode = skip_cpu ? WB_PAGES : WB_CHANGED;
    else
        mode = diag || skip_cpu ? WB_PAGES : WB_WHOLE;
    plat_mutex_unlock(&shadow_lock);
    // Frozen memory is write-protected.
    mem_thaw(addr, size);
    uint64_t copied = size;
    if (mode == WB_CHANGED)
        copied = vk_mem_copy_changed(guest_at(addr), shadow_at(r, addr), rec.snap, size);
    else if (mode == WB_PAGES)
        copied = write_back_pages(r, addr, end, pi >= 0 ? &rec : nullptr);
    else
        memcpy(guest_at(addr), shadow_at(r, addr), size);
    plat_mutex_lock(&shadow_lock);
    st.bytes_back += copied;
    if (mode == WB_CHANGED)
        st.diff_bytes += copied;
    if (vk_mem_mode.shadow_cap) {
        vk_mem_grow((void **)&sdone, nsdone, &capsdone, sizeof *sdone);
        sdone[nsdone++] = SDone{addr, end, __atomic_add_fetch(&s_wbseq, 1, __ATOMIC_ACQ_REL)};
    }
    pi = pending_of_locked(addr, end);
    if (pi >= 0) {
        share_withdraw_locked(&spend[pi]);
        snap_give(spend[pi].snap);
        spend[pi] = spend[--nspend];
    }
    plat_mutex_unlock(&shadow_lock);
    plat_mutex_unlock_shared(&vk_mem_pool_lock);
}

void vk_gpu_written(uint64_t addr, uint64_t size)
{
    if (!size || addr + size < addr)
        return;
    if (vk_mem_mode.shadow)
        write_back(addr, size);
    vk_guest_written(addr, size);
}

int vk_mem_shadow_captures(void)
{
    return vk_mem_mode.shadow_cap && vk_mem_mode.shadow;
}

uint64_t vk_mem_shadow_wbseq(void)
{
    return __atomic_load_n(&s_wbseq, __ATOMIC_ACQUIRE);
}

// --- shadow captures ---------------------------------------------------------------------------

void vk_mem_shadow_begin(const MCap *cap)
{
    plat_mutex_lock(&shadow_lock);
    s_sub++;
    part_advance_locked();
    if (cap && cap->shadow) {
        int kept = 0;
        for (int i = 0; i < nsdone; i++)
            if (sdone[i].seq > cap->wbseq)
                sdone[kept++] = sdone[i];
        nsdone = kept;
    }
    plat_mutex_unlock(&shadow_lock);
}

// One capture range being applied: its bytes go to the copy list (staged) or into the shadow at
// once (live), except where a GPU write of an earlier submission is pending or a write-back that
// completed after the capture was taken holds newer bytes.
typedef struct Apply {
    MCap *cap;
    const CRange *c;
    uint64_t fence;
    VkBufferCopy *regions;
    int nregions, capregions;
    int live;
} Apply;

static int newer_than_capture_locked(const Apply *ap, uint64_t lo, uint64_t hi, uint64_t *olo,
                                     uint64_t *ohi, int *from)
{
    for (int i = *from; i < nspend + nsdone; i++) {
        uint64_t a, b;
        if (i < nspend) {
            if (spend[i].sub == s_sub)
                continue;
            a = spend[i].lo;
            b = spend[i].hi;
        } else {
            if (sdone[i - nspend].seq <= ap->cap->wbseq)
                continue;
            a = sdone[i - nspend].lo;
            b = sdone[i - nspend].hi;
        }
        if (b <= lo || a >= hi)
            continue;
        *olo = a;
        *ohi = b;
        *from = i + 1;
        return 1;
    }
    return 0;
}

static void apply_part_locked(Apply *ap, uint64_t lo, uint64_t hi, int from)
{
    if (lo >= hi)
        return;
    uint64_t olo, ohi;
    if (newer_than_capture_locked(ap, lo, hi, &olo, &ohi, &from)) {
        st.left_out_sync += vkm_min(hi, ohi) - vkm_max(lo, olo);
        if (olo > lo)
            apply_part_locked(ap, lo, olo, from);
        if (ohi < hi)
            apply_part_locked(ap, ohi, hi, from);
        return;
    }
    const CRange *c = ap->c;
    PoolRec *r = c->r;
    uint64_t start = r->import_lo + c->off;
    if (c->src == CR_UNSTAGED) {
        memcpy(shadow_at(r, lo), guest_at(lo), hi - lo);
        ap->live = 1;
        return;
    }
    uint64_t src = c->src + (lo - start);
    vk_mem_grow((void **)&ap->regions, ap->nregions, &ap->capregions, sizeof *ap->regions);
    ap->regions[ap->nregions++] = VkBufferCopy{src, lo - r->import_lo, hi - lo};
    vk_mem_grow((void **)&sapl, nsapl, &capsapl, sizeof *sapl);
    sapl[nsapl++] = SApplied{lo, hi, ap->fence, ap->cap->st->map + src};
}

// This submission's pending writes were snapshotted before the capture's bytes reached the
// shadow: the captured bytes are what the shadow will hold when the GPU writes.
static void refresh_snapshots_locked(const MCap *cap)
{
    for (int i = 0; i < nspend; i++) {
        SRange *p = &spend[i];
        if (p->sub != s_sub || !p->snap)
            continue;
        for (int k = 0; k < cap->n; k++) {
            const CRange *c = &cap->c[k];
            uint64_t lo = c->r->import_lo + c->off;
            const uint8_t *src =
                c->src == CR_UNSTAGED ? guest_at(lo) : (const uint8_t *)cap->st->map + c->src;
            overlay(p->snap, p->lo, p->hi, src, lo, lo + c->size);
        }
    }
}

static void record_copies(VkCommandBuffer cb, Apply *ap, PoolRec *r)
{
    if (ap->nregions)
        vkCmdCopyBuffer(cb, ap->cap->st->buf, r->buf, (uint32_t)ap->nregions, ap->regions);
    vk_mem_mark_used(r);
    ap->nregions = 0;
}

int vk_mem_shadow_apply(VkCommandBuffer cb, uint64_t fence, MCap *cap)
{
    int unstaged = 0;
    for (int i = 0; i < cap->n; i++)
        unstaged |= cap->c[i].src == CR_UNSTAGED;
    plat_mutex_lock(&shadow_lock);
    drop_completed_locked();
    plat_mutex_unlock(&shadow_lock);
    // Bytes that did not fit the arena are written into the shadows by the CPU right away, so
    // nothing submitted may still read them.
    if (unstaged)
        vk_sync_fence_wait(vk_sync_issued(), ~0ull);
    Apply ap = {cap, nullptr, fence, nullptr, 0, 0, 0};
    plat_mutex_lock(&shadow_lock);
    for (int i = 0; i < cap->n; i++) {
        ap.c = &cap->c[i];
        uint64_t lo = ap.c->r->import_lo + ap.c->off;
        apply_part_locked(&ap, lo, lo + ap.c->size, 0);
        if (i + 1 == cap->n || cap->c[i + 1].r != ap.c->r)
            record_copies(cb, &ap, ap.c->r);
    }
    refresh_snapshots_locked(cap);
    if (cap->st) {
        vk_mem_grow((void **)&sar, nsar, &capsar, sizeof *sar);
        sar[nsar++] = SArena{cap->st, fence};
        cap->st = nullptr;
    }
    int log_live = ap.live && !live_logged;
    live_logged |= ap.live;
    plat_mutex_unlock(&shadow_lock);
    free(ap.regions);
    if (log_live)
        rt_log("mem: a shadow capture did not fit a staging arena: copied live (the frame guard "
               "waits)");
    if (ap.live)
        vk_mem_live_read(fence);
    return ap.live;
}

// --- census and teardown -----------------------------------------------------------------------

static double mib(uint64_t b)
{
    return (double)b / (double)VKM_MIB;
}

void vk_mem_shadow_census(uint64_t frame)
{
    if (!vk_mem_mode.shadow)
        return;
    read_settings();
    plat_mutex_lock(&shadow_lock);
    ShadowStats s = st;
    st = ShadowStats{};
    int64_t n = live_n, bytes = live_bytes;
    int pending = nspend;
    plat_mutex_unlock(&shadow_lock);
    rt_log("mem: shadow at frame %llu: %lld pools %.1f MiB; since the last: %llu pool syncs, %llu "
           "queries, %.1f MiB copied in (%llu untracked), %.1f MiB written back, %.2f ms, %d GPU "
           "writes pending",
           (unsigned long long)frame, (long long)n, mib((uint64_t)bytes),
           (unsigned long long)s.syncs, (unsigned long long)s.queries, mib(s.bytes_in),
           (unsigned long long)s.untracked, mib(s.bytes_back), (double)s.sync_ns / 1e6, pending);
    if (!wb_full)
        rt_log("mem: shadow diff write-backs: %.2f MiB changed by the GPU copied back",
               mib(s.diff_bytes));
    if (!diag && !skip_cpu)
        return;
    rt_log("mem: shadow diag at frame %llu: GPU writes recorded %llu (%.1f MiB, largest %.2f MiB), "
           "CPU bytes left out of syncs while pending %.1f MiB; write-backs %llu: pages the CPU "
           "wrote in flight %llu, bytes reverted %llu, bytes left out %.2f MiB",
           (unsigned long long)frame, (unsigned long long)s.pend_n, mib(s.pend_bytes),
           mib(s.pend_max), mib(s.left_out_sync), (unsigned long long)s.wb_n,
           (unsigned long long)s.cpu_pages, (unsigned long long)s.reverted, mib(s.left_out_wb));
    for (const Reverted &t : s.top)
        if (t.bytes)
            rt_log("mem:   reverted %llu bytes in %llu write-backs of %#llx+%#llx",
                   (unsigned long long)t.bytes, (unsigned long long)t.count,
                   (unsigned long long)t.lo, (unsigned long long)t.size);
}

void vk_mem_shadow_shutdown(void)
{
    plat_mutex_lock(&shadow_lock);
    for (int i = 0; i < nspend; i++)
        snap_give(spend[i].snap);
    for (int i = 0; i < nsar; i++)
        vk_mem_stage_done(sar[i].st);
    untouch_all_locked();
    nspend = nsdone = nsapl = nsar = 0;
    part_advance_locked();
    live_n = live_bytes = 0;
    st = ShadowStats{};
    plat_mutex_unlock(&shadow_lock);
    snap_free_all();
}
