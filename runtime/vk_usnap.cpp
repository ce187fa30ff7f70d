// Submit-time uniform snapshots. The game rewrites its uniform buffers from the CPU as soon as a
// submit returns, so a replay that runs later (on the replay thread, or after the GPU caught up)
// would read the next frame's values. At submit time the ranges a submission binds as uniform
// buffers are merged into regions and copied into an arena; the replay binds from the arena,
// except where the GPU itself writes a range before the submission reads it.
#include "runtime/vk_usnap.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/rt_core.h"
#include "runtime/log.h"
#include "runtime/nvn_ops.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"

enum : uint64_t {
    UBO_ALIGN = 256,
    UBO_MAX = 65536, // the most of one binding that a shader can read
    ARENA_MIN = 256 << 10,
    ARENA_STEP = 64 << 10,
    SPARES_MAX = 16,
    LIST_FIRST = 1024,
    CALL_DEPTH_MAX = 15,
    RADIX_SPAN = 1ull << 41,
    SUMMARY_EVERY = 3600,
};

typedef struct Arena {
    struct Arena *next; // free list
    VkBuffer buf;
    VmaAllocation alloc;
    uint8_t *map;
    uint64_t size;
} Arena;

typedef struct Reg {
    uint64_t lo, hi; // guest range, half-open
    uint64_t off;    // of the copy in the arena, 256-aligned
    int dropped;     // the GPU writes the range: the copy must not be used
} Reg;

typedef struct UCap {
    Arena *arena;
    Reg *reg;
    int nreg;
    uint64_t done; // the completed timeline value at capture time
    uint64_t *progs;
    int nprogs;
    int progs_known;
} UCap;

typedef struct Rng {
    uint64_t lo, hi;
} Rng;

typedef struct Wrote {
    uint64_t lo, hi, fence;
} Wrote;

// A growing array of n items of T, doubling from LIST_FIRST.
template <typename T>
struct List {
    T *items;
    size_t n, cap;
};

template <typename T>
static void list_add(List<T> *l, const T &item)
{
    if (l->n == l->cap) {
        size_t cap = l->cap ? l->cap * 2 : LIST_FIRST;
        T *grown = (T *)realloc(l->items, cap * sizeof(T));
        if (!grown)
            rt_fatal("vk_usnap: out of memory");
        l->items = grown;
        l->cap = cap;
    }
    l->items[l->n++] = item;
}

static int mode = -1; // 0 off, 1 on, 2 on in the B half of the A/B switch

// --- capture side (under cap_lock) ---

static PlatMutex cap_lock;
static List<Rng> ranges;
static List<uint64_t> bound;
static int overflow;
static uint64_t carried;      // the last program bound by an earlier submission, 0 for none
static int carried_known = 1; // 0 after a submission whose programs were not followed

static struct {
    uint64_t with, without, regions, bytes, copy_ns, refused;
} cs;

// --- spare arenas (under spare_lock; also from completion callbacks) ---

static PlatMutex spare_lock;
static Arena *spares;
static int nspares;
static int shutting_down;

// --- replay side (the replaying thread only) ---

static int active;
static uint64_t cur_fence;
static uint64_t gen;
static Arena *r_arena;
static Reg *r_reg;
static int r_nreg;
static List<Wrote> writes;

static struct {
    uint64_t submissions, served, dropped, left_out;
} rs;

// --- arenas ---

static void arena_destroy(Arena *a)
{
    vmaDestroyBuffer(vk_ctx()->vma, a->buf, a->alloc);
    free(a);
}

