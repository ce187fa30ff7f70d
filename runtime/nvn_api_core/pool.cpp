// Memory pools and the GPU address window: the game's pools over its own storage, GPU-only
// pools in the window, virtual pools mapped onto physical ones, and the index that finds the pool
// of an address.
#include <stdlib.h>
#include <string.h>

#include "core/kern.h"
#include "core/mem.h"
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/nvn_pidx.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"
#include "runtime/vk.h"

// --- memory pools and the GPU address window ---------------------------------------------------

enum : uint64_t { POOL_GRANULE = 0x10000 };

static_assert(sizeof(pool_builder_t) <= sizeof(NVNmemoryPoolBuilder),
              "the pool builder fits the game's builder");
// The record is kept inside the game's own object, and pool_init clears sizeof(pool_t) bytes
// there, so a larger record would overwrite whatever the game keeps behind the object.
static_assert(sizeof(pool_t) <= sizeof(NVNmemoryPool), "the pool record fits the game's pool");

typedef struct Span {
    uint64_t lo, hi; // the reserved range [lo, hi)
} Span;

enum { GVA_MAX = 1024 };

// Guards gva, ngva and pidx; nvn_pool_find takes it shared.
static PlatMutex pool_lock;
// The first ngva entries are sorted by address and do not overlap; span_reserve depends on this to
// find holes, and both insertion and removal keep it.
static Span gva[GVA_MAX];
static int ngva;
// Holds at most one entry for each pool, keyed by the pool's pointer, and none for pools with
// NVN_POOL_GPU_NO_ACCESS that come through pool_init.
static pidx_t pidx;
// [pool, buffer][CPU-cached, CPU-uncached, other][calls, bytes]
static uint64_t flush_stat[2][3][2];

static pool_t *pool_of(const Cpu *cpu)
{
    return (pool_t *)(uintptr_t)cpu->x[0];
}

static pool_builder_t *pool_builder_of(const Cpu *cpu)
{
    return (pool_builder_t *)(uintptr_t)cpu->x[0];
}

// First fit from the window's start; 0 when the window holds no place for size bytes.
static uint64_t span_reserve(uint64_t size)
{
    plat_mutex_lock(&pool_lock);
    // cursor is the end of the span before entry i, so gva[i].lo - cursor is the hole between
    // them. With spans at window offsets [0, 0x10000) and [0x30000, 0x40000), a request for
    // 0x20000 finds no hole at i = 0, moves cursor to 0x10000, and fits exactly at i = 1.
    uint64_t cursor = NVN_GPU_WINDOW_LO;
    int at = ngva;
    for (int i = 0; i < ngva; i++) {
        if (gva[i].lo - cursor >= size) {
            at = i;
            break;
        }
        cursor = gva[i].hi;
    }
    // Without a fitting hole, cursor is the end of the last span and the rest of the window must
    // suffice. A full table refuses even when a hole was found, because the insertion below needs
    // a free slot.
    if (ngva == GVA_MAX || NVN_GPU_WINDOW_HI - cursor < size) {
        plat_mutex_unlock(&pool_lock);
        return 0;
    }
    // Shifting the later entries up by one keeps the table sorted; when at equals ngva nothing
    // moves and the span is appended.
    memmove(&gva[at + 1], &gva[at], (size_t)(ngva - at) * sizeof gva[0]);
    gva[at] = Span{cursor, cursor + size};
    ngva++;
    plat_mutex_unlock(&pool_lock);
    return cursor;
}

// Removes the span reserved for the pool, which starts at its window address.
static void span_release(const pool_t *pool)
{
    plat_mutex_lock(&pool_lock);
    for (int i = 0; i < ngva; i++) {
        // The match is by start address, so pool->mem must still be the window address when this
        // runs; pool_retire restores the game's address only afterwards.
        if (gva[i].lo == pool->mem) {
            memmove(&gva[i], &gva[i + 1], (size_t)(ngva - i - 1) * sizeof gva[0]);
            ngva--;
            break;
        }
    }
    plat_mutex_unlock(&pool_lock);
}

static void pidx_add(const pool_t *pool)
{
    plat_mutex_lock(&pool_lock);
    // An entry left under the same pool pointer is removed first, so adding a pool twice replaces
    // its range instead of leaving a stale one.
    int at = pidx_find_key(&pidx, pool);
    if (at >= 0)
        pidx_remove_at(&pidx, at);
    // Room is secured before the insertion, and the lock is given up before the fatal exit.
    if (!pidx_reserve(&pidx)) {
        plat_mutex_unlock(&pool_lock);
        rt_fatal("nvn: out of memory for the pool index");
    }
    pidx_insert(
        &pidx, pidx_ent{pool->mem, pool->mem + pool->size, pool->mem, nullptr, pool->mem, pool, 0});
    plat_mutex_unlock(&pool_lock);
}

