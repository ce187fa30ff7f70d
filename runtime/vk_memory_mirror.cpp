// Mirrors of CPU-visible pools: in mirror mode a CPU-visible pool that the replay binds as a
// buffer gets a device-local copy (a host-memory one when the VRAM budget is short) that the
// draws read instead of guest memory. Ahead of each submission the prologue copies into the
// mirrors what the CPU wrote, from the submit-time capture, and the granules the replay uses for
// the first time; what the GPU writes into a mirror is copied back at the end of the replay. In
// verify mode samples of the mirrors are compared with guest memory once the GPU is done.
#include <stdlib.h>
#include <string.h>

#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/vk_memory_internal.h"

// Decides per pool whether it gets a mirror, points buffer spans at it and records the Vulkan
// copies that keep mirror and guest memory in step. A replay starts with vk_mem_mirror_begin,
// which takes over the capture and numbers the submission. vk_mem_use and vk_mem_pick then
// redirect spans and queue first-used ranges in pend, while vk_mem_gpu_wrote queues GPU output in
// wbl. vk_mem_mirror_prologue empties pend and applies the capture, and vk_mem_mirror_end turns
// wbl into write-backs and merges the submission's statistics. Write-backs whose fence is still
// pending stay in wbf, so that staged bytes older than the GPU's output do not overwrite a mirror.
enum : uint64_t {
    STAGE_RANGE_MAX = 8 << 20, // first-use regions staged through the arena at most
    // Upper limit of the arena asked for by one prologue; ranges that find no room in it are
    // copied on the GPU from the import buffer.
    ARENA_FIRST_USE = 64 << 20,
    // Each staged range starts at a multiple of this, so after a 20-byte range at 0 the next one
    // starts at 32.
    STAGE_ALIGN = 16,
    // Limits the bytes sampled per submission and with them the size of the readback buffer.
    VERIFY_BYTES = 4 << 20,
};
// The MR_ values index the refusal counters, so a new reason goes before MR_REASONS, which sizes
// those arrays. The rest are limits on log lines and samples.
enum {
    MR_BUDGET = 0,
    MR_UNTRACKED = 1,
    MR_OVERLAP = 2,
    MR_ALLOC = 3,
    MR_REASONS = 4,
    REFUSALS_LOGGED = 4,
    HOST_MIRRORS_LOGGED = 4,
    VERIFY_SAMPLES = 64,
    MISMATCHES_LOGGED = 16,
};

// A write-back recorded but perhaps not yet executed. Until its fence is reached, guest memory in
// lo..hi holds older bytes than the mirror. Entries are made in stage mode only, where the CPU may
// read those bytes ahead of the GPU.
typedef struct WbFlight {
    PoolRec *r;
    uint64_t lo, hi; // in the pool's buffers
    uint64_t fence;
} WbFlight;

// Every field has to be a uint64_t: vk_mem_mirror_end adds two of these structs as flat arrays,
// starting at submits.
typedef struct MirrorAcc {
    uint64_t submits, up_bytes, up_copies, first_n, first_bytes, wb_bytes, wb_copies, wb_ranges;
    uint64_t prologues, create_queries, live_subs, left_out, live_ranges;
    uint64_t captures, cap_pools, cap_queries, cap_bytes, cap_ns;
} MirrorAcc;

// mlist changes under the pool lock held exclusively; the replay side (use, begin, prologue,
// end) runs one submission at a time and owns pend, wbl, wbf, cur and mrep.
static PoolRec **mlist;
static int nm, capm;
static MRange *pend, *wbl;
static int npend, cappend, nwbl, capwbl;
static WbFlight *wbf;
static int nwbf, capwbf;
// Number of the current submission. It skips 0 when it wraps, because 0 in gsub marks a granule
// that was not used yet.
static uint32_t msub;
// Texture epoch read once at the start of the replay, so that the pools decided in one submission
// query their regions for the same epoch.
static uint32_t mepoch;
// Goes up when a replay begins, when a pool is decided and when a mirrored pool is forgotten, the
// moments at which a span's buffer may change.
static uint64_t mirror_gen; // atomic
// The capture the next prologue applies; owned here until it is released.
static MCap *cur;
// Set when the replay was handed a capture, and kept even if that capture was empty or has been
// applied, since first-use copies still compare against its generation.
static int cur_have;
// Highest fence of a submission that reads live guest memory; 0 when there was none.
static uint64_t m_live_fence; // atomic
// Raised by the first refusal; from then on nvn_reads_snapshot answers 0, because a refused pool
// is read from guest memory directly.
static int refused_any;       // atomic
static MirrorAcc mrep;
// Where verification goes on in the next submission: an index into mlist and an offset in that
// pool.
static int verify_pool;
static uint64_t verify_off;

// Counters, atomic: refusals by reason, live mirrors, granules, flushes, verification.
static int64_t m_refused_n[MR_REASONS], m_refused_bytes[MR_REASONS];
static int64_t m_dev_n, m_dev_bytes, m_host_n, m_host_bytes, m_gran_n, m_gran_bytes;
static int64_t m_flush_calls, m_flush_bytes;
static int64_t v_pages, v_skipped, v_mismatch;
static int refusals_logged[MR_REASONS], host_logged, mismatches_logged;

// flush_lock guards the fl_lo and fl_hi of the pools, mirror_stat_lock guards macc and
// census_frame.
static PlatMutex flush_lock, mirror_stat_lock;
// Totals since the last census. The replay adds its mrep once per submission, the capture side
// adds directly.
static MirrorAcc macc;
static uint64_t census_frame;

static void add64(int64_t *v, int64_t d)
{
    __atomic_fetch_add(v, d, __ATOMIC_RELAXED);
}

// Length of the imported range, which is also the size of the mirror. Offsets into either buffer
// count from import_lo, not from r->lo.
static uint64_t pool_len(const PoolRec *r)
{
    return r->import_hi - r->import_lo;
}

static double mib(uint64_t b)
{
    return (double)b / (double)VKM_MIB;
}

uint64_t vk_mem_mirror_generation(void)
{
    return __atomic_load_n(&mirror_gen, __ATOMIC_ACQUIRE);
}

static void mirror_gen_bump(void)
{
    __atomic_add_fetch(&mirror_gen, 1, __ATOMIC_ACQ_REL);
}

// Submission in which the granule was first used, 0 if not yet. A pool without a granule table is
// copied in whole when its mirror is made, so its granules report 1.
uint32_t vk_mem_granule(const PoolRec *r, uint64_t gi)
{
    return r->gsub ? __atomic_load_n(&r->gsub[gi], __ATOMIC_ACQUIRE) : 1;
}