static Arena *arena_create(uint64_t need)
{
    uint64_t size =
        std::max<uint64_t>(ARENA_MIN, (need + ARENA_STEP - 1) / ARENA_STEP * ARENA_STEP);
    Arena *a = (Arena *)calloc(1, sizeof *a);
    if (!a)
        rt_fatal("vk_usnap: out of memory");
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    ai.flags =
        VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VmaAllocationInfo info = {};
    VkResult r = vk_ctx() ? vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &a->buf, &a->alloc, &info)
                          : VK_ERROR_INITIALIZATION_FAILED;
    if (r != VK_SUCCESS) {
        rt_log("vk_usnap: arena of %llu bytes failed (%d): this submission binds live memory",
               (unsigned long long)size, (int)r);
        free(a);
        return NULL;
    }
    a->map = (uint8_t *)info.pMappedData;
    a->size = size;
    rt_log("vk_usnap: new arena of %.1f MiB", size / 1048576.0);
    return a;
}

// The smallest spare that holds need bytes, else a new arena (NULL when that fails).
static Arena *arena_take(uint64_t need)
{
    plat_mutex_lock(&spare_lock);
    Arena **best = NULL;
    for (Arena **a = &spares; *a; a = &(*a)->next)
        if ((*a)->size >= need && (!best || (*a)->size < (*best)->size))
            best = a;
    Arena *taken = NULL;
    if (best) {
        taken = *best;
        *best = taken->next;
        nspares--;
    }
    plat_mutex_unlock(&spare_lock);
    return taken ? taken : arena_create(need);
}

static void arena_give_back(void *arg)
{
    Arena *a = (Arena *)arg;
    plat_mutex_lock(&spare_lock);
    int keep = !shutting_down && nspares < (int)SPARES_MAX;
    if (keep) {
        a->next = spares;
        spares = a;
        nspares++;
    }
    plat_mutex_unlock(&spare_lock);
    if (!keep)
        arena_destroy(a);
}

void vk_usnap_shutdown(void)
{
    plat_mutex_lock(&spare_lock);
    shutting_down = 1;
    Arena *list = spares;
    spares = NULL;
    nspares = 0;
    plat_mutex_unlock(&spare_lock);
    while (list) {
        Arena *next = list->next;
        arena_destroy(list);
        list = next;
    }
}

// --- capture ---

static int read_mode(void)
{
    int m = __atomic_load_n(&mode, __ATOMIC_ACQUIRE);
    if (m < 0) {
        m = rt_knob("UBO_SNAPSHOT", "1");
        if (m != 0 && m != 2)
            m = 1;
        __atomic_store_n(&mode, m, __ATOMIC_RELEASE);
    }
    return m;
}

// The ops the collection acts on; every other record is only checked and stepped over, which is
// most of a stream, so that takes one test.
static const uint64_t COLLECTED = 1ull << OP_END | 1ull << OP_JUMP | 1ull << OP_CALL |
                                  1ull << OP_BIND_PROGRAM | 1ull << OP_BIND_UBO;
static_assert(OP_COUNT_ <= 64, "the collected ops are a 64-bit mask");

// Collects the uniform ranges and programs of one op stream.
static void collect_locked(const uint8_t *p, int depth)
{
    for (;;) {
        const op_hdr *h = (const op_hdr *)p;
        // Ops differ in size, which hides the stream's order from the hardware prefetcher.
        __builtin_prefetch(p + STREAM_AHEAD);
        if (h->size < 8 || h->size % 8 || h->op >= OP_COUNT_)
            rt_fatal("vk_usnap: corrupt command record at %p: op %u size %u", (const void *)p,
                     h->op, h->size);
        if (!(COLLECTED >> h->op & 1)) {
            p += h->size;
            continue;
        }
        const uint8_t *payload = p + sizeof(op_hdr);
        switch (h->op) {
        case OP_END:
            return;
        case OP_JUMP:
            p = (const uint8_t *)(uintptr_t)((const p_jump *)payload)->target;
            continue;
        case OP_CALL:
            if (depth <= (int)CALL_DEPTH_MAX)
                collect_locked((const uint8_t *)(uintptr_t)((const p_jump *)payload)->target,
                               depth + 1);
            else
                overflow = 1;
            break;
        case OP_BIND_PROGRAM:
            list_add(&bound, ((const p_bind_program *)payload)->prog);
            break;
        case OP_BIND_UBO: {
            const p_bind_buf *b = (const p_bind_buf *)payload;
            if (b->addr && b->size)
                list_add(&ranges, Rng{b->addr & ~(UBO_ALIGN - 1),
                                      b->addr + std::min<uint64_t>(b->size, UBO_MAX)});
            break;
        }
        }
        p += h->size;
    }
}

