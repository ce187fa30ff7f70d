// Change tracking of guest and GPU writes: a generation stamp per 4 KiB guest page, so that every
// consumer (texture registry, mirrors, shadows, replay recorder) can ask what changed since the
// generation it last saw, although the platform's written-page report forgets each page once it
// has reported it.
//
// Generations are 64-bit: a consumer that remembers one can never see the counter wrap around
// past it and take an old write for none.
#include <stdlib.h>
#include <string.h>

#include "core/mem.h"
#include "core/rt_core.h"
#include "runtime/callcap.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/vk_memory_internal.h"

constexpr uint64_t CHUNK = 256 << 20;
constexpr uint64_t CHUNKS = VKM_TRACKED / CHUNK;
constexpr uint64_t CHUNK_PAGES = CHUNK / VKM_PAGE;
enum {
    QUERY_MAX = 65536,  // page addresses per written-page report
    FREEZE_TRIES = 32,  // freeze attempts per capture
    BRIDGE_FROZEN = 16, // frozen regions a capture's query may run across
};

// All of the following is guarded by gen_lock, except gen_now (atomic) and the snapshot counters
// (atomic, counted under the shared lock).
PlatMutex vk_mem_gen_lock;
static uint64_t gen_now;
static uint64_t *gen_chunk[CHUNKS];
static uint64_t reg_max[VKM_REGIONS];
static uint32_t reg_last[VKM_REGIONS];  // the write-watch epoch of the region's last stamp
static uint32_t reg_tried[VKM_REGIONS]; // the epoch it was last put forward for freezing
static uint32_t ww_ep = 1;
static uint32_t snap_at[VKM_REGIONS];
static uint8_t snap_untracked[VKM_REGIONS];
static uint64_t snap_capgen[VKM_REGIONS];
static uint64_t cur_gen; // atomic
static int freeze_held, freeze_saved;
static uint32_t *fcand;
static int nfcand, capfcand;
static uint64_t *query_pages, *record_pages;
static uint32_t *query_rel;
static VkMemWwStats ww;
static uint64_t n_snap_checks, n_snap_calls, n_snap_untracked;

static uint64_t page_down(uint64_t a)
{
    return a & ~(VKM_PAGE - 1);
}

// The end of a range clipped to the tracked space and rounded up to a page.
static uint64_t tracked_end(uint64_t addr, uint64_t size)
{
    uint64_t end = addr + size < addr ? VKM_TRACKED : vkm_min(addr + size, VKM_TRACKED);
    return vkm_round_up(end, VKM_PAGE);
}

static int region_frozen(uint64_t r)
{
    return r < VKM_REGIONS && mem_frozen(r * VKM_REGION);
}

uint64_t vk_mem_gen_current(void)
{
    return __atomic_load_n(&gen_now, __ATOMIC_ACQUIRE);
}

uint64_t vk_mem_gen_next_locked(void)
{
    return __atomic_add_fetch(&gen_now, 1, __ATOMIC_ACQ_REL);
}

void vk_mem_set_cur_gen(uint64_t gen)
{
    __atomic_store_n(&cur_gen, gen, __ATOMIC_RELEASE);
}

uint64_t vk_mem_cur_gen(void)
{
    return __atomic_load_n(&cur_gen, __ATOMIC_ACQUIRE);
}

// --- stamps ------------------------------------------------------------------------------------

static uint64_t *chunk_of(uint64_t page)
{
    uint64_t **c = &gen_chunk[page / CHUNK];
    if (!*c && !(*c = (uint64_t *)calloc(CHUNK_PAGES, sizeof **c)))
        rt_fatal("vk: out of memory for page generations");
    return *c;
}

void vk_mem_stamp_range_locked(uint64_t lo, uint64_t hi, uint64_t g)
{
    hi = tracked_end(hi, 0);
    for (uint64_t p = page_down(lo); p < hi; p += VKM_PAGE) {
        chunk_of(p)[(p / VKM_PAGE) % CHUNK_PAGES] = g;
        uint64_t r = p / VKM_REGION;
        reg_max[r] = vkm_max(reg_max[r], g);
        reg_last[r] = ww_ep;
    }
}