static void pidx_drop(const pool_t *pool)
{
    plat_mutex_lock(&pool_lock);
    int at = pidx_find_key(&pidx, pool);
    if (at >= 0)
        pidx_remove_at(&pidx, at);
    plat_mutex_unlock(&pool_lock);
}

// Lets a replay change the index alone: no span is reserved or released and the back end is not
// called, so pool->mem and pool->size must already be filled in.
void nvn_pool_replay(const pool_t *pool, int live)
{
    if (live)
        pidx_add(pool);
    else
        pidx_drop(pool);
}

pool_t *nvn_pool_find(uint64_t addr, uint64_t len)
{
    // A range that wraps past the top of the address space belongs to no pool. The shared lock
    // lets lookups run side by side but covers only the search, not later use of the returned
    // pool.
    uint64_t end = addr + len;
    if (end < addr)
        return nullptr;
    plat_mutex_lock_shared(&pool_lock);
    int at = pidx_holder(&pidx, addr, end);
    pool_t *found = at >= 0 ? (pool_t *)pidx.e[at].key : nullptr;
    plat_mutex_unlock_shared(&pool_lock);
    return found;
}

// Clears every field, the device included, so values set before this call are lost.
void nvnp_nvnMemoryPoolBuilderSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnMemoryPoolBuilderSetDefaults");
    *pool_builder_of(cpu) = pool_builder_t{};
}

void nvnp_nvnMemoryPoolBuilderSetDevice(Cpu *cpu)
{
    NVN_CALLED("nvnMemoryPoolBuilderSetDevice");
    pool_builder_of(cpu)->dev = cpu->x[1];
}

// Nothing is checked here; pool_place judges storage and size together with the flags when the
// pool is initialised.
void nvnp_nvnMemoryPoolBuilderSetStorage(Cpu *cpu)
{
    NVN_CALLED("nvnMemoryPoolBuilderSetStorage");
    pool_builder_of(cpu)->mem = cpu->x[1];
    pool_builder_of(cpu)->size = cpu->x[2];
}

void nvnp_nvnMemoryPoolBuilderSetFlags(Cpu *cpu)
{
    NVN_CALLED("nvnMemoryPoolBuilderSetFlags");
    pool_builder_of(cpu)->flags = (uint32_t)cpu->x[1];
}

// Steps 3 to 8 of initialisation: where the pool's address comes from; 0 refuses the pool.
static int pool_place(pool_t *pool)
{
    uint32_t flags = pool->flags;
    unsigned long long size = pool->size;
    const char *kind = flags & NVN_POOL_PHYSICAL ? "physical" : "virtual";
    // A pool with neither flag skips this block and only needs storage, of whatever size. The
    // others must be whole 64 KiB granules: 0x20000 passes, 0x18000 leaves a remainder of 0x8000
    // and is refused.
    if (flags & (NVN_POOL_PHYSICAL | NVN_POOL_VIRTUAL)) {
        if ((flags & NVN_POOL_PHYSICAL) && (flags & NVN_POOL_VIRTUAL)) {
            rt_log("nvn: pool flags %#x are both PHYSICAL and VIRTUAL", flags);
            return 0;
        }
        if (size == 0 || size % POOL_GRANULE) {
            rt_log("nvn: %s pool size %#llx is not a multiple of 64 KiB", kind, size);
            return 0;
        }
        // Stays 1 for virtual pools and for physical pools closed to the CPU, which get a window
        // address. A CPU-visible physical pool clears it, since the game must go on reaching its
        // own storage at pool->mem.
        int spanned = 1;
        if (flags & NVN_POOL_VIRTUAL) {
            if (pool->game_mem) {
                rt_log("nvn: virtual pool given storage %p", (void *)(uintptr_t)pool->game_mem);
                return 0;
            }
            if (!(flags & NVN_POOL_CPU_NO_ACCESS)) {
                rt_log("nvn: CPU-visible virtual pool (flags %#x, size %#llx) refused", flags,
                       size);
                return 0;
            }
        } else if (!pool->game_mem) {
            rt_log("nvn: physical pool without storage");
            return 0;
        } else if (!(flags & NVN_POOL_CPU_NO_ACCESS)) {
            rt_log("nvn: CPU-visible physical pool %p (flags %#x, size %#llx) keeps the game's "
                   "storage",
                   (void *)(uintptr_t)pool->game_mem, flags, size);
            spanned = 0;
        }
        if (spanned) {
            uint64_t at = span_reserve(pool->size);
            if (!at) {
                rt_log("nvn: GPU address window full, %s pool of %#llx bytes refused", kind, size);
                return 0;
            }
            // From here mem is the window address while game_mem still holds the storage address.
            // A non-zero span marks the range as the pool's own, which is what the cleanup paths
            // test before releasing it.
            pool->mem = at;
            pool->span = pool->size;
            return 1;
        }
    }
    if (!pool->mem) {
        rt_log("nvn: MemoryPoolInitialize: pool without storage, flags %#x size %#llx", flags,
               size);
        return 0;
    }
    return 1;
}