// The carried program and the bound ones, sorted without duplicates, into cap.
static void programs_locked(UCap *cap)
{
    cap->progs_known = carried_known && !overflow;
    if (cap->progs_known) {
        size_t n = bound.n + (carried ? 1 : 0);
        cap->progs = (uint64_t *)malloc((n ? n : 1) * sizeof(uint64_t));
        if (!cap->progs)
            rt_fatal("vk_usnap: out of memory");
        if (bound.n)
            memcpy(cap->progs, bound.items, bound.n * sizeof(uint64_t));
        if (carried)
            cap->progs[bound.n] = carried;
        std::sort(cap->progs, cap->progs + n);
        cap->nprogs = (int)(std::unique(cap->progs, cap->progs + n) - cap->progs);
    }
    if (bound.n) {
        carried = bound.items[bound.n - 1];
        carried_known = 1;
    }
    if (overflow)
        carried_known = 0;
}

// Sorts the ranges by start: by radix on the 256-byte units above the lowest start when all
// starts lie close together, else by comparison.
static void sort_ranges_locked(void)
{
    size_t n = ranges.n;
    if (n < 2)
        return;
    Rng *r = ranges.items;
    uint64_t lo = r[0].lo, hi = r[0].lo;
    for (size_t i = 1; i < n; i++) {
        lo = std::min(lo, r[i].lo);
        hi = std::max(hi, r[i].lo);
    }
    if (hi - lo >= RADIX_SPAN || n < 64) {
        std::sort(r, r + n, [](const Rng &a, const Rng &b) { return a.lo < b.lo; });
        return;
    }
    Rng *tmp = (Rng *)malloc(n * sizeof(Rng));
    if (!tmp)
        rt_fatal("vk_usnap: out of memory");
    // 33 bits of 256-byte units in three passes of 11 bits.
    for (int shift = 8; shift < 41; shift += 11) {
        size_t count[2049] = {};
        for (size_t i = 0; i < n; i++)
            count[((r[i].lo - lo) >> shift & 2047) + 1]++;
        for (int d = 0; d < 2048; d++)
            count[d + 1] += count[d];
        for (size_t i = 0; i < n; i++)
            tmp[count[(r[i].lo - lo) >> shift & 2047]++] = r[i];
        std::swap(r, tmp);
    }
    // An odd number of passes leaves the sorted ranges in the scratch array.
    memcpy(ranges.items, r, n * sizeof(Rng));
    free(r);
}

// Merges sorted ranges that overlap or touch; the number of regions, in place.
static size_t merge_ranges_locked(void)
{
    size_t out = 0;
    for (size_t i = 0; i < ranges.n; i++) {
        Rng r = ranges.items[i];
        if (out && r.lo <= ranges.items[out - 1].hi)
            ranges.items[out - 1].hi = std::max(ranges.items[out - 1].hi, r.hi);
        else
            ranges.items[out++] = r;
    }
    return out;
}

// A region the CPU can read from one imported guest pool.
static int region_usable(const Rng &r)
{
    VkMemSpan sp;
    return vk_mem_resolve(r.lo, r.hi - r.lo, &sp) && !sp.alloc && sp.pool &&
           (sp.cls == VK_MCLS_HOST_UNC || sp.cls == VK_MCLS_HOST_CACHED) && sp.avail >= r.hi - r.lo;
}

// The usable regions with their arena offsets; the bytes they take in all.
static uint64_t regions_locked(UCap *cap, size_t nregions)
{
    uint64_t total = 0;
    if (nregions) {
        cap->reg = (Reg *)malloc(nregions * sizeof(Reg));
        if (!cap->reg)
            rt_fatal("vk_usnap: out of memory");
    }
    for (size_t i = 0; i < nregions; i++) {
        const Rng &r = ranges.items[i];
        if (!region_usable(r)) {
            cs.refused++;
            continue;
        }
        cap->reg[cap->nreg++] = Reg{r.lo, r.hi, total, 0};
        total += (r.hi - r.lo + UBO_ALIGN - 1) & ~(UBO_ALIGN - 1);
    }
    return total;
}