// Raises m_live_fence to the fence but does not lower it: with 7 stored, a call with 5 ends at
// once. A failed exchange reloads seen, so the loop compares again with what another thread
// stored.
void vk_mem_live_read(uint64_t fence)
{
    uint64_t seen = __atomic_load_n(&m_live_fence, __ATOMIC_RELAXED);
    while (seen < fence && !__atomic_compare_exchange_n(&m_live_fence, &seen, fence, true,
                                                        __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    }
}

// The acquire pairs with the release in decide: whoever sees MS_ON also sees mbuf, gsub and mhost
// filled in. A null record counts as not mirrored.
static int mirrored(const PoolRec *r)
{
    return r && __atomic_load_n(&r->mstate, __ATOMIC_ACQUIRE) == MS_ON;
}

// A finalised pool whose record waits for the GPU before it goes.
static int gone(const PoolRec *r)
{
    return __atomic_load_n(&r->gone, __ATOMIC_ACQUIRE);
}

// --- the mirror decision -----------------------------------------------------------------------

static void refuse(PoolRec *r, int reason, const char *why)
{
    // The state is final for this record, as vk_mem_use decides a pool only while it is in
    // MS_NONE.
    __atomic_store_n(&r->mstate, (uint8_t)MS_REFUSED, __ATOMIC_RELEASE);
    __atomic_store_n(&refused_any, 1, __ATOMIC_RELEASE);
    add64(&m_refused_n[reason], 1);
    add64(&m_refused_bytes[reason], (int64_t)r->size);
    // The counters above take every refusal, the log only the first four of each reason.
    if (__atomic_fetch_add(&refusals_logged[reason], 1, __ATOMIC_RELAXED) >= REFUSALS_LOGGED)
        return;
    char names[160];
    rt_log("mem: pool %#llx+%#llx (%s) stays imported: %s", (unsigned long long)r->lo,
           (unsigned long long)r->size, vk_mem_flag_names(r->flags, names, sizeof names), why);
}

// Looks the pool up by key under the shared lock; a pool that is not in the index counts as not
// overlapping. Overlapping pools cannot each have a mirror, since what the GPU writes into one
// would reach guest memory but not the other.
static int overlaps_neighbour(const PoolRec *r)
{
    plat_mutex_lock_shared(&vk_mem_pool_lock);
    int i = pidx_find_key(&vk_mem_index, r->key);
    int overlaps = i >= 0 && !pidx_alone(&vk_mem_index, i);
    plat_mutex_unlock_shared(&vk_mem_pool_lock);
    return overlaps;
}

// Bit i stands for memory type i, set when the type is not device-local. The mask is 0 where every
// type is device-local, and then there is no host fallback.
static uint32_t host_type_bits(void)
{
    const VkPhysicalDeviceMemoryProperties *m = &vk_ctx()->mem_props;
    uint32_t bits = 0;
    for (uint32_t i = 0; i < m->memoryTypeCount; i++)
        if (!(m->memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT))
            bits |= 1u << i;
    return bits;
}

// Keeps an eighth of the budget free. With a budget of 8000 and 6000 in use, a mirror of up to
// 1000 goes to the device, as 6000 + 1000 + 1000 <= 8000, and a larger one to host memory if there
// is such a type. When the budget is not known the device is chosen and the allocation itself
// decides.
int vk_mem_mirror_place(int known, uint64_t used, uint64_t budget, uint64_t len, uint32_t host_bits)
{
    // Written as a sum, since budget - used would wrap when more than the budget is in use.
    if (!known || used + budget / 8 + len <= budget)
        return MIRROR_DEVICE;
    return host_bits ? MIRROR_HOST : MIRROR_NOWHERE;
}

// Outcome of the placement; used and budget are kept for the log line in decide.
typedef struct Place {
    int host;
    uint32_t host_bits;
    uint64_t used, budget;
} Place;

// Returns 1 with *p filled in, or 0 once the pool has been refused, so the caller just returns.
static int place_mirror(PoolRec *r, Place *p)
{
    int exact;
    *p = Place{};
    int known = vk_mem_vram(&p->used, &p->budget, &exact);
    p->host_bits = host_type_bits();
    int where = vk_mem_mirror_place(known, p->used, p->budget, pool_len(r), p->host_bits);
    p->host = where == MIRROR_HOST;
    if (where != MIRROR_NOWHERE)
        return 1;
    char why[192];
    snprintf(why, sizeof why,
             "its %.1f MiB mirror does not fit the VRAM budget (%.0f of %.0f MiB in use)",
             mib(pool_len(r)), mib(p->used), mib(p->budget));
    refuse(r, MR_BUDGET, why);
    return 0;
}

// The pool's regions for the current epoch; the generation up to which the mirror will hold
// the CPU's writes.
static int tracked_for_mirror(PoolRec *r)
{
    // The last region is inclusive, hence the -1. It needs a range that is not empty, which decide
    // has checked.
    uint64_t first = r->import_lo / VKM_REGION, last = (r->import_hi - 1) / VKM_REGION;
    plat_mutex_lock(&vk_mem_gen_lock);
    mrep.create_queries += (uint64_t)vk_mem_region_pass_locked(first, last, mepoch);
    // Read after the pass and under the same lock, so no other holder of the lock can move the
    // generation between the two. Verification uses it for submissions without a capture.
    r->mgen = vk_mem_gen_current();
    int tracked = 1;
    // One region without tracking is enough to refuse the whole pool: CPU writes there would not
    // be reported and the mirror would go stale.
    for (uint64_t reg = first; reg <= last; reg++)
        tracked &= !vk_mem_region_untracked_locked(reg);
    plat_mutex_unlock(&vk_mem_gen_lock);
    return tracked;
}

// Creates the buffer that replaces the import buffer in the spans, hence the same usage flags.
// Returns 0 once the pool has been refused. The new buffer has no contents until a prologue fills
// it.
static int make_mirror(PoolRec *r, const Place *p)
{
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = pool_len(r);
    bi.usage = vk_mem_pool_usage();
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo ai = {};
    if (p->host) {
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        // Restricts the allocation to types that are not device-local, so a mirror sent to host
        // memory does not take VRAM after all.
        ai.memoryTypeBits = p->host_bits;
    } else {
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        // Required and not just preferred: otherwise the allocator could quietly fall back to host
        // memory, and the pool would be counted as device-local.
        ai.requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    }
    VkResult res = vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &r->mbuf, &r->malloc_, NULL);
    if (res == VK_SUCCESS)
        return 1;
    r->mbuf = VK_NULL_HANDLE;
    char why[128];
    snprintf(why, sizeof why, "%s allocation of %.1f MiB failed (%d)",
             p->host ? "host" : "device-local", mib(pool_len(r)), (int)res);
    refuse(r, MR_ALLOC, why);
    return 0;
}