// Takes the pool out of the index and the window and calls the back end's pool_fini.
static void pool_retire(pool_t *pool)
{
    // The same condition as in pool_init, which indexes only pools the GPU may access.
    if (!(pool->flags & NVN_POOL_GPU_NO_ACCESS))
        pidx_drop(pool);
    // The back end lets go while mem is still the window address and the span is still reserved,
    // so no other pool can be given that range in the meantime.
    gfx_backend()->pool_fini(pool);
    if (pool->span)
        span_release(pool);
    // Must follow span_release, which searches by mem. Zeroing span keeps the range from being
    // released a second time.
    pool->mem = pool->game_mem;
    pool->span = 0;
    __atomic_store_n(&pool->magic, 0u, __ATOMIC_RELEASE);
}

// Returns 0 on refusal without undoing anything: if the back end refuses, a span may still be
// reserved, and nvnMemoryPoolInitialize releases it and clears the tag.
static int pool_init(pool_t *pool, const pool_builder_t *builder)
{
    memset(pool, 0, sizeof *pool);
    pool->magic = NVN_TAG_MEMORY_POOL;
    pool->flags = builder->flags;
    pool->mem = pool->game_mem = builder->mem;
    pool->size = builder->size;
    if (!pool_place(pool))
        return 0;
    const GfxBackend *b = gfx_backend();
    if (!b->pool_init(pool)) {
        rt_log("nvn: MemoryPoolInitialize: the %s back end refused pool %p (flags %#x, size %#llx)",
               rec_unwrap(b)->name, (void *)(uintptr_t)pool->mem, pool->flags,
               (unsigned long long)pool->size);
        return 0;
    }
    // Indexed only once the back end has accepted the pool, so a lookup cannot return a refused
    // one and the failure path has no entry to remove.
    if (!(pool->flags & NVN_POOL_GPU_NO_ACCESS))
        pidx_add(pool);
    return 1;
}

void nvnp_nvnMemoryPoolInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnMemoryPoolInitialize");
    pool_t *pool = pool_of(cpu);
    const pool_builder_t *builder = (const pool_builder_t *)(uintptr_t)cpu->x[1];
    uint64_t token = kern_core_away();
    // Initialising a live pool again replaces it: the old one's span and index entry go first.
    if (nvn_pool_live(pool))
        pool_retire(pool);
    int ok = pool_init(pool, builder);
    if (!ok) {
        // Only a span of the pool's own: storage the game placed in the window is none.
        if (pool->span)
            span_release(pool);
        // A failed pool is left without its tag, so that later calls which test for a live pool
        // pass it over.
        __atomic_store_n(&pool->magic, 0u, __ATOMIC_RELEASE);
    }
    kern_core_back(&token);
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: MemoryPool %p mem %p size %#llx flags %#x storage %p%s", (void *)pool,
               (void *)(uintptr_t)pool->mem, (unsigned long long)pool->size, pool->flags,
               (void *)(uintptr_t)pool->game_mem, ok ? "" : " failed");
    cpu->x[0] = (uint64_t)ok;
}

void nvnp_nvnMemoryPoolFinalize(Cpu *cpu)
{
    NVN_CALLED("nvnMemoryPoolFinalize");
    pool_t *pool = pool_of(cpu);
    // Finalising a pool that failed to initialise or was already finalised does nothing, so its
    // span and index entry are not dropped twice.
    if (!nvn_pool_live(pool))
        return;
    uint64_t token = kern_core_away();
    pool_retire(pool);
    kern_core_back(&token);
}

void nvnp_nvnMemoryPoolMap(Cpu *cpu)
{
    NVN_CALLED("nvnMemoryPoolMap");
    const pool_t *pool = pool_of(cpu);
    // Pools given a span all carry NVN_POOL_CPU_NO_ACCESS, so the game gets 0 for them and not a
    // window address it could try to read.
    cpu->x[0] = nvn_pool_live(pool) && !(pool->flags & NVN_POOL_CPU_NO_ACCESS) ? pool->mem : 0;
}