static void copy_regions(UCap *cap)
{
    uint64_t end = 0;
    for (int i = 0; i < cap->nreg; i++) {
        const Reg &g = cap->reg[i];
        memcpy(cap->arena->map + g.off, (const void *)(uintptr_t)g.lo, g.hi - g.lo);
        end = g.off + (g.hi - g.lo);
    }
    vmaFlushAllocation(vk_ctx()->vma, cap->arena->alloc, 0, end);
}

void *vk_usnap_capture(const uint64_t *handles, int n)
{
    int m = read_mode();
    if (m == 0 || (m == 2 && !rt_ab())) {
        plat_mutex_lock(&cap_lock);
        cs.without++;
        carried_known = 0;
        plat_mutex_unlock(&cap_lock);
        return NULL;
    }
    UCap *cap = (UCap *)calloc(1, sizeof *cap);
    if (!cap)
        rt_fatal("vk_usnap: out of memory");
    uint64_t t0 = plat_now_ns();
    plat_mutex_lock(&cap_lock);
    ranges.n = bound.n = 0;
    overflow = 0;
    for (int i = 0; i < n; i++)
        if (handles[i])
            collect_locked((const uint8_t *)(uintptr_t)handles[i], 0);
    programs_locked(cap);
    sort_ranges_locked();
    uint64_t total = regions_locked(cap, merge_ranges_locked());
    cap->done = vk_sync_fence_done();
    if (cap->nreg)
        cap->arena = arena_take(total);
    if (cap->arena) {
        copy_regions(cap);
        cs.with++;
        cs.regions += cap->nreg;
        cs.bytes += total;
        cs.copy_ns += plat_now_ns() - t0;
    } else {
        cs.without++;
    }
    plat_mutex_unlock(&cap_lock);
    return cap;
}

int vk_usnap_programs(void *c, const uint64_t **list)
{
    UCap *cap = (UCap *)c;
    if (!cap || !cap->progs_known)
        return -1;
    *list = cap->progs;
    return cap->nprogs;
}

static void capture_free(UCap *cap)
{
    free(cap->reg);
    free(cap->progs);
    free(cap);
}

void vk_usnap_capture_drop(void *c)
{
    UCap *cap = (UCap *)c;
    if (!cap)
        return;
    if (cap->arena)
        arena_give_back(cap->arena);
    capture_free(cap);
}

// --- replay ---

static void summary(void)
{
    plat_mutex_lock(&cap_lock);
    if (cs.with + cs.without >= SUMMARY_EVERY) {
        double w = cs.with ? (double)cs.with : 1, r = rs.submissions ? (double)rs.submissions : 1;
        rt_log("vk_usnap: %llu submissions with a snapshot, %llu without; per submission %.0f "
               "ranges, %.1f KiB copied in %.3f ms, %.0f uniform bindings from the copy, %.1f "
               "dropped by GPU writes, %.1f left out (GPU writes in flight), %.1f refused (not an "
               "imported pool)",
               (unsigned long long)cs.with, (unsigned long long)cs.without, cs.regions / w,
               cs.bytes / 1024.0 / w, cs.copy_ns / 1e6 / w, rs.served / r, rs.dropped / r,
               rs.left_out / r, cs.refused / w);
        cs = {};
        rs = {};
    }
    plat_mutex_unlock(&cap_lock);
}