// Queues a copy into the mirror for the next prologue. A range that starts where the last one
// ended extends it, so a run of neighbouring granules becomes one entry.
static void queue_pending(PoolRec *r, uint64_t off, uint64_t size)
{
    if (npend && pend[npend - 1].r == r && pend[npend - 1].off + pend[npend - 1].size == off) {
        pend[npend - 1].size += size;
        return;
    }
    vk_mem_grow((void **)&pend, npend, &cappend, sizeof *pend);
    pend[npend++] = MRange{r, off, size};
}

// Keeps mlist sorted by import_lo, searching from the end. The caller holds the pool lock
// exclusively.
static void mlist_insert_locked(PoolRec *r)
{
    vk_mem_grow((void **)&mlist, nm, &capm, sizeof *mlist);
    int at = nm;
    while (at > 0 && mlist[at - 1]->import_lo > r->import_lo)
        at--;
    memmove(mlist + at + 1, mlist + at, (size_t)(nm - at) * sizeof *mlist);
    mlist[at] = r;
    nm++;
}

// Runs once per pool, at its first use by a replay. The cheap checks come first and the allocation
// last, so a refused pool has no mirror to give back.
static void decide(PoolRec *r)
{
    // Refused is the starting point, so each early return leaves a settled state. MS_ON replaces
    // it once the mirror is complete.
    __atomic_store_n(&r->mstate, (uint8_t)MS_REFUSED, __ATOMIC_RELEASE);
    mirror_gen_bump();
    // Pools that have no import buffer to mirror leave here without being counted as refusals and
    // without setting refused_any.
    if (r->kind != POOL_IMPORT || !r->buf || r->import_hi <= r->import_lo)
        return;
    if (overlaps_neighbour(r))
        return refuse(r, MR_OVERLAP, "it overlaps another pool");
    // The region tracking covers addresses below VKM_TRACKED, so this has to come before
    // tracked_for_mirror looks regions up.
    if (r->import_hi > VKM_TRACKED)
        return refuse(r, MR_UNTRACKED, "outside the write-watched address space");
    Place p;
    if (!place_mirror(r, &p))
        return;
    if (!tracked_for_mirror(r))
        return refuse(r, MR_UNTRACKED, "its range is not write-watched");
    if (!make_mirror(r, &p))
        return;
    // In lazy mode each granule is copied at its first use. The zeroed table marks them all as
    // unused, and a pool one byte longer than a granule gets two entries.
    if (vk_mem_mode.lazy) {
        r->ngran = (pool_len(r) + VKM_GRANULE - 1) / VKM_GRANULE;
        if (!(r->gsub = (uint32_t *)calloc(r->ngran, sizeof *r->gsub)))
            rt_fatal("vk: out of memory (mirror granules)");
    }
    r->mhost = (uint8_t)p.host;
    add64(p.host ? &m_host_n : &m_dev_n, 1);
    add64(p.host ? &m_host_bytes : &m_dev_bytes, (int64_t)pool_len(r));
    if (p.host && __atomic_fetch_add(&host_logged, 1, __ATOMIC_RELAXED) < HOST_MIRRORS_LOGGED)
        rt_log("mem: pool %#llx+%#llx gets its mirror in host memory: its %.1f MiB do not fit the "
               "VRAM budget (%.0f of %.0f MiB in use)",
               (unsigned long long)r->lo, (unsigned long long)r->size, mib(pool_len(r)),
               mib(p.used), mib(p.budget));
    // Listing the pool and switching it on happen under one exclusive lock, so a holder of the
    // shared lock sees both or neither. The state is stored last, because it publishes the fields
    // set above.
    plat_mutex_lock(&vk_mem_pool_lock);
    mlist_insert_locked(r);
    __atomic_store_n(&r->mstate, (uint8_t)MS_ON, __ATOMIC_RELEASE);
    plat_mutex_unlock(&vk_mem_pool_lock);
    mrep.first_n++;
    // Without lazy mode there are no granules to wait for, so the whole pool is queued at once.
    if (!vk_mem_mode.lazy)
        queue_pending(r, 0, pool_len(r));
}

// The span now reads the mirror; granules it uses for the first time are copied in by the next
// prologue.
static void redirect(VkMemSpan *sp, uint64_t n)
{
    PoolRec *r = (PoolRec *)sp->pool;
    sp->buffer = r->mbuf;
    // Without a granule table the buffer switch is all that is needed; an offset past the end has
    // no granule to mark.
    if (!r->gsub || sp->offset >= pool_len(r))
        return;
    // A length of 0 counts as one byte, so that the granule at the offset is still brought in. The
    // end is clipped to the pool.
    uint64_t end = vkm_min(sp->offset + (n ? n : 1), pool_len(r));
    // Visits each granule the range touches. With granules of G bytes, offset G - 4 and n = 8 the
    // end is G + 4, so granules 0 and 1 are visited.
    for (uint64_t g = sp->offset / VKM_GRANULE; g * VKM_GRANULE < end; g++) {
        if (__atomic_load_n(&r->gsub[g], __ATOMIC_ACQUIRE))
            continue;
        // Marking the granule here keeps later uses from queueing it again. The number also tells
        // verification from which submission on the mirror has contents there.
        __atomic_store_n(&r->gsub[g], msub, __ATOMIC_RELEASE);
        // The last granule of a pool may be shorter than the others.
        uint64_t lo = g * VKM_GRANULE, size = vkm_min(lo + VKM_GRANULE, pool_len(r)) - lo;
        queue_pending(r, lo, size);
        add64(&m_gran_n, 1);
        add64(&m_gran_bytes, (int64_t)size);
    }
}

// Entry point for spans the replay binds. The first use of a pool decides on its mirror, which may
// allocate memory and take the pool lock, so the caller must not hold that lock.
void vk_mem_use(VkMemSpan *sp, uint64_t n)
{
    PoolRec *r = (PoolRec *)sp->pool;
    if (!r || !vk_mirror_on)
        return;
    if (__atomic_load_n(&r->mstate, __ATOMIC_ACQUIRE) == MS_NONE)
        decide(r);
    if (mirrored(r))
        redirect(sp, n);
}

// Like vk_mem_use but without the decision: a pool still undecided keeps its import buffer.
void vk_mem_pick(VkMemSpan *sp, uint64_t n)
{
    if (mirrored((PoolRec *)sp->pool))
        redirect(sp, n);
}

// Queues a write-back for the end of the replay. A span that still names the import buffer is
// passed over, as the GPU wrote guest memory directly there.
void vk_mem_gpu_wrote(const VkMemSpan *sp, uint64_t size)
{
    PoolRec *r = (PoolRec *)sp->pool;
    if (!mirrored(r) || sp->buffer != r->mbuf || !size)
        return;
    // A write that continues the last one extends it; other overlaps are left to merge_ranges.
    if (nwbl && wbl[nwbl - 1].r == r && wbl[nwbl - 1].off + wbl[nwbl - 1].size == sp->offset) {
        wbl[nwbl - 1].size += size;
        return;
    }
    vk_mem_grow((void **)&wbl, nwbl, &capwbl, sizeof *wbl);
    wbl[nwbl++] = MRange{r, sp->offset, size};
}