void nvnp_nvnMemoryPoolGetBufferAddress(Cpu *cpu)
{
    NVN_CALLED("nvnMemoryPoolGetBufferAddress");
    // The window address for a pool with a span, otherwise the address of the game's storage.
    cpu->x[0] = pool_of(cpu)->mem;
}

void nvnp_nvnMemoryPoolGetFlags(Cpu *cpu)
{
    NVN_CALLED("nvnMemoryPoolGetFlags");
    cpu->x[0] = pool_of(cpu)->flags;
}

void nvnp_nvnMemoryPoolGetSize(Cpu *cpu)
{
    NVN_CALLED("nvnMemoryPoolGetSize");
    cpu->x[0] = pool_of(cpu)->size;
}

// Gives the middle index of flush_stat. The no-access flag is tested first and so outweighs a
// caching flag set beside it.
static int flush_class(uint32_t flags)
{
    if (flags & NVN_POOL_CPU_NO_ACCESS)
        return 2;
    if (flags & NVN_POOL_CPU_CACHED)
        return 0;
    return flags & NVN_POOL_CPU_UNCACHED ? 1 : 2;
}

// The smaller of size and the bytes from offset to the pool's end; offset is below the size.
static uint64_t clamp_to_pool(const pool_t *pool, uint64_t offset, uint64_t size)
{
    // Comparing with the remainder avoids forming offset + size, which could overflow. In a pool
    // of 0x30000 bytes, offset 0x20000 leaves 0x10000, so even a size of all ones becomes 0x10000.
    uint64_t left = pool->size - offset;
    return size < left ? size : left;
}

void nvnp_nvnMemoryPoolFlushMappedRange(Cpu *cpu)
{
    NVN_CALLED("nvnMemoryPoolFlushMappedRange");
    pool_t *pool = pool_of(cpu);
    int64_t offset = (int64_t)cpu->x[1];
    uint64_t size = cpu->x[2];
    // Counted before the range is checked, so the statistics hold the size the game asked for,
    // including requests that are then ignored or cut short.
    nvn_flush_count(0, pool, size);
    if (pool && offset >= 0 && (uint64_t)offset < pool->size)
        nvn_pool_flushed(pool, (uint64_t)offset, clamp_to_pool(pool, (uint64_t)offset, size));
}

void nvn_pool_invalidate(pool_t *pool, uint64_t offset, uint64_t size)
{
    // Pools addressed in the GPU window are passed over, as are empty ranges and offsets at or
    // past the end; the offset test is also what clamp_to_pool requires.
    if (pool->mem && !nvn_in_gpu_window(pool->mem) && offset < pool->size && size)
        gfx_backend()->guest_read(pool->mem + offset, clamp_to_pool(pool, offset, size));
}

void nvnp_nvnMemoryPoolInvalidateMappedRange(Cpu *cpu)
{
    NVN_CALLED("nvnMemoryPoolInvalidateMappedRange");
    // The offset is signed in the call, so a negative one is dropped here before it is taken as a
    // huge unsigned value.
    if ((int64_t)cpu->x[1] >= 0)
        nvn_pool_invalidate(pool_of(cpu), cpu->x[1], cpu->x[2]);
}

// A null pool is counted as "other" rather than read.
void nvn_flush_count(int buffer, const pool_t *pool, uint64_t size)
{
    if (!(rt_trace & RT_TRACE_PERF))
        return;
    int cls = pool ? flush_class(pool->flags) : 2;
    __atomic_fetch_add(&flush_stat[buffer][cls][0], 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&flush_stat[buffer][cls][1], size, __ATOMIC_RELAXED);
}

void nvn_flush_stats(uint64_t out[12])
{
    // The table is read as 12 counters in a row, at buffer * 6 + class * 2 + (0 for calls, 1 for
    // bytes): the bytes of uncached buffer flushes are at 6 + 2 + 1 = 9. Each exchange also zeroes
    // its counter, so successive calls report only what was added in between.
    uint64_t *counters = &flush_stat[0][0][0];
    for (int i = 0; i < 12; i++)
        out[i] = __atomic_exchange_n(&counters[i], 0, __ATOMIC_RELAXED);
}

void nvn_guest_written(uint64_t addr, uint64_t size)
{
    if (size)
        gfx_backend()->guest_written(addr, size);
}