uint64_t vk_mem_stamp_locked(uint64_t page)
{
    if (page >= VKM_TRACKED || !gen_chunk[page / CHUNK])
        return 0;
    return gen_chunk[page / CHUNK][(page / VKM_PAGE) % CHUNK_PAGES];
}

uint64_t vk_mem_region_max_locked(uint64_t r)
{
    return r < VKM_REGIONS ? reg_max[r] : 0;
}

// Collects maximal runs of pages and hands each to fn.
typedef struct Runs {
    VkMemRunFn fn;
    void *ctx;
    uint64_t lo; // the start of the open run
    int open;
} Runs;

static void runs_page(Runs *rs, uint64_t page, int in)
{
    if (in && !rs->open) {
        rs->lo = page;
        rs->open = 1;
    } else if (!in && rs->open) {
        rs->fn(rs->ctx, rs->lo, page);
        rs->open = 0;
    }
}

void vk_mem_stamped_runs_locked(uint64_t lo, uint64_t hi, uint64_t since, VkMemRunFn fn, void *ctx)
{
    Runs rs = {fn, ctx, 0, 0};
    hi = tracked_end(hi, 0);
    for (uint64_t p = page_down(lo); p < hi;) {
        uint64_t r = p / VKM_REGION, rend = vkm_min((r + 1) * VKM_REGION, hi);
        const uint64_t *chunk = gen_chunk[p / CHUNK];
        if (reg_max[r] <= since || !chunk) {
            runs_page(&rs, p, 0);
            p = rend;
            continue;
        }
        for (; p < rend; p += VKM_PAGE)
            runs_page(&rs, p, chunk[(p / VKM_PAGE) % CHUNK_PAGES] > since);
    }
    runs_page(&rs, hi, 0);
}

static void note_any(void *ctx, uint64_t, uint64_t)
{
    *(int *)ctx = 1;
}

int vk_mem_any_stamped_locked(uint64_t lo, uint64_t hi, uint64_t since)
{
    int any = 0;
    vk_mem_stamped_runs_locked(lo, hi, since, note_any, &any);
    return any;
}

// --- the written-page tracking ---------------------------------------------------------------

static void *query_buffer(void **buf, size_t elem, const char *what)
{
    if (!*buf && !(*buf = malloc(QUERY_MAX * elem)))
        rt_fatal("%s", what);
    return *buf;
}

static void capture_query(uint64_t lo, uint64_t hi, const uint64_t *pages, int64_t n, uint64_t ns)
{
    uint64_t head[3] = {hi - lo, n > 0 ? (uint64_t)n : 0, QUERY_MAX};
    uint32_t *rel = (uint32_t *)query_buffer((void **)&query_rel, sizeof *query_rel,
                                             "vk: out of memory for the write-watch query");
    for (int64_t i = 0; i < n; i++)
        rel[i] = (uint32_t)((pages[i] - lo) / VKM_PAGE);
    CcBlob blobs[2] = {{head, sizeof head}, {rel, (uint64_t)(n > 0 ? n : 0) * sizeof *rel}};
    callcap_add(CC_WWQUERY, ns, blobs, 2);
}

// Asks about [lo, hi) with the page buffer buf until a report comes back less than full.
static int query_into(uint64_t *buf, uint64_t lo, uint64_t hi, uint64_t g)
{
    for (;;) {
        uint64_t t0 = plat_now_ns();
        int64_t n = mem_written_pages(lo, hi - lo, buf, QUERY_MAX);
        uint64_t ns = plat_now_ns() - t0;
        ww.calls++;
        ww.bytes += hi - lo;
        ww.ns += ns;
        if (n > 0) {
            ww.dirty_calls++;
            ww.dirty_ns += ns;
            ww.pages += (uint64_t)n;
        }
        if (callcap_level)
            capture_query(lo, hi, buf, n, ns);
        if (n < 0)
            return 0;
        for (int64_t i = 0; i < n; i++)
            if (buf[i] < VKM_TRACKED)
                vk_mem_stamp_range_locked(buf[i], buf[i] + 1, g);
        if (n < QUERY_MAX)
            return 1;
    }
}