// Tells whether the address is served by a mirror, deciding the pool if need be. It counts as a
// use: in lazy mode it queues the unused granules over the whole available span.
int vk_mem_mirror_probe(uint64_t addr)
{
    VkMemSpan sp;
    if (!vk_mirror_on || !vk_mem_resolve(addr, 1, &sp) || !sp.pool)
        return 0;
    vk_mem_use(&sp, sp.avail);
    return mirrored((PoolRec *)sp.pool);
}

// --- flushes -----------------------------------------------------------------------------------

void nvn_pool_flushed(pool_t *pool, uint64_t offset, uint64_t size)
{
    if (!vk_mirror_on)
        return;
    add64(&m_flush_calls, 1);
    add64(&m_flush_bytes, (int64_t)size);
    // The shared lock keeps the record in place but lets several threads flush at once, hence
    // flush_lock for the range itself.
    plat_mutex_lock_shared(&vk_mem_pool_lock);
    PoolRec *r = vk_mem_record_of_locked(pool);
    if (mirrored(r)) {
        uint64_t lo = r->lo + offset, hi = lo + size;
        plat_mutex_lock(&flush_lock);
        // An empty range has fl_hi <= fl_lo. A later flush widens it to cover both: 0x1000..0x1100
        // and 0x5000..0x5100 give 0x1000..0x5100, gap included.
        if (r->fl_hi <= r->fl_lo) {
            r->fl_lo = lo;
            r->fl_hi = hi;
        } else {
            r->fl_lo = vkm_min(r->fl_lo, lo);
            r->fl_hi = vkm_max(r->fl_hi, hi);
        }
        plat_mutex_unlock(&flush_lock);
    }
    plat_mutex_unlock_shared(&vk_mem_pool_lock);
}

// Hands over the flushed range and empties it, so each flush is taken once. The range is widened
// to whole pages, clipped to the import and returned as an offset from import_lo. With nothing to
// take, the result and *size are 0.
int vk_mem_flush_take(PoolRec *r, uint64_t *off, uint64_t *size)
{
    plat_mutex_lock(&flush_lock);
    uint64_t lo = vkm_max(r->fl_lo & ~(VKM_PAGE - 1), r->import_lo);
    uint64_t hi = vkm_min(vkm_round_up(r->fl_hi, VKM_PAGE), r->import_hi);
    int any = r->fl_hi > r->fl_lo && lo < hi;
    r->fl_lo = r->fl_hi = 0;
    plat_mutex_unlock(&flush_lock);
    *off = lo - r->import_lo;
    *size = any ? hi - lo : 0;
    return any;
}

// --- the replay's start ------------------------------------------------------------------------

static void drop_flights_upto(uint64_t done)
{
    // Packs the flights still pending to the front in their old order.
    int kept = 0;
    for (int i = 0; i < nwbf; i++)
        if (wbf[i].fence > done)
            wbf[kept++] = wbf[i];
    nwbf = kept;
}

// Takes ownership of the capture, which may be null. It has to run before the replay's first use
// of a pool, since it sets the submission number and epoch that the uses record.
void vk_mem_mirror_begin(void *capture)
{
    MCap *cap = (MCap *)capture;
    // A capture that no prologue has applied is given back here.
    vk_mem_capture_release(cur);
    cur = nullptr;
    vk_mem_shadow_begin(cap);
    // Noted before an empty capture is dropped below: empty means nothing changed, which is not
    // the same as having no capture.
    cur_have = cap != nullptr;
    vk_mem_set_cur_gen(cap ? cap->gen : 0);
    // Measured at the time of the capture, not now. A write-back that finished after the capture
    // was taken still has to mask the staged bytes, because they were read before it landed.
    drop_flights_upto(cap ? cap->done : vk_sync_fence_done());
    if (cap && !cap->n) {
        vk_mem_capture_release(cap);
        cap = nullptr;
    }
    cur = cap;
    if (!vk_mirror_on)
        return;
    // 0 is reserved for unused granules.
    if (!++msub)
        msub = 1;
    mirror_gen_bump();
    mepoch = vk_texture_epoch();
    mrep.submits++;
}

// Same test as at the top of the prologue: 0 means that a prologue would record nothing.
int vk_mem_mirror_pending(void)
{
    return npend > 0 || cur != nullptr;
}

// --- copies between the import buffers and the mirrors ---------------------------------------

static int by_pool_and_offset(const void *a, const void *b)
{
    // Comparing pools by address has no meaning of its own; it just puts the ranges of one pool
    // next to each other.
    const MRange *x = (const MRange *)a, *y = (const MRange *)b;
    if (x->r != y->r)
        return (uintptr_t)x->r < (uintptr_t)y->r ? -1 : 1;
    return x->off < y->off ? -1 : x->off > y->off;
}

// Sorts the ranges and merges, per pool, those that overlap or touch, clipped to the pool.
static int merge_ranges(MRange *m, int n)
{
    // Works in place and returns the new count. For one pool, (0, 100), (50, 100) and (150, 10) as
    // offset and size become (0, 160).
    qsort(m, (size_t)n, sizeof *m, by_pool_and_offset);
    int out = 0;
    for (int i = 0; i < n; i++) {
        uint64_t len = pool_len(m[i].r);
        // Ranges past the end and those of finalised pools are dropped.
        if (m[i].off >= len || gone(m[i].r))
            continue;
        // Clipped before the merge, so that the merged size cannot reach past the pool's end
        // either.
        m[i].size = vkm_min(m[i].size, len - m[i].off);
        MRange *last = out ? &m[out - 1] : nullptr;
        if (last && last->r == m[i].r && m[i].off <= last->off + last->size) {
            last->size = vkm_max(last->off + last->size, m[i].off + m[i].size) - last->off;
            continue;
        }
        m[out++] = m[i];
    }
    return out;
}

// Both ranges are half-open, so ones that merely touch do not count. While this holds, the CPU
// must not copy the range from guest memory, as the GPU's bytes may not be there yet.
static int in_flight_write_back(const PoolRec *r, uint64_t lo, uint64_t hi, uint64_t done)
{
    for (int i = 0; i < nwbf; i++)
        if (wbf[i].r == r && wbf[i].fence > done && wbf[i].lo < hi && wbf[i].hi > lo)
            return 1;
    return 0;
}

// The copy commands of one pool: from the arena and from the import buffer into the mirror.
typedef struct PoolCopies {
    VkBufferCopy *staged, *direct;
    int nstaged, capstaged, ndirect, capdirect;
    int refreshed; // the pool's shadow was brought up to date for these copies
} PoolCopies;