// 1 when request i of a MapVirtual may be applied to the virtual pool; logs why not.
static int mapping_valid(const pool_t *vpool, const nvn_mapping_t *m, int i)
{
    uint64_t v = (uint64_t)m->virtual_offset, p = (uint64_t)m->physical_offset, n = m->size;
    if (m->virtual_offset < 0 || m->physical_offset < 0 || n == 0) {
        rt_log("nvn: MapVirtual request %d has a negative or empty range", i);
        return 0;
    }
    // A low bit set in any of the three survives the OR, so one test covers them all: v 0x10000, p
    // 0 and n 0x18000 combine to 0x18000, whose low part 0x8000 refuses the request.
    if ((v | p | n) & (POOL_GRANULE - 1)) {
        rt_log("nvn: MapVirtual request %d not 64 KiB aligned (v %#llx p %#llx n %#llx)", i,
               (unsigned long long)v, (unsigned long long)p, (unsigned long long)n);
        return 0;
    }
    // The first comparison catches a sum that wrapped, which would otherwise look small enough to
    // fit.
    if (v + n < v || v + n > vpool->size) {
        rt_log("nvn: MapVirtual request %d exceeds the virtual pool (%#llx > %#llx)", i,
               (unsigned long long)(v + n), (unsigned long long)vpool->size);
        return 0;
    }
    // Without a physical pool there is no source to check, though the physical offset has still
    // had to be non-negative and aligned.
    if (!m->physical_pool)
        return 1;
    const pool_t *src = (const pool_t *)(uintptr_t)m->physical_pool;
    if (!nvn_pool_live(src) || !(src->flags & NVN_POOL_PHYSICAL)) {
        rt_log("nvn: MapVirtual request %d source %p is not a physical pool", i, (void *)src);
        return 0;
    }
    if (p + n < p || p + n > src->size) {
        rt_log("nvn: MapVirtual request %d exceeds the physical pool (%#llx > %#llx)", i,
               (unsigned long long)(p + n), (unsigned long long)src->size);
        return 0;
    }
    return 1;
}

static int map_virtual(pool_t *pool, int n, const nvn_mapping_t *requests)
{
    if (!nvn_pool_live(pool) || !(pool->flags & NVN_POOL_VIRTUAL) || !pool->mem) {
        rt_log("nvn: MapVirtual target %p is not a virtual pool", (void *)pool);
        return 0;
    }
    if (n < 0 || (n > 0 && !requests)) {
        rt_log("nvn: MapVirtual with %d requests at %p", n, (const void *)requests);
        return 0;
    }
    // All requests are checked before the back end sees one, so a bad request anywhere in the list
    // leaves the pool's mappings as they were.
    for (int i = 0; i < n; i++) {
        if (!mapping_valid(pool, &requests[i], i))
            return 0;
    }
    if (!gfx_backend()->pool_map_virtual(pool, n, requests))
        rt_fatal("nvn: MapVirtual of %d requests failed after validation; virtual pool %p is "
                 "inconsistent",
                 n, (void *)pool);
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: MapVirtual pool %p, %d requests", (void *)(uintptr_t)pool->mem, n);
    return 1;
}

void nvnp_nvnMemoryPoolMapVirtual(Cpu *cpu)
{
    NVN_CALLED("nvnMemoryPoolMapVirtual");
    uint64_t token = kern_core_away();
    // The count is the low 32 bits taken as signed: 0xFFFFFFFF becomes -1 and is refused. The
    // checks return inside map_virtual, so kern_core_back runs on every path that returns.
    int ok = map_virtual(pool_of(cpu), (int)(uint32_t)cpu->x[1],
                         (const nvn_mapping_t *)(uintptr_t)cpu->x[2]);
    kern_core_back(&token);
    cpu->x[0] = (uint64_t)ok;
}

// The game's memcpy: GPU writes reach the source before a large copy reads it.
static void ov_memcpy(Cpu *cpu)
{
    // x[0] is only read, so it still holds the destination on return, which is memcpy's result.
    uint8_t *dst = (uint8_t *)(uintptr_t)cpu->x[0];
    const uint8_t *src = (const uint8_t *)(uintptr_t)cpu->x[1];
    uint64_t n = cpu->x[2];
    if (n == 0)
        return;
    if (n >= 1024)
        gfx_backend()->guest_read(cpu->x[1], n);
    // True only when the ranges share a byte: dst 0x1000 and src 0x1800 with n 0x1000 overlap,
    // while src 0x2000 merely touches. C leaves an overlapping memcpy undefined; memmove gives it
    // a defined result, and mem_copy_par sees only separate ranges.
    if (src < dst + n && dst < src + n)
        memmove(dst, src, n);
    else
        mem_copy_par(dst, src, n);
}
RT_OVERRIDE(ov_rec_memcpy, "memcpy", ov_memcpy, 0);