int vk_mem_ww_query_locked(uint64_t lo, uint64_t hi, uint64_t g)
{
    uint64_t *buf = (uint64_t *)query_buffer((void **)&query_pages, sizeof *query_pages,
                                             "vk: out of memory for the write-watch query");
    return query_into(buf, lo, hi, g);
}

int vk_mem_written_after(uint64_t lo, uint64_t hi, uint64_t since)
{
    uint64_t page;
    plat_mutex_lock_shared(&vk_mem_gen_lock);
    int written =
        vk_mem_any_stamped_locked(lo, hi, since) || mem_written_peek(lo, hi - lo, &page, 1) != 0;
    plat_mutex_unlock_shared(&vk_mem_gen_lock);
    return written;
}

// --- regions -----------------------------------------------------------------------------------

// Whether region r needs a query for epoch e: not when it was asked about for this epoch, not
// when the capture being replayed asked about it (epochs other than 0), not when it is frozen.
static int needs_query(uint64_t r, uint32_t e)
{
    if (e && snap_at[r] == e)
        return 0;
    uint64_t cg = vk_mem_cur_gen();
    if (e && cg && snap_capgen[r] >= cg)
        return 0;
    return !region_frozen(r);
}

// A region that needs no query is current for the epoch; a frozen one holds no unreported write.
static void settle_skipped(uint64_t r, uint32_t e)
{
    if (e && snap_at[r] == e)
        return;
    if (e)
        snap_at[r] = e;
    if (region_frozen(r))
        snap_untracked[r] = 0;
}

// The last region of the run of queries that starts at from. The capture's pass may run across
// a few frozen regions to reach the next one that needs a query, so that nearby regions are
// asked about together.
static uint64_t run_end(uint64_t from, uint64_t last, uint32_t e)
{
    uint64_t end = from;
    while (end < last) {
        if (needs_query(end + 1, e)) {
            end++;
            continue;
        }
        if (e)
            break;
        uint64_t next = end + 1;
        for (int frozen = 0; next <= last && frozen < BRIDGE_FROZEN && region_frozen(next);
             frozen++)
            next++;
        if (next > last || region_frozen(next))
            break;
        end = next;
    }
    return end;
}

static void freeze_candidate(uint64_t r)
{
    int idle = vk_mem_mode.freeze_idle;
    if (!idle || ww_ep - reg_last[r] < (uint32_t)idle || ww_ep - reg_tried[r] < (uint32_t)idle)
        return;
    reg_tried[r] = ww_ep;
    vk_mem_grow((void **)&fcand, nfcand, &capfcand, sizeof *fcand);
    fcand[nfcand++] = (uint32_t)r;
}

static void settle_run(uint64_t first, uint64_t last, uint32_t e, int tracked)
{
    for (uint64_t r = first; r <= last; r++) {
        if (e)
            snap_at[r] = e;
        if (!e && region_frozen(r)) {
            snap_untracked[r] = 0;
            continue;
        }
        snap_untracked[r] = !tracked;
        if (tracked)
            freeze_candidate(r);
    }
}

int vk_mem_region_pass_locked(uint64_t first, uint64_t last, uint32_t e)
{
    last = vkm_min(last, VKM_REGIONS - 1);
    int queries = 0;
    uint64_t g = 0;
    for (uint64_t r = first; r <= last;) {
        if (!needs_query(r, e)) {
            settle_skipped(r, e);
            r++;
            continue;
        }
        uint64_t end = run_end(r, last, e);
        if (!g)
            g = vk_mem_gen_next_locked();
        int tracked = vk_mem_ww_query_locked(r * VKM_REGION, (end + 1) * VKM_REGION, g);
        queries++;
        settle_run(r, end, e, tracked);
        r = end + 1;
    }
    return queries;
}

int vk_mem_region_untracked_locked(uint64_t r)
{
    return r >= VKM_REGIONS || snap_untracked[r];
}

void vk_mem_regions_captured_locked(uint64_t first, uint64_t last, uint64_t gen)
{
    for (uint64_t r = first; r <= last && r < VKM_REGIONS; r++)
        snap_capgen[r] = gen;
}

void vk_mem_epoch_advance_locked(void)
{
    ww_ep++;
}