// Appends one region. The arrays keep their capacity from pool to pool and are freed by the
// function that owns the PoolCopies.
static void add_copy(VkBufferCopy **arr, int *n, int *cap, VkBufferCopy c)
{
    vk_mem_grow((void **)arr, *n, cap, sizeof **arr);
    (*arr)[(*n)++] = c;
}

// Records at most two copy commands for the pool and resets the counts for the next one. With no
// regions gathered it records nothing, so it may be called for a pool that was passed over.
static void emit_copies(VkCommandBuffer cb, PoolCopies *pc, const PoolRec *r,
                        const StageArena *arena)
{
    if (pc->nstaged)
        vkCmdCopyBuffer(cb, arena->buf, r->mbuf, (uint32_t)pc->nstaged, pc->staged);
    if (pc->ndirect)
        vkCmdCopyBuffer(cb, r->buf, r->mbuf, (uint32_t)pc->ndirect, pc->direct);
    mrep.up_copies += (uint64_t)(pc->nstaged + pc->ndirect);
    pc->nstaged = pc->ndirect = pc->refreshed = 0;
}

// A range the GPU copies from the pool's buffer: a shadow is brought up to date first, once per
// pool and prologue, since mirrored pools are left out of the shadow sync.
static void copy_direct(PoolCopies *pc, PoolRec *r, uint64_t off, uint64_t size)
{
    // The shadow is what the import buffer reads from, so it must be current before the GPU copies
    // out of it.
    if (r->smap && !pc->refreshed) {
        vk_mem_shadow_refresh(r);
        pc->refreshed = 1;
    }
    // Source and destination offsets are equal because the mirror has the layout of the import
    // buffer.
    add_copy(&pc->direct, &pc->ndirect, &pc->capdirect, VkBufferCopy{off, off, size});
    mrep.live_ranges++;
}

// State of the first-use pass over all its pools; cursor is the first free byte of the arena,
// shared by them.
typedef struct ToMirrors {
    StageArena *arena;
    uint64_t cursor;
    int live;       // a range was copied by the GPU from guest memory as it is now
    int late_write; // a staged range was written after the capture
} ToMirrors;

// Copies one range through the arena if it can, which fixes the contents now, and otherwise leaves
// the reading to the GPU when the submission runs.
static void first_use_region(ToMirrors *t, PoolCopies *pc, PoolRec *r, uint64_t off, uint64_t size,
                             uint64_t done)
{
    uint64_t at = vkm_round_up(t->cursor, STAGE_ALIGN);
    uint64_t guest = r->import_lo + off;
    mrep.up_bytes += size;
    // A range with a write-back in flight must not be staged: the memcpy would pick up bytes from
    // before it. The GPU copy runs behind that write-back in queue order and sees its result.
    if (t->arena && size <= STAGE_RANGE_MAX && at + size <= t->arena->size &&
        !in_flight_write_back(r, off, off + size, done)) {
        memcpy(t->arena->map + at, (const void *)(uintptr_t)guest, size);
        add_copy(&pc->staged, &pc->nstaged, &pc->capstaged, VkBufferCopy{at, off, size});
        t->cursor = at + size;
        // Asked after the memcpy, so that a write made before or during it can still show up. The
        // staged bytes may then be newer than the capture, and the submission counts as a live
        // read.
        if (cur_have && vk_mem_written_after(guest, guest + size, vk_mem_cur_gen()))
            t->late_write = 1;
        return;
    }
    copy_direct(pc, r, off, size);
    t->live = 1;
}

// Estimate over the unmerged queue, so overlaps are counted twice at worst. Ranges of 20 and 100
// bytes need 32 + 112 = 144. Ranges too large to stage are left out, and 0 means that no arena is
// needed.
static uint64_t first_use_arena_size(void)
{
    uint64_t need = 0;
    for (int i = 0; i < npend && need < ARENA_FIRST_USE; i++)
        if (pend[i].size <= STAGE_RANGE_MAX)
            need += vkm_round_up(pend[i].size, STAGE_ALIGN);
    return vkm_min(need, ARENA_FIRST_USE);
}

// Copies the granules first used in this submission into their mirrors; 1 when the submission
// reads live guest memory because of them.
static int first_use_copies(VkCommandBuffer cb, uint64_t fence)
{
    ToMirrors t = {};
    uint64_t need = vk_mem_mode.stage ? first_use_arena_size() : 0;
    if (need)
        t.arena = vk_mem_stage_get(need);
    int n = merge_ranges(pend, npend);
    // Read once for the whole pass. A value that grows stale only makes more write-backs look
    // pending, which costs a GPU copy instead of a staged one.
    uint64_t done = vk_sync_fence_done();
    PoolCopies pc = {};
    for (int i = 0; i < n; i++) {
        mrep.first_bytes += pend[i].size;
        first_use_region(&t, &pc, pend[i].r, pend[i].off, pend[i].size, done);
        // The ranges are sorted by pool, so a change of pool means that the current one is
        // complete.
        if (i + 1 == n || pend[i + 1].r != pend[i].r)
            emit_copies(cb, &pc, pend[i].r, t.arena);
    }
    free(pc.staged);
    free(pc.direct);
    if (t.arena) {
        // The flush makes the CPU's writes visible to the GPU; the fence tells the arena's owner
        // when the GPU has finished reading it.
        vk_mem_stage_flush(t.arena);
        vk_mem_stage_done_at(t.arena, fence);
    }
    npend = 0;
    // Without a capture there is no generation to check the staged bytes against, so the
    // submission counts as a live read too.
    return t.live || !cur_have || t.late_write;
}

// A staged capture range goes into the mirror except where a write-back of the pool is still in
// flight: its bytes there are older than what the GPU wrote.
static void capture_range(PoolCopies *pc, const CRange *c, uint64_t lo, uint64_t hi, int from)
{
    // Cuts the first overlapping flight out and recurses on what is left on either side. For
    // 0..100 with a flight at 40..60, 20 bytes are left out and 0..40 and 60..100 are copied.
    // Flights before i are known not to overlap, so the recursion goes on at i + 1.
    for (int i = from; i < nwbf; i++) {
        const WbFlight *w = &wbf[i];
        if (w->r != c->r || w->hi <= lo || w->lo >= hi)
            continue;
        mrep.left_out += vkm_min(hi, w->hi) - vkm_max(lo, w->lo);
        if (w->lo > lo)
            capture_range(pc, c, lo, w->lo, i + 1);
        if (w->hi < hi)
            capture_range(pc, c, w->hi, hi, i + 1);
        return;
    }
    // The source moves along with lo, so a piece cut from the middle reads its own bytes in the
    // arena.
    if (lo < hi)
        add_copy(&pc->staged, &pc->nstaged, &pc->capstaged,
                 VkBufferCopy{c->src + (lo - c->off), lo, hi - lo});
}