// Keeps the writes still running at done, sorted by start, overlapping ones merged.
static void prune_writes(uint64_t done)
{
    size_t n = 0;
    for (size_t i = 0; i < writes.n; i++)
        if (writes.items[i].fence > done)
            writes.items[n++] = writes.items[i];
    std::sort(writes.items, writes.items + n,
              [](const Wrote &a, const Wrote &b) { return a.lo < b.lo; });
    size_t out = 0;
    for (size_t i = 0; i < n; i++) {
        Wrote w = writes.items[i];
        if (out && w.lo < writes.items[out - 1].hi) {
            Wrote &last = writes.items[out - 1];
            last.hi = std::max(last.hi, w.hi);
            last.fence = std::max(last.fence, w.fence);
        } else {
            writes.items[out++] = w;
        }
    }
    writes.n = out;
}

// The first region whose end lies above addr; r_nreg when none does.
static int region_after(uint64_t addr)
{
    int lo = 0, hi = r_nreg;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (r_reg[mid].hi > addr)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Marks the regions that overlap [lo, hi) as dropped; how many were not yet.
static int drop_regions(uint64_t lo, uint64_t hi)
{
    int newly = 0;
    for (int i = region_after(lo); i < r_nreg && r_reg[i].lo < hi; i++)
        if (!r_reg[i].dropped) {
            r_reg[i].dropped = 1;
            newly++;
        }
    return newly;
}

void vk_usnap_begin(void *c, uint64_t fence)
{
    UCap *cap = (UCap *)c;
    if (r_arena) // the previous replay was not ended
        vk_usnap_end(cur_fence);
    active = 0;
    cur_fence = fence;
    gen++;
    summary();
    free(r_reg);
    r_reg = NULL;
    r_nreg = 0;
    prune_writes(cap ? cap->done : vk_sync_fence_done());
    if (!cap)
        return;
    if (!cap->arena) {
        capture_free(cap);
        return;
    }
    r_arena = cap->arena;
    r_reg = cap->reg;
    r_nreg = cap->nreg;
    cap->reg = NULL;
    capture_free(cap);
    for (size_t i = 0; i < writes.n; i++)
        rs.left_out += drop_regions(writes.items[i].lo, writes.items[i].hi);
    active = 1;
    rs.submissions++;
}

void vk_usnap_end(uint64_t fence)
{
    if (r_arena)
        vk_completion_add(fence, arena_give_back, r_arena);
    r_arena = NULL;
    active = 0;
    gen++;
}

// The usable region that holds [addr, addr + n), or NULL.
static const Reg *region_of(uint64_t addr, uint64_t n)
{
    if (!active || !n)
        return NULL;
    int i = region_after(addr);
    if (i == r_nreg)
        return NULL;
    const Reg *g = &r_reg[i];
    return !g->dropped && g->lo <= addr && addr + n <= g->hi ? g : NULL;
}

int vk_usnap_find(uint64_t addr, uint64_t n, uint64_t align, VkDescriptorBufferInfo *out)
{
    const Reg *g = region_of(addr, n);
    if (!g)
        return 0;
    uint64_t off = g->off + (addr - g->lo);
    if (align && off % align)
        return 0;
    if (vk_capture_on)
        vk_capture_note(addr, n);
    rs.served++;
    *out = {r_arena->buf, off, n};
    return 1;
}

const void *vk_usnap_host(uint64_t addr, uint64_t n)
{
    const Reg *g = region_of(addr, n);
    return g ? r_arena->map + g->off + (addr - g->lo) : NULL;
}

int vk_usnap_read(uint64_t addr, uint64_t n, void *dst)
{
    const void *src = vk_usnap_host(addr, n);
    if (!src)
        return 0;
    if (vk_capture_on)
        vk_capture_note(addr, n);
    memcpy(dst, src, n);
    return 1;
}

void vk_usnap_drop(uint64_t addr, uint64_t n)
{
    if (!n || __atomic_load_n(&mode, __ATOMIC_ACQUIRE) < 0)
        return;
    list_add(&writes, Wrote{addr, addr + n, cur_fence});
    if (!active)
        return;
    int newly = drop_regions(addr, addr + n);
    if (newly) {
        rs.dropped += newly;
        gen++;
    }
}

uint64_t vk_usnap_gen(void)
{
    return gen;
}