void vk_mem_freeze_pass_locked(void)
{
    uint32_t idle = (uint32_t)vk_mem_mode.freeze_idle;
    for (int tries = 0; idle && nfcand > 0 && tries < FREEZE_TRIES;) {
        uint32_t r = fcand[--nfcand];
        if (ww_ep - reg_last[r] < idle || region_frozen(r))
            continue;
        tries++;
        // Writes made before the freeze are stamped now; later ones thaw the region.
        if (mem_freeze(r * VKM_REGION))
            vk_mem_ww_query_locked(r * VKM_REGION, (r + 1) * VKM_REGION, vk_mem_gen_next_locked());
        else
            ww.frz_refused++;
    }
}

// --- the change queries ------------------------------------------------------------------------

// Host writes into the GPU window (and anything else at or above the guest range) have no page to
// stamp.
void vk_guest_written(uint64_t addr, uint64_t size)
{
    if (!size || addr >= VKM_TRACKED)
        return;
    plat_mutex_lock(&vk_mem_gen_lock);
    vk_mem_stamp_range_locked(addr, tracked_end(addr, size), vk_mem_gen_next_locked());
    plat_mutex_unlock(&vk_mem_gen_lock);
}

// 1 when every region that [addr, end) touches is frozen: such a range holds no unreported
// write.
static int all_frozen(uint64_t addr, uint64_t end)
{
    for (uint64_t r = addr / VKM_REGION; r * VKM_REGION < end; r++)
        if (!region_frozen(r))
            return 0;
    return 1;
}

int vk_mem_changed(uint64_t addr, uint64_t size, uint64_t since, uint64_t *now)
{
    if (!size) {
        *now = since;
        return 0;
    }
    uint64_t end = addr + size < addr ? ~0ull : addr + size;
    plat_mutex_lock(&vk_mem_gen_lock);
    uint64_t g = vk_mem_gen_next_locked();
    int answer;
    if (end > VKM_TRACKED)
        answer = -1; // the part above the guest range is never tracked
    else if (!all_frozen(addr, end) &&
             !vk_mem_ww_query_locked(page_down(addr), vkm_round_up(end, VKM_PAGE), g))
        answer = -1;
    else
        answer = vk_mem_any_stamped_locked(addr, end, since);
    *now = g;
    plat_mutex_unlock(&vk_mem_gen_lock);
    return answer;
}

int vk_mem_stamped_after(uint64_t addr, uint64_t size, uint64_t since)
{
    if (!size)
        return 0;
    if (addr + size < addr || addr + size > VKM_TRACKED)
        return -1;
    plat_mutex_lock_shared(&vk_mem_gen_lock);
    int stamped = vk_mem_any_stamped_locked(addr, addr + size, since);
    plat_mutex_unlock_shared(&vk_mem_gen_lock);
    return stamped;
}

static int regions_at_epoch(uint64_t first, uint64_t last, uint32_t epoch)
{
    for (uint64_t r = first; r <= last; r++)
        if (snap_at[r] != epoch)
            return 0;
    return 1;
}

static int regions_tracked(uint64_t first, uint64_t last)
{
    for (uint64_t r = first; r <= last; r++)
        if (snap_untracked[r])
            return 0;
    return 1;
}

int vk_mem_changed_snap(uint64_t addr, uint64_t size, uint64_t since, uint32_t epoch, uint64_t *now)
{
    if (!epoch || !size || addr + size < addr || addr + size >= VKM_TRACKED)
        return vk_mem_changed(addr, size, since, now);
    uint64_t end = addr + size, first = addr / VKM_REGION, last = (end - 1) / VKM_REGION;
    int exclusive = 0;
    plat_mutex_lock_shared(&vk_mem_gen_lock);
    if (!regions_at_epoch(first, last, epoch)) {
        plat_mutex_unlock_shared(&vk_mem_gen_lock);
        plat_mutex_lock(&vk_mem_gen_lock);
        exclusive = 1;
        int calls = vk_mem_region_pass_locked(first, last, epoch);
        __atomic_fetch_add(&n_snap_calls, (uint64_t)calls, __ATOMIC_RELAXED);
    }
    int tracked = regions_tracked(first, last);
    int answer = tracked ? vk_mem_any_stamped_locked(addr, end, since) : -1;
    *now = vk_mem_gen_current();
    __atomic_fetch_add(&n_snap_checks, 1, __ATOMIC_RELAXED);
    if (!tracked)
        __atomic_fetch_add(&n_snap_untracked, 1, __ATOMIC_RELAXED);
    if (exclusive)
        plat_mutex_unlock(&vk_mem_gen_lock);
    else
        plat_mutex_unlock_shared(&vk_mem_gen_lock);
    return answer;
}