// Applies a capture range by range, recording the commands whenever the pool changes. Returns 1
// when a range was not staged, as the GPU then reads guest memory as it is at that time.
static int apply_mirror_capture(VkCommandBuffer cb, const MCap *cap)
{
    PoolCopies pc = {};
    int live = 0;
    for (int i = 0; i < cap->n; i++) {
        const CRange *c = &cap->c[i];
        // The pool may have gone since the capture was taken.
        if (mirrored(c->r) && !gone(c->r)) {
            mrep.up_bytes += c->size;
            if (c->src == CR_UNSTAGED) {
                copy_direct(&pc, c->r, c->off, c->size);
                live = 1;
            } else {
                capture_range(&pc, c, c->off, c->off + c->size, 0);
            }
        }
        if (i + 1 == cap->n || cap->c[i + 1].r != c->r)
            emit_copies(cb, &pc, c->r, cap->st);
    }
    free(pc.staged);
    free(pc.direct);
    return live;
}

// Records the copies into the mirrors, so it has to come before the commands that read them. The
// first barrier waits for earlier GPU writes, among them write-backs to the import buffers and
// draws into the mirrors.
void vk_mem_mirror_prologue(VkCommandBuffer cb, uint64_t fence)
{
    if (!npend && !cur)
        return;
    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                   VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT);
    int live = npend ? first_use_copies(cb, fence) : 0;
    if (cur) {
        // First-use copies and capture copies may write the same bytes of a mirror. The barrier
        // fixes their order, so the capture's contents win.
        vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                       VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT);
        live |= cur->shadow ? vk_mem_shadow_apply(cb, fence, cur) : apply_mirror_capture(cb, cur);
        // The arena is handed to the fence and taken out of the capture, so that the release below
        // does not give it back while the GPU still reads from it.
        vk_mem_stage_done_at(cur->st, fence);
        cur->st = nullptr;
        vk_mem_capture_release(cur);
        cur = nullptr;
    }
    if (live) {
        vk_mem_live_read(fence);
        mrep.live_subs++;
    }
    // Makes the copied bytes visible to whatever the replay records next.
    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    mrep.prologues++;
}

// --- the replay's end: write-backs and verification ------------------------------------------

static int write_backs(VkCommandBuffer cb, uint64_t fence)
{
    // The GPU's writes into the mirrors must be complete before they are copied out.
    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    // Counts the recorded commands, starting with the two barriers; each pool adds one copy, so
    // two pools give 4.
    int n = merge_ranges(wbl, nwbl), cmds = 2;
    VkBufferCopy *regions = nullptr;
    int nregions = 0, capregions = 0;
    for (int i = 0; i < n; i++) {
        const MRange *w = &wbl[i];
        // Lets verification recognise samples of earlier submissions, whose mirror contents may
        // differ from guest memory after this write-back.
        __atomic_store_n(&w->r->wb_sub, msub, __ATOMIC_RELEASE);
        // Flights matter only where the CPU copies guest memory ahead of the GPU. Direct copies
        // are ordered on the GPU.
        if (vk_mem_mode.stage) {
            vk_mem_grow((void **)&wbf, nwbf, &capwbf, sizeof *wbf);
            wbf[nwbf++] = WbFlight{w->r, w->off, w->off + w->size, fence};
        }
        add_copy(&regions, &nregions, &capregions, VkBufferCopy{w->off, w->off, w->size});
        mrep.wb_bytes += w->size;
        mrep.wb_ranges++;
        if (i + 1 == n || wbl[i + 1].r != w->r) {
            vkCmdCopyBuffer(cb, w->r->mbuf, w->r->buf, (uint32_t)nregions, regions);
            mrep.wb_copies++;
            cmds++;
            nregions = 0;
        }
    }
    free(regions);
    // The HOST stage lets the CPU read the results in guest memory once the fence is reached, the
    // other stages serve later commands.
    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_HOST_BIT | VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   VK_ACCESS_2_HOST_READ_BIT | VK_ACCESS_2_MEMORY_READ_BIT |
                       VK_ACCESS_2_MEMORY_WRITE_BIT);
    nwbl = 0;
    return cmds;
}

// One piece of a mirror; dst is its place in the readback buffer, where the samples lie back to
// back.
typedef struct Sample {
    PoolRec *r;
    uint64_t off, len, dst;
    uint64_t gen; // the generation up to which the mirror holds the CPU's writes
} Sample;

// Lives on the heap until verify_due frees it. The samples point at pool records, which therefore
// must outlast the job; gone marks those that were finalised meanwhile.
typedef struct VerifyJob {
    VkBuffer buf;
    VmaAllocation alloc;
    const uint8_t *map;
    uint32_t msub;
    int n;
    Sample s[VERIFY_SAMPLES];
} VerifyJob;

// Samples round-robin over the mirrored pools, from where the last submission's samples ended.
static int take_samples(Sample *s)
{
    int n = 0;
    uint64_t total = 0;
    plat_mutex_lock_shared(&vk_mem_pool_lock);
    plat_mutex_lock_shared(&vk_mem_gen_lock);
    // seen counts the pools finished and ends the loop when the pools hold less than the limits
    // allow. A single pool smaller than a granule is sampled twice: seen goes to 1 after the first
    // pass and to 2, past nm, after the second.
    for (int seen = 0; nm && n < VERIFY_SAMPLES && total < VERIFY_BYTES && seen <= nm;) {
        // Also catches a list that became shorter since the last submission.
        if (verify_pool >= nm) {
            verify_pool = 0;
            verify_off = 0;
        }
        PoolRec *r = mlist[verify_pool];
        if (verify_off >= pool_len(r)) {
            verify_pool++;
            verify_off = 0;
            seen++;
            continue;
        }
        // The shortest of a granule, the rest of the pool and the rest of the byte limit.
        uint64_t len =
            vkm_min(vkm_min(VKM_GRANULE, pool_len(r) - verify_off), VERIFY_BYTES - total);
        s[n++] = Sample{r, verify_off, len, total, cur_have ? vk_mem_cur_gen() : r->mgen};
        verify_off += len;
        total += len;
    }
    plat_mutex_unlock_shared(&vk_mem_gen_lock);
    plat_mutex_unlock_shared(&vk_mem_pool_lock);
    return n;
}

