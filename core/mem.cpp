// Guest memory on the platform's fixed-address reservations.
//
// The console's view of the address space is a sorted list of blocks that covers the guest range
// without gaps; a block never spans two regions, so a query of a free region answers that
// region. Guest addresses are host addresses, so a stack mapped from the heap or the alias
// region is a copy, and the source stays inaccessible until it is copied back.
#include "core/mem.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>

#include "core/mem_window.h"
#include "core/rt_core.h"
#include "runtime/platform/platform.h"

enum : uint64_t {
    PAGE = 4096,
    HEAP_STEP = 2u << 20,
    REGION = 2u << 20,
    REGIONS = PLAT_GUEST_LIMIT / REGION,
    ALL_ONES = ~0ull,
};

// Kinds of guest range; blocks of different kinds never merge.
enum : uint8_t {
    AREA_OUTSIDE,
    AREA_GAP,
    AREA_STACK,
    AREA_HEAP,
    AREA_ALIAS,
    AREA_MODULES,
    AREA_KERNEL,
    AREA_HOSTFN,
};

enum { RESERVE_NONE, RESERVE_WATCHED, RESERVE_COMMITTED };

typedef struct Area {
    const char *name;
    RtRange range;
    uint8_t area;
    uint8_t state;
    uint8_t perm;
    int reserve;
} Area;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's shadow memory begins at 0x7fff8000, so sanitizer builds lay the regions
// out in the low 2 GiB. The host-function window keeps its address; it is not mapped here.
static const RtGuestLayout LAYOUT = {
    {0x8000000, 0x7FF8000000},
    {0x20000000, 0x8000000},
    {0x28000000, 0x10000000},
    {0x38000000, 0x20000000},
    {0x70000000, 0x8000000},
    {0x7020000000, 0x100000},
    0xCD500000,
};
#else
static const RtGuestLayout LAYOUT = {
    {0x8000000, 0x7FF8000000},
    {0x40000000, 0x80000000},
    {0x100000000, 0x180000000},
    {0x400000000, 0x1000000000},
    {0x7010000000, 0x10000000},
    {0x7020000000, 0x100000},
    0xCD500000,
};
#endif
static const RtRange MODULES = {MEM_MODULE_BASE, MEM_MODULE_SIZE};

// In address order.
static const Area AREAS[] = {
    {"stack", LAYOUT.stack, AREA_STACK, MEM_STATE_FREE, MEM_PERM_NONE, RESERVE_WATCHED},
    {"heap", LAYOUT.heap, AREA_HEAP, MEM_STATE_FREE, MEM_PERM_NONE, RESERVE_WATCHED},
    {"alias", LAYOUT.alias, AREA_ALIAS, MEM_STATE_FREE, MEM_PERM_NONE, RESERVE_WATCHED},
    {"module", MODULES, AREA_MODULES, MEM_STATE_CODE, MEM_PERM_RX, RESERVE_WATCHED},
    {"kernel", LAYOUT.kernel, AREA_KERNEL, MEM_STATE_KERNEL, MEM_PERM_RW, RESERVE_COMMITTED},
    {"host-function", LAYOUT.hostfn, AREA_HOSTFN, MEM_STATE_INACCESSIBLE, MEM_PERM_NONE,
     RESERVE_NONE},
};

typedef struct Block {
    uint64_t base;
    uint64_t end;
    uint8_t state;
    uint8_t perm;
    uint8_t attr;
    uint8_t area;
} Block;

// The blocks and the byte counts are guarded by mem_lock.
static PlatMutex mem_lock;
static Block *blocks;
static size_t blocks_n, blocks_cap;
static uint64_t heap_size;
static uint64_t alias_mapped;

static PlatMutex init_lock;
static std::atomic<int> ready;

static uint64_t end_of(RtRange r)
{
    return r.base + r.size;
}

static uint64_t min_u64(uint64_t a, uint64_t b)
{
    return a < b ? a : b;
}

static uint64_t max_u64(uint64_t a, uint64_t b)
{
    return a > b ? a : b;
}