void vk_mem_snap_stats(uint64_t *checks, uint64_t *calls, uint64_t *untracked)
{
    *checks = __atomic_exchange_n(&n_snap_checks, 0, __ATOMIC_RELAXED);
    *calls = __atomic_exchange_n(&n_snap_calls, 0, __ATOMIC_RELAXED);
    *untracked = __atomic_exchange_n(&n_snap_untracked, 0, __ATOMIC_RELAXED);
}

// The readable pages of [lo, hi) in region r stamped after since.
static void record_region_locked(uint64_t r, uint64_t lo, uint64_t hi, uint64_t since,
                                 VkMemPageFn page, void *ctx)
{
    uint64_t a = vkm_max(lo, r * VKM_REGION), rend = vkm_min(hi, (r + 1) * VKM_REGION);
    while (a < rend) {
        uint64_t end;
        int st = plat_mem_state(a, rend, &end);
        end = vkm_max(end, a + VKM_PAGE);
        if (st == PLAT_PROT_READ || st == PLAT_PROT_RW)
            for (uint64_t p = a; p < end && p < rend; p += VKM_PAGE)
                if (vk_mem_stamp_locked(p) > since)
                    page(ctx, p);
        a = end;
    }
}

uint64_t vk_mem_record_pages(uint64_t since, uint64_t lo, uint64_t hi, VkMemPageFn page, void *ctx)
{
    plat_mutex_lock(&vk_mem_gen_lock);
    uint64_t g = vk_mem_gen_next_locked();
    lo = page_down(lo);
    hi = tracked_end(hi, 0);
    if (lo < hi) {
        uint64_t *buf =
            (uint64_t *)query_buffer((void **)&record_pages, sizeof *record_pages,
                                     "vk: out of memory for the page query of a replay record");
        if (!query_into(buf, lo, hi, g))
            rt_log("rec: %#llx+%#llx is not write-watched: its writes are not recorded",
                   (unsigned long long)lo, (unsigned long long)(hi - lo));
        for (uint64_t r = lo / VKM_REGION; r * VKM_REGION < hi; r++)
            if (reg_max[r] > since)
                record_region_locked(r, lo, hi, since, page, ctx);
    }
    plat_mutex_unlock(&vk_mem_gen_lock);
    return g;
}

void vk_mem_capture_hold(int on)
{
    plat_mutex_lock(&vk_mem_gen_lock);
    if (on && !freeze_held) {
        freeze_held = 1;
        freeze_saved = vk_mem_mode.freeze_idle;
        vk_mem_mode.freeze_idle = 0;
        mem_thaw(0, VKM_TRACKED);
    } else if (!on && freeze_held) {
        freeze_held = 0;
        vk_mem_mode.freeze_idle = freeze_saved;
    }
    plat_mutex_unlock(&vk_mem_gen_lock);
}

// --- statistics and teardown -------------------------------------------------------------------

void vk_mem_ww_stats_take(VkMemWwStats *out)
{
    plat_mutex_lock(&vk_mem_gen_lock);
    *out = ww;
    ww = VkMemWwStats{};
    plat_mutex_unlock(&vk_mem_gen_lock);
}

void vk_mem_pages_shutdown(void)
{
    plat_mutex_lock(&vk_mem_gen_lock);
    for (uint64_t *&c : gen_chunk) {
        free(c);
        c = nullptr;
    }
    memset(reg_max, 0, sizeof reg_max);
    free(fcand);
    fcand = nullptr;
    nfcand = capfcand = 0;
    plat_mutex_unlock(&vk_mem_gen_lock);
}