// Compares one page. The write tracking is asked only after a difference, so equal pages cost no
// query, and a difference explained by a later CPU write counts as skipped.
static void compare_page(const VerifyJob *j, const Sample *s, uint64_t off, uint64_t len)
{
    PoolRec *r = s->r;
    const uint8_t *mirror = j->map + s->dst + (off - s->off);
    uint64_t guest = r->import_lo + off;
    const uint8_t *g = (const uint8_t *)(uintptr_t)guest;
    add64(&v_pages, 1);
    if (!memcmp(mirror, g, len))
        return;
    if (vk_mem_written_after(guest, guest + len, s->gen)) {
        add64(&v_skipped, 1);
        return;
    }
    add64(&v_mismatch, 1);
    if (__atomic_fetch_add(&mismatches_logged, 1, __ATOMIC_RELAXED) >= MISMATCHES_LOGGED)
        return;
    // The CPU may write on while this runs: the first difference is looked for within the page.
    uint64_t first = 0, last = 0;
    // Stops at len - 1, so first stays inside the page even if the guest has made the two equal
    // again since the memcmp.
    while (first < len - 1 && mirror[first] == g[first])
        first++;
    for (uint64_t i = first; i < len; i++)
        if (mirror[i] != g[i])
            last = i;
    char names[160];
    rt_log("mem: verify mismatch: pool %#llx+%#llx (%s) offset %#llx: bytes %#x..%#x of the page "
           "differ, mirror %02x guest %02x at the first (submission %u)",
           (unsigned long long)r->lo, (unsigned long long)r->size,
           vk_mem_flag_names(r->flags, names, sizeof names), (unsigned long long)off,
           (unsigned)first, (unsigned)last, mirror[first], g[first], j->msub);
}

// The guest writes its memory whenever it likes, with no lock of ours: the check reads it as it
// stands and passes over what the write tracking says changed.
static void verify_page(const VerifyJob *j, const Sample *s, uint64_t off, uint64_t len)
{
    GUEST_READS_BEGIN();
    compare_page(j, s, off, len);
    GUEST_READS_END();
}

// Compares each sampled page with guest memory, passing over what changed since the sample was
// taken: pools written back later, granules not used yet, pages written since.
static void verify_due(void *arg, int shutdown)
{
    // Runs once the fence is reached or at shutdown. At shutdown nothing is compared, and the
    // buffer and the job are released either way.
    VerifyJob *j = (VerifyJob *)arg;
    VkCtx *c = vk_ctx();
    if (!shutdown) {
        // Readback memory need not be host-coherent, so the CPU's view is refreshed before the
        // comparison.
        vmaInvalidateAllocation(c->vma, j->alloc, 0, VK_WHOLE_SIZE);
        for (int i = 0; i < j->n; i++) {
            const Sample *s = &j->s[i];
            if (gone(s->r) ||
                (int32_t)(__atomic_load_n(&s->r->wb_sub, __ATOMIC_ACQUIRE) - j->msub) > 0) {
                add64(&v_skipped, (int64_t)((s->len + VKM_PAGE - 1) / VKM_PAGE));
                continue;
            }
            for (uint64_t off = s->off; off < s->off + s->len; off += VKM_PAGE) {
                uint32_t used = vk_mem_granule(s->r, off / VKM_GRANULE);
                // The granule had no contents when the sample was taken: either it is still unused
                // or a later submission was the first to copy it in.
                if (!used || (int32_t)(used - j->msub) > 0) {
                    add64(&v_skipped, 1);
                    continue;
                }
                verify_page(j, s, off, vkm_min(VKM_PAGE, s->off + s->len - off));
            }
        }
    }
    vmaDestroyBuffer(c->vma, j->buf, j->alloc);
    free(j);
}

static int verify_record(VkCommandBuffer cb, uint64_t fence)
{
    Sample s[VERIFY_SAMPLES];
    int n = take_samples(s);
    if (!n)
        return 0;
    // The samples are packed, so the end of the last one is the size of the buffer.
    uint64_t total = s[n - 1].dst + s[n - 1].len;
    VerifyJob *j = (VerifyJob *)calloc(1, sizeof *j);
    if (!j)
        rt_fatal("vk: out of memory");
    uint8_t *map;
    if (vk_mem_host_buffer(total, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                           VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT, &j->buf, &j->alloc,
                           &map) != VK_SUCCESS) {
        // Verification is optional work: without a readback buffer this submission goes unchecked.
        free(j);
        return 0;
    }
    j->map = map;
    j->msub = msub;
    j->n = n;
    memcpy(j->s, s, (size_t)n * sizeof *s);
    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    for (int i = 0; i < n; i++) {
        VkBufferCopy region = {s[i].off, s[i].dst, s[i].len};
        vkCmdCopyBuffer(cb, s[i].r->mbuf, j->buf, 1, &region);
    }
    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    // The job now belongs to the queue, which calls verify_due for this fence.
    vk_mem_job_add(fence, verify_due, j);
    // One copy per sample plus the two barriers.
    return n + 2;
}

// Has to come after the last GPU write of the replay, as it empties wbl. Returns the number of
// commands it recorded.
int vk_mem_mirror_end(VkCommandBuffer cb, uint64_t fence)
{
    if (!vk_mirror_on)
        return 0;
    int cmds = nwbl ? write_backs(cb, fence) : 0;
    if (vk_mem_mode.verify)
        cmds += verify_record(cb, fence);
    plat_mutex_lock(&mirror_stat_lock);
    // Walks both structs as arrays of uint64_t, so a new counter is summed without a change here.
    uint64_t *to = &macc.submits;
    const uint64_t *from = &mrep.submits;
    for (size_t i = 0; i < sizeof macc / sizeof macc.submits; i++)
        to[i] += from[i];
    plat_mutex_unlock(&mirror_stat_lock);
    mrep = MirrorAcc{};
    return cmds;
}

// --- what the rest of the system asks ----------------------------------------------------------

int vk_mem_snapshots(void)
{
    // Tells whether submit-time contents are staged at all: stage mode with either shadow captures
    // or mirrors.
    return vk_mem_mode.stage && (vk_mem_mode.shadow_cap || vk_mirror_on);
}

// 1 when the GPU's reads are served from snapshots: no pool was refused and no live read is
// pending. With a live fence of 12 the answer is 0 while fence 11 is the last one done, and 1 from
// 12 on.
int nvn_reads_snapshot(void)
{
    if (!vk_mem_snapshots() || __atomic_load_n(&refused_any, __ATOMIC_ACQUIRE))
        return 0;
    uint64_t live = __atomic_load_n(&m_live_fence, __ATOMIC_ACQUIRE);
    return !live || live <= vk_sync_fence_done();
}

// Adds to macc under the lock and leaves mrep alone, as that belongs to the replay side.
void vk_mem_mirror_note_capture(uint64_t pools, uint64_t queries, uint64_t queried_bytes,
                                uint64_t ns)
{
    plat_mutex_lock(&mirror_stat_lock);
    macc.captures++;
    macc.cap_pools += pools;
    macc.cap_queries += queries;
    macc.cap_bytes += queried_bytes;
    macc.cap_ns += ns;
    plat_mutex_unlock(&mirror_stat_lock);
}