static int inside(RtRange r, uint64_t addr, uint64_t size)
{
    return addr >= r.base && size <= r.size && addr - r.base <= r.size - size;
}

// --- blocks ------------------------------------------------------------------------------------

// The block that holds addr (below the guest limit).
static size_t block_index(uint64_t addr)
{
    size_t lo = 0, hi = blocks_n;
    while (hi - lo > 1) {
        size_t mid = (lo + hi) / 2;
        if (blocks[mid].base <= addr)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

// Inserts v at index at of a growing array of plain records (kept sorted by its callers).
template <typename T>
static void array_insert(T **arr, size_t *n, size_t *cap, size_t at, T v, const char *what)
{
    if (*n == *cap) {
        size_t grown_cap = *cap ? *cap * 2 : 64;
        T *grown = (T *)realloc(*arr, grown_cap * sizeof *grown);
        if (!grown)
            rt_fatal("mem: out of memory for %zu %s", grown_cap, what);
        *arr = grown;
        *cap = grown_cap;
    }
    memmove(*arr + at + 1, *arr + at, (*n - at) * sizeof **arr);
    (*arr)[at] = v;
    (*n)++;
}

static void blocks_insert(size_t at, Block b)
{
    array_insert(&blocks, &blocks_n, &blocks_cap, at, b, "memory blocks");
}

// Makes addr the start of a block.
static void blocks_split(uint64_t addr)
{
    if (addr >= PLAT_GUEST_LIMIT)
        return;
    size_t i = block_index(addr);
    if (blocks[i].base == addr)
        return;
    Block right = blocks[i];
    right.base = addr;
    blocks[i].end = addr;
    blocks_insert(i + 1, right);
}

static int same_kind(const Block *a, const Block *b)
{
    return a->state == b->state && a->perm == b->perm && a->attr == b->attr && a->area == b->area;
}

// Merges equal neighbours among the blocks from..to.
static void blocks_merge(size_t from, size_t to)
{
    size_t out = from;
    for (size_t i = from + 1; i <= to && i < blocks_n; i++) {
        if (same_kind(&blocks[out], &blocks[i]))
            blocks[out].end = blocks[i].end;
        else
            blocks[++out] = blocks[i];
    }
    size_t gone = min_u64(to, blocks_n - 1) - out;
    memmove(blocks + out + 1, blocks + out + 1 + gone,
            (blocks_n - out - 1 - gone) * sizeof *blocks);
    blocks_n -= gone;
}

static void blocks_set(uint64_t lo, uint64_t hi, uint8_t state, uint8_t perm, uint8_t attr)
{
    blocks_split(lo);
    blocks_split(hi);
    size_t first = block_index(lo), i = first;
    for (; i < blocks_n && blocks[i].base < hi; i++) {
        blocks[i].state = state;
        blocks[i].perm = perm;
        blocks[i].attr = attr;
    }
    blocks_merge(first ? first - 1 : 0, i);
}

typedef int (*BlockTest)(const Block *b);

static int blocks_all(uint64_t lo, uint64_t hi, BlockTest test)
{
    if (lo >= hi)
        return 1;
    for (size_t i = block_index(lo); i < blocks_n && blocks[i].base < hi; i++)
        if (!test(&blocks[i]))
            return 0;
    return 1;
}

static uint64_t blocks_bytes(uint64_t lo, uint64_t hi, uint8_t state)
{
    uint64_t n = 0;
    for (size_t i = block_index(lo); i < blocks_n && blocks[i].base < hi; i++)
        if (blocks[i].state == state)
            n += min_u64(blocks[i].end, hi) - max_u64(blocks[i].base, lo);
    return n;
}

static int is_free(const Block *b)
{
    return b->state == MEM_STATE_FREE;
}

static int is_plain_normal(const Block *b)
{
    return b->state == MEM_STATE_NORMAL && b->perm == MEM_PERM_RW && !b->attr;
}

static int is_free_or_normal(const Block *b)
{
    return is_free(b) || b->state == MEM_STATE_NORMAL;
}

static int is_free_or_plain_normal(const Block *b)
{
    return is_free(b) || is_plain_normal(b);
}

static int is_stack(const Block *b)
{
    return b->state == MEM_STATE_STACK && b->perm == MEM_PERM_RW;
}

static int is_stack_source(const Block *b)
{
    return b->state == MEM_STATE_NORMAL && b->perm == MEM_PERM_NONE && b->attr == MEM_ATTR_LOCKED;
}

static void blocks_build(void)
{
    Block outside = {0, LAYOUT.aslr.base, MEM_STATE_INACCESSIBLE, MEM_PERM_NONE, 0, AREA_OUTSIDE};
    blocks_insert(0, outside);
    uint64_t at = LAYOUT.aslr.base;
    for (const Area &a : AREAS) {
        if (a.range.base > at)
            blocks_insert(blocks_n, {at, a.range.base, MEM_STATE_FREE, MEM_PERM_NONE, 0, AREA_GAP});
        blocks_insert(blocks_n, {a.range.base, end_of(a.range), a.state, a.perm, 0, a.area});
        at = end_of(a.range);
    }
    if (at < PLAT_GUEST_LIMIT)
        blocks_insert(blocks_n, {at, PLAT_GUEST_LIMIT, MEM_STATE_FREE, MEM_PERM_NONE, 0, AREA_GAP});
}

// Runs fn over the parts of [lo, hi) whose blocks are in state `state`; stops at a failure.
typedef int (*RunFn)(uint64_t lo, uint64_t hi);

static int blocks_runs(uint64_t lo, uint64_t hi, uint8_t state, RunFn fn, uint8_t new_state,
                       uint8_t new_perm, uint64_t *done)
{
    for (uint64_t a = lo; a < hi;) {
        const Block *b = &blocks[block_index(a)];
        uint64_t e = min_u64(b->end, hi);
        if (b->state == state) {
            if (!fn(a, e - a))
                return 0;
            blocks_set(a, e, new_state, new_perm, 0);
            *done += e - a;
        }
        a = e;
    }
    return 1;
}

// --- freezing ----------------------------------------------------------------------------------

// A region is busy while one thread freezes or thaws it; the others wait for it to settle. The
// write-fault hook runs in a signal handler, so everything it touches is lock-free.
enum : uint8_t { FR_IDLE, FR_FROZEN, FR_BUSY, FR_HELD };

typedef struct FreezeRegion {
    std::atomic<uint8_t> state;
    uint16_t frozen_pages;
    std::atomic<uint32_t> readers; // host reads in progress
} FreezeRegion;

static FreezeRegion regions[REGIONS];
static std::atomic<uint64_t> frozen_bytes, n_freezes, n_write_thaws, n_other_thaws;

// The read-write pages of the region at lo; -1 when some committed page is not read-write.
static int region_rw_pages(uint64_t lo)
{
    int pages = 0;
    for (uint64_t a = lo, end; a < lo + REGION; a = end) {
        int st = plat_mem_state(a, lo + REGION, &end);
        if (st == PLAT_PROT_RW)
            pages += (int)((end - a) / PAGE);
        else if (st >= PLAT_PROT_NONE)
            return -1;
    }
    return pages;
}

// Gives every page of the region in protection `from` the protection `to`; holes stay holes.
static int region_protect(uint64_t lo, int from, int to)
{
    int ok = 1;
    for (uint64_t a = lo, end; a < lo + REGION; a = end)
        if (plat_mem_state(a, lo + REGION, &end) == from)
            ok &= plat_mem_protect(a, end - a, to);
    return ok;
}

static int region_tracked(uint64_t lo)
{
    uint64_t page;
    return plat_mem_written(lo, REGION, &page, 1, 0) != ALL_ONES;
}

static FreezeRegion *region_of(uint64_t addr)
{
    return &regions[addr / REGION];
}

// Thaws the region at lo when it is frozen, counting the thaw, and leaves it in state `after`
// (a held region stays held).
static void thaw_region(uint64_t lo, uint8_t after, std::atomic<uint64_t> *count)
{
    FreezeRegion *r = region_of(lo);
    for (;;) {
        uint8_t s = r->state.load();
        if (s == FR_BUSY) {
            plat_yield();
        } else if (s == FR_FROZEN) {
            if (!r->state.compare_exchange_weak(s, FR_BUSY))
                continue;
            region_protect(lo, PLAT_PROT_READ, PLAT_PROT_RW);
            frozen_bytes -= (uint64_t)r->frozen_pages * PAGE;
            r->frozen_pages = 0;
            ++*count;
            r->state.store(after);
            return;
        } else if (s == FR_IDLE && after == FR_HELD) {
            if (r->state.compare_exchange_weak(s, FR_HELD))
                return;
        } else {
            return;
        }
    }
}

// The regions that [addr, addr + size) touches below the guest limit, as [*lo, *hi).
static int region_span(uint64_t addr, uint64_t size, uint64_t *lo, uint64_t *hi)
{
    uint64_t end = addr + size < addr ? PLAT_GUEST_LIMIT : min_u64(addr + size, PLAT_GUEST_LIMIT);
    if (!size || addr >= end)
        return 0;
    *lo = addr & ~(REGION - 1);
    *hi = end;
    return 1;
}

static void thaw_range(uint64_t addr, uint64_t size, uint8_t after)
{
    uint64_t lo, hi;
    if (region_span(addr, size, &lo, &hi))
        for (uint64_t r = lo; r < hi; r += REGION)
            thaw_region(r, after, &n_other_thaws);
}

// Under mem_lock, so that no mapping change runs while the region's pages change protection.
static int freeze_locked(uint64_t lo)
{
    FreezeRegion *r = region_of(lo);
    uint8_t s = r->state.load();
    if (s == FR_FROZEN)
        return 1;
    int pages = s == FR_IDLE && !r->readers.load() && region_tracked(lo) ? region_rw_pages(lo) : 0;
    if (pages <= 0 || !r->state.compare_exchange_strong(s, FR_BUSY))
        return 0;
    // A host read that began after the first look keeps the region thawed.
    if (r->readers.load() || !region_protect(lo, PLAT_PROT_RW, PLAT_PROT_READ)) {
        region_protect(lo, PLAT_PROT_READ, PLAT_PROT_RW);
        r->state.store(FR_IDLE);
        return 0;
    }
    r->frozen_pages = (uint16_t)pages;
    frozen_bytes += (uint64_t)pages * PAGE;
    ++n_freezes;
    r->state.store(FR_FROZEN);
    return 1;
}

// The write-fault hook: a write into a frozen region thaws it and is retried. A write into a
// page that another thread thawed meanwhile is retried as well.
static int mem_fault(uint64_t addr)
{
    if (addr >= PLAT_GUEST_LIMIT)
        return 0;
    uint8_t s = region_of(addr)->state.load();
    if (s == FR_FROZEN || s == FR_BUSY) {
        thaw_region(addr & ~(REGION - 1), FR_IDLE, &n_write_thaws);
        return 1;
    }
    return plat_mem_state(addr, addr + 1, NULL) == PLAT_PROT_RW;
}

int mem_freeze(uint64_t addr)
{
    mem_init();
    if (addr >= PLAT_GUEST_LIMIT)
        return 0;
    plat_mutex_lock(&mem_lock);
    int ok = freeze_locked(addr & ~(REGION - 1));
    plat_mutex_unlock(&mem_lock);
    return ok;
}

int mem_frozen(uint64_t addr)
{
    return addr < PLAT_GUEST_LIMIT && region_of(addr)->state.load() == FR_FROZEN;
}

void mem_thaw(uint64_t addr, uint64_t size)
{
    thaw_range(addr, size, FR_HELD);
}

void mem_freeze_stats(MemFreezeStats *out)
{
    out->frozen_bytes = frozen_bytes.load();
    out->freezes = n_freezes.exchange(0);
    out->write_thaws = n_write_thaws.exchange(0);
    out->other_thaws = n_other_thaws.exchange(0);
}

void mem_read_begin(uint64_t addr, uint64_t size)
{
    uint64_t lo, hi;
    if (!region_span(addr, size, &lo, &hi))
        return;
    for (uint64_t r = lo; r < hi; r += REGION) {
        region_of(r)->readers++;
        thaw_region(r, FR_IDLE, &n_other_thaws);
    }
}

// The kernel's writes into tracked memory are recorded like the program's own, so the read only
// has to stop keeping its regions from being frozen.
void mem_read_end(uint64_t addr, uint64_t size)
{
    uint64_t lo, hi;
    if (region_span(addr, size, &lo, &hi))
        for (uint64_t r = lo; r < hi; r += REGION)
            region_of(r)->readers--;
}

// --- start-up and layout -----------------------------------------------------------------------

static void area_reserve(const Area *a)
{
    uint64_t base = a->range.base, size = a->range.size;
    int ok = a->reserve == RESERVE_NONE ||
             (plat_mem_reserve(base, size, a->reserve == RESERVE_WATCHED) &&
              (a->reserve != RESERVE_COMMITTED || plat_mem_commit(base, size)));
    if (!ok)
        rt_fatal("mem: cannot reserve the guest %s region %#llx+%#llx", a->name,
                 (unsigned long long)base, (unsigned long long)size);
}

static void kernel_heap_init(void);

void mem_init(void)
{
    if (ready.load(std::memory_order_acquire))
        return;
    plat_mutex_lock(&init_lock);
    if (!ready.load(std::memory_order_relaxed)) {
        for (const Area &a : AREAS)
            area_reserve(&a);
        blocks_build();
        kernel_heap_init();
        plat_mem_fault_hook(mem_fault);
        ready.store(1, std::memory_order_release);
    }
    plat_mutex_unlock(&init_lock);
}

RtGuestLayout mem_layout(void)
{
    return LAYOUT;
}

// --- the console's memory calls ----------------------------------------------------------------

static uint32_t check_range(uint64_t addr, uint64_t size)
{
    if (addr & (PAGE - 1))
        return MEM_ERR_INVALID_ADDRESS;
    if (!size || size & (PAGE - 1))
        return MEM_ERR_INVALID_SIZE;
    return addr + size > addr ? MEM_OK : MEM_ERR_INVALID_REGION;
}

static uint64_t used_locked(void)
{
    return heap_size + alias_mapped;
}

static uint32_t heap_resize_locked(uint64_t size)
{
    uint64_t base = LAYOUT.heap.base, done = 0;
    if (size > heap_size) {
        if (used_locked() + (size - heap_size) > LAYOUT.pool)
            return MEM_ERR_LIMIT_REACHED;
        thaw_range(base + heap_size, size - heap_size, FR_IDLE);
        int ok = blocks_runs(base + heap_size, base + size, MEM_STATE_FREE, plat_mem_commit,
                             MEM_STATE_NORMAL, MEM_PERM_RW, &done);
        heap_size += done;
        return ok ? MEM_OK : MEM_ERR_OUT_OF_MEMORY;
    }
    if (!blocks_all(base + size, base + heap_size, is_plain_normal))
        return MEM_ERR_INVALID_STATE;
    thaw_range(base + size, heap_size - size, FR_IDLE);
    int ok = blocks_runs(base + size, base + heap_size, MEM_STATE_NORMAL, plat_mem_decommit,
                         MEM_STATE_FREE, MEM_PERM_NONE, &done);
    heap_size -= done;
    return ok ? MEM_OK : MEM_ERR_OUT_OF_MEMORY;
}

uint32_t mem_set_heap_size(uint64_t size, uint64_t *base)
{
    mem_init();
    if (size % HEAP_STEP || size > LAYOUT.heap.size)
        return MEM_ERR_INVALID_SIZE;
    plat_mutex_lock(&mem_lock);
    uint32_t r = heap_resize_locked(size);
    plat_mutex_unlock(&mem_lock);
    if (r == MEM_OK && base)
        *base = LAYOUT.heap.base;
    return r;
}

uint64_t mem_heap_committed(void)
{
    plat_mutex_lock(&mem_lock);
    uint64_t n = heap_size;
    plat_mutex_unlock(&mem_lock);
    return n;
}

MemInfo mem_query(uint64_t addr)
{
    mem_init();
    MemInfo q = {};
    if (addr >= PLAT_GUEST_LIMIT) {
        q.base = PLAT_GUEST_LIMIT;
        q.size = 0 - PLAT_GUEST_LIMIT;
        q.state = MEM_STATE_INACCESSIBLE;
        return q;
    }
    plat_mutex_lock(&mem_lock);
    const Block *b = &blocks[block_index(addr)];
    q = {b->base, b->end - b->base, b->state, b->attr, b->perm};
    plat_mutex_unlock(&mem_lock);
    return q;
}

// The pool is checked before the region: a request beyond the free memory is refused wherever
// it lies.
static uint32_t map_physical_locked(uint64_t addr, uint64_t size)
{
    RtRange alias = LAYOUT.alias;
    uint64_t lo = max_u64(addr, alias.base), hi = min_u64(addr + size, end_of(alias));
    uint64_t mapped = lo < hi ? blocks_bytes(lo, hi, MEM_STATE_NORMAL) : 0;
    if (used_locked() + (size - mapped) > LAYOUT.pool)
        return MEM_ERR_LIMIT_REACHED;
    if (!inside(alias, addr, size))
        return MEM_ERR_INVALID_REGION;
    if (!blocks_all(addr, addr + size, is_free_or_normal))
        return MEM_ERR_INVALID_STATE;
    thaw_range(addr, size, FR_IDLE);
    int ok = blocks_runs(addr, addr + size, MEM_STATE_FREE, plat_mem_commit, MEM_STATE_NORMAL,
                         MEM_PERM_RW, &alias_mapped);
    return ok ? MEM_OK : MEM_ERR_OUT_OF_MEMORY;
}

// The console's calls on page ranges: the range is checked, then changed under the memory lock.
typedef uint32_t (*RangeChange)(uint64_t addr, uint64_t size);

static uint32_t range_change(RangeChange change_locked, uint64_t addr, uint64_t size)
{
    mem_init();
    uint32_t r = check_range(addr, size);
    if (r != MEM_OK)
        return r;
    plat_mutex_lock(&mem_lock);
    r = change_locked(addr, size);
    plat_mutex_unlock(&mem_lock);
    return r;
}

uint32_t mem_map_physical(uint64_t addr, uint64_t size)
{
    return range_change(map_physical_locked, addr, size);
}

static uint32_t unmap_physical_locked(uint64_t addr, uint64_t size)
{
    if (!inside(LAYOUT.alias, addr, size))
        return MEM_ERR_INVALID_REGION;
    if (!blocks_all(addr, addr + size, is_free_or_plain_normal))
        return MEM_ERR_INVALID_STATE;
    thaw_range(addr, size, FR_IDLE);
    uint64_t done = 0;
    int ok = blocks_runs(addr, addr + size, MEM_STATE_NORMAL, plat_mem_decommit, MEM_STATE_FREE,
                         MEM_PERM_NONE, &done);
    alias_mapped -= done;
    return ok ? MEM_OK : MEM_ERR_OUT_OF_MEMORY;
}

uint32_t mem_unmap_physical(uint64_t addr, uint64_t size)
{
    return range_change(unmap_physical_locked, addr, size);
}

static uint32_t map_locked(uint64_t dst, uint64_t src, uint64_t size)
{
    if (!inside(LAYOUT.stack, dst, size))
        return MEM_ERR_INVALID_REGION;
    if (!blocks_all(dst, dst + size, is_free) || !blocks_all(src, src + size, is_plain_normal))
        return MEM_ERR_INVALID_STATE;
    thaw_range(dst, size, FR_IDLE);
    thaw_range(src, size, FR_IDLE);
    if (!plat_mem_commit(dst, size))
        return MEM_ERR_OUT_OF_MEMORY;
    memcpy((void *)(uintptr_t)dst, (const void *)(uintptr_t)src, size);
    if (!plat_mem_protect(src, size, PLAT_PROT_NONE)) {
        plat_mem_decommit(dst, size);
        return MEM_ERR_OUT_OF_MEMORY;
    }
    blocks_set(dst, dst + size, MEM_STATE_STACK, MEM_PERM_RW, 0);
    blocks_set(src, src + size, MEM_STATE_NORMAL, MEM_PERM_NONE, MEM_ATTR_LOCKED);
    return MEM_OK;
}

// The console's calls that move a range between two places: both are checked, then the move is
// made under the memory lock.
typedef uint32_t (*RangeMove)(uint64_t dst, uint64_t src, uint64_t size);

static uint32_t range_move(RangeMove move_locked, uint64_t dst, uint64_t src, uint64_t size)
{
    mem_init();
    uint32_t r = check_range(dst, size);
    if (r == MEM_OK)
        r = check_range(src, size);
    if (r != MEM_OK)
        return r;
    plat_mutex_lock(&mem_lock);
    r = move_locked(dst, src, size);
    plat_mutex_unlock(&mem_lock);
    return r;
}

uint32_t mem_map(uint64_t dst, uint64_t src, uint64_t size)
{
    return range_move(map_locked, dst, src, size);
}

static uint32_t unmap_locked(uint64_t dst, uint64_t src, uint64_t size)
{
    if (!inside(LAYOUT.stack, dst, size))
        return MEM_ERR_INVALID_REGION;
    if (!blocks_all(dst, dst + size, is_stack) || !blocks_all(src, src + size, is_stack_source))
        return MEM_ERR_INVALID_STATE;
    thaw_range(dst, size, FR_IDLE);
    if (!plat_mem_protect(src, size, PLAT_PROT_RW))
        return MEM_ERR_OUT_OF_MEMORY;
    memcpy((void *)(uintptr_t)src, (const void *)(uintptr_t)dst, size);
    plat_mem_decommit(dst, size);
    blocks_set(dst, dst + size, MEM_STATE_FREE, MEM_PERM_NONE, 0);
    blocks_set(src, src + size, MEM_STATE_NORMAL, MEM_PERM_RW, 0);
    return MEM_OK;
}

uint32_t mem_unmap(uint64_t dst, uint64_t src, uint64_t size)
{
    return range_move(unmap_locked, dst, src, size);
}

int mem_info(uint32_t id, uint64_t *out)
{
    switch (id) {
    case MEM_INFO_ALIAS_BASE:
        *out = LAYOUT.alias.base;
        return 1;
    case MEM_INFO_ALIAS_SIZE:
        *out = LAYOUT.alias.size;
        return 1;
    case MEM_INFO_HEAP_BASE:
        *out = LAYOUT.heap.base;
        return 1;
    case MEM_INFO_HEAP_SIZE:
        *out = LAYOUT.heap.size;
        return 1;
    case MEM_INFO_TOTAL:
        *out = LAYOUT.pool;
        return 1;
    case MEM_INFO_USED:
        plat_mutex_lock(&mem_lock);
        *out = used_locked();
        plat_mutex_unlock(&mem_lock);
        return 1;
    case MEM_INFO_ASLR_BASE:
        *out = LAYOUT.aslr.base;
        return 1;
    case MEM_INFO_ASLR_SIZE:
        *out = LAYOUT.aslr.size;
        return 1;
    case MEM_INFO_STACK_BASE:
        *out = LAYOUT.stack.base;
        return 1;
    case MEM_INFO_STACK_SIZE:
        *out = LAYOUT.stack.size;
        return 1;
    default:
        return 0;
    }
}

// --- written pages -----------------------------------------------------------------------------

int64_t mem_written_pages(uint64_t addr, uint64_t size, uint64_t *pages, uint64_t max)
{
    mem_init();
    return (int64_t)plat_mem_written(addr, size, pages, max, 1);
}

int64_t mem_written_peek(uint64_t addr, uint64_t size, uint64_t *pages, uint64_t max)
{
    mem_init();
    return (int64_t)plat_mem_written(addr, size, pages, max, 0);
}

// --- kernel region -----------------------------------------------------------------------------

// The free extents of the kernel region in address order, first fit.
typedef struct Extent {
    uint64_t lo;
    uint64_t hi;
} Extent;

static PlatMutex kernel_lock;
static Extent *kfree;
static size_t kfree_n, kfree_cap;

static void kfree_insert(size_t at, Extent e)
{
    array_insert(&kfree, &kfree_n, &kfree_cap, at, e, "kernel-region extents");
}

static void kfree_remove(size_t at)
{
    memmove(kfree + at, kfree + at + 1, (kfree_n - at - 1) * sizeof *kfree);
    kfree_n--;
}

static void kernel_heap_init(void)
{
    kfree_insert(0, {LAYOUT.kernel.base, end_of(LAYOUT.kernel)});
}

static uint64_t round_up(uint64_t v, uint64_t to)
{
    return (v + to - 1) & ~(to - 1);
}

// Takes [a, a + size) out of extent i, keeping what lies before and after it.
static void kfree_carve(size_t i, uint64_t a, uint64_t size)
{
    Extent e = kfree[i];
    kfree_remove(i);
    if (a + size < e.hi)
        kfree_insert(i, {a + size, e.hi});
    if (e.lo < a)
        kfree_insert(i, {e.lo, a});
}

static uint64_t kernel_alloc_locked(uint64_t size, uint64_t align)
{
    for (size_t i = 0; i < kfree_n; i++) {
        uint64_t a = round_up(kfree[i].lo, align);
        if (a >= kfree[i].lo && a <= kfree[i].hi && kfree[i].hi - a >= size) {
            kfree_carve(i, a, size);
            return a;
        }
    }
    return 0;
}

void *mem_kernel_alloc(uint64_t size, uint64_t align)
{
    mem_init();
    align = max_u64(align, 16);
    if (align & (align - 1))
        rt_fatal("mem: kernel-region alignment %#llx is not a power of two",
                 (unsigned long long)align);
    uint64_t a = 0;
    if (size <= LAYOUT.kernel.size) {
        size = round_up(max_u64(size, 1), 16);
        plat_mutex_lock(&kernel_lock);
        a = kernel_alloc_locked(size, align);
        plat_mutex_unlock(&kernel_lock);
    }
    if (!a)
        rt_fatal("mem: the kernel region has no room for %#llx bytes aligned to %#llx",
                 (unsigned long long)size, (unsigned long long)align);
    memset((void *)(uintptr_t)a, 0, size);
    return (void *)(uintptr_t)a;
}

void mem_kernel_free(void *p, uint64_t size)
{
    uint64_t lo = (uint64_t)(uintptr_t)p;
    if (!inside(LAYOUT.kernel, lo, size))
        rt_fatal("mem: %p+%#llx is not kernel-region memory", p, (unsigned long long)size);
    uint64_t hi = lo + round_up(max_u64(size, 1), 16);
    plat_mutex_lock(&kernel_lock);
    size_t i = 0;
    while (i < kfree_n && kfree[i].lo < lo)
        i++;
    int twice = (i > 0 && kfree[i - 1].hi > lo) || (i < kfree_n && kfree[i].lo < hi);
    if (!twice) {
        if (i > 0 && kfree[i - 1].hi == lo) {
            kfree[--i].hi = hi;
        } else {
            kfree_insert(i, {lo, hi});
        }
        if (i + 1 < kfree_n && kfree[i + 1].lo == kfree[i].hi) {
            kfree[i].hi = kfree[i + 1].hi;
            kfree_remove(i + 1);
        }
    }
    plat_mutex_unlock(&kernel_lock);
    if (twice)
        rt_fatal("mem: kernel-region block %p+%#llx freed twice", p, (unsigned long long)size);
}

// One thread copies at memory bandwidth already for the block sizes games move here.
void mem_copy_par(void *dst, const void *src, uint64_t size)
{
    memcpy(dst, src, size);
}