// --- pools that go, census and teardown --------------------------------------------------------

static int drop_ranges_of(MRange *m, int n, const PoolRec *r)
{
    // Packs the ranges of other pools to the front and returns how many remain; their order is
    // kept.
    int kept = 0;
    for (int i = 0; i < n; i++)
        if (m[i].r != r)
            m[kept++] = m[i];
    return kept;
}

// Takes a mirrored pool out of the list, the queues and the live counters. It subtracts without
// looking at the state, so it must be called once per pool and only for one that got a mirror. The
// caller holds the pool lock exclusively.
void vk_mem_mirror_forget_locked(PoolRec *r)
{
    mirror_gen_bump();
    for (int i = 0; i < nm; i++)
        if (mlist[i] == r) {
            memmove(mlist + i, mlist + i + 1, (size_t)(nm - i - 1) * sizeof *mlist);
            nm--;
            break;
        }
    add64(r->mhost ? &m_host_n : &m_dev_n, -1);
    add64(r->mhost ? &m_host_bytes : &m_dev_bytes, -(int64_t)pool_len(r));
    npend = drop_ranges_of(pend, npend, r);
    nwbl = drop_ranges_of(wbl, nwbl, r);
    int kept = 0;
    for (int i = 0; i < nwbf; i++)
        if (wbf[i].r != r)
            wbf[kept++] = wbf[i];
    nwbf = kept;
    // The record may still be named by verify jobs and captures; the flag tells them to pass it
    // over.
    __atomic_store_n(&r->gone, 1, __ATOMIC_RELEASE);
}

void vk_mem_mirror_device_local(int64_t *pools, double *mib_out)
{
    *pools = __atomic_load_n(&m_dev_n, __ATOMIC_RELAXED);
    *mib_out = mib((uint64_t)__atomic_load_n(&m_dev_bytes, __ATOMIC_RELAXED));
}

static double per(uint64_t v, double frames)
{
    return (double)v / frames;
}

static long long ld(const int64_t *v)
{
    return (long long)__atomic_load_n(v, __ATOMIC_RELAXED);
}

// Logs one line and starts a new interval. The values in macc and the flush counters are reset and
// shown per frame, while the pool, refusal, granule and verification counters are running totals.
void vk_mem_mirror_census(uint64_t frame)
{
    if (!vk_mirror_on)
        return;
    plat_mutex_lock(&mirror_stat_lock);
    MirrorAcc a = macc;
    macc = MirrorAcc{};
    // Frames since the last census, at least 1 so that the division works when the same frame is
    // reported twice.
    double frames = frame > census_frame ? (double)(frame - census_frame) : 1.0;
    census_frame = frame;
    plat_mutex_unlock(&mirror_stat_lock);
    uint64_t staged, arenas, arena_bytes;
    vk_mem_stage_stats(&staged, &arenas, &arena_bytes);
    // Exchanged rather than read and cleared, so a flush arriving in between is counted in the
    // next interval.
    int64_t flush_calls = __atomic_exchange_n(&m_flush_calls, 0, __ATOMIC_RELAXED);
    int64_t flush_bytes = __atomic_exchange_n(&m_flush_bytes, 0, __ATOMIC_RELAXED);
    VkMemLine l = {};
    vk_mem_line_add(
        &l,
        "mem: mirror frame %llu: pools %lld, %.1f MiB device-local; in host memory %lld (%.1f "
        "MiB); stay imported: budget %lld (%.1f MiB), untracked %lld, overlapping %lld, failed "
        "%lld; per frame: submits %.2f, captures %.2f of %.1f pools, upload %.3f MiB in %.1f "
        "ranges (staged %.3f MiB, %.1f ranges read on the GPU, %.3f MiB left out for write-backs "
        "in flight; staging arenas %lld, %.1f MiB), first use %.2f pools %.3f MiB, prologues "
        "with a live read %.2f, write-back %.3f MiB in %.1f ranges, flush calls %.1f (%.3f MiB), "
        "queries %.1f at capture (%.1f MiB) + %.1f at first use, prologues %.2f, capture cpu "
        "%.3f ms",
        (unsigned long long)frame, ld(&m_dev_n), mib((uint64_t)ld(&m_dev_bytes)), ld(&m_host_n),
        mib((uint64_t)ld(&m_host_bytes)), ld(&m_refused_n[MR_BUDGET]),
        mib((uint64_t)ld(&m_refused_bytes[MR_BUDGET])), ld(&m_refused_n[MR_UNTRACKED]),
        ld(&m_refused_n[MR_OVERLAP]), ld(&m_refused_n[MR_ALLOC]), per(a.submits, frames),
        per(a.captures, frames), a.captures ? (double)a.cap_pools / (double)a.captures : 0.0,
        per(a.up_bytes, frames) / (double)VKM_MIB, per(a.up_copies, frames),
        per(staged, frames) / (double)VKM_MIB, per(a.live_ranges, frames),
        per(a.left_out, frames) / (double)VKM_MIB, (long long)arenas, mib(arena_bytes),
        per(a.first_n, frames), per(a.first_bytes, frames) / (double)VKM_MIB,
        per(a.live_subs, frames), per(a.wb_bytes, frames) / (double)VKM_MIB,
        per(a.wb_ranges, frames), per((uint64_t)flush_calls, frames),
        per((uint64_t)flush_bytes, frames) / (double)VKM_MIB, per(a.cap_queries, frames),
        per(a.cap_bytes, frames) / (double)VKM_MIB, per(a.create_queries, frames),
        per(a.prologues, frames), per(a.cap_ns, frames) / 1e6);
    if (vk_mem_mode.lazy)
        vk_mem_line_add(&l, "; lazy granules used %lld (%.1f MiB) over the run", ld(&m_gran_n),
                        mib((uint64_t)ld(&m_gran_bytes)));
    if (vk_mem_mode.verify)
        vk_mem_line_add(&l,
                        "; verify: pages compared %lld, skipped %lld (written since, or a granule "
                        "not used yet), mismatches %lld",
                        ld(&v_pages), ld(&v_skipped), ld(&v_mismatch));
    rt_log("%s", l.text);
}

// Releases a capture that is still held and empties the lists. The arrays keep their storage and
// capacity for a later start.
void vk_mem_mirror_shutdown(void)
{
    vk_mem_capture_release(cur);
    cur = nullptr;
    cur_have = 0;
    vk_mem_set_cur_gen(0);
    plat_mutex_lock(&vk_mem_pool_lock);
    nm = npend = nwbl = nwbf = 0;
    m_dev_n = m_dev_bytes = m_host_n = m_host_bytes = 0;
    verify_pool = 0;
    verify_off = 0;
    plat_mutex_unlock(&vk_mem_pool_lock);
}
