// The NVN device and what every NVN entry leans on (the first-call bookkeeping, serial numbers,
// and the two process-wide flags for window origin and depth range that the replay reads); the
// memory pools with the GPU address window; texture handles; buffers, events, queues and sync
// objects; and the level-of-detail guard that waits for the GPU at one call site of the game.
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/kern.h"
#include "core/mem.h"
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/log.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"

// Serves the game's NVN calls for devices, memory pools, buffers, events, queues and syncs:
// entries read their arguments from the x registers in Cpu, leave results in x[0], and keep their
// records inside the game's own NVN objects. Pools come first, since buffers and events point to
// one and get their addresses from it. A submission runs under submit_lock and yields a fence
// number; the highest one is kept in last_fence, from which a sync takes its fence, and waiting on
// the sync compares that with what the back end has finished. The level-of-detail guard follows
// the same submissions by a running number of its own.
static_assert(sizeof(dev_builder_t) <= sizeof(NVNdeviceBuilder) &&
                  sizeof(dev_t_) <= sizeof(NVNdevice),
              "the device records fit the game's objects");

// --- entry bookkeeping -------------------------------------------------------------------------

enum { CALL_BATCH = 1024 };

// Calls are published in batches so that the hot path touches no shared line; a thread's last
// unpublished calls are never counted.
static thread_local int calls_unpublished;

// Counts the call in the thread's batch, then reports the name once per seen flag. The plain load
// settles the usual case without writing to the flag; the exchange lets just one of several racing
// first callers go on, so nvn_distinct rises once per flag.
void nvn_called(uint8_t *seen, const char *name)
{
    if (++calls_unpublished == CALL_BATCH) {
        // After 1500 calls on one thread the shared counter has received 1024 of them, and the
        // other 476 are still in calls_unpublished.
        __atomic_fetch_add(&gfx_counters.nvn_calls, CALL_BATCH, __ATOMIC_RELAXED);
        calls_unpublished = 0;
    }
    if (__atomic_load_n(seen, __ATOMIC_RELAXED) ||
        __atomic_exchange_n(seen, (uint8_t)1, __ATOMIC_RELAXED))
        return;
    // The fetch returns the value before the addition, so the first distinct name gets n = 0 and
    // is logged as call 1.
    uint64_t n = __atomic_fetch_add(&gfx_counters.nvn_distinct, 1, __ATOMIC_RELAXED);
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: first call %llu: %s", (unsigned long long)(n + 1), name);
}

// The last number handed out. It starts at 0 and is raised before it is returned, so the first
// serial is 1 and 0 can stand for "none".
static uint64_t serial;

uint64_t nvn_new_serial(void)
{
    // Relaxed order is enough: callers get distinct numbers from the atomic addition, and nothing
    // else is published through it.
    return __atomic_add_fetch(&serial, 1, __ATOMIC_RELAXED);
}

// --- window origin and depth range -------------------------------------------------------------

// Written by the game's thread and read by the replay without a lock: each is one int.
static int origin_upper_left;
static int depth_minus_w;

int nvn_origin_upper_left(void)
{
    return __atomic_load_n(&origin_upper_left, __ATOMIC_RELAXED);
}

int nvn_depth_minus_w(void)
{
    return __atomic_load_n(&depth_minus_w, __ATOMIC_RELAXED);
}

// Sets both flags from the caller's values, with any nonzero value stored as 1. They are two
// separate stores, so a reader running at the same moment may see one new and one old value.
void nvn_replay_state(int minus_w, int upper_left)
{
    __atomic_store_n(&depth_minus_w, minus_w != 0, __ATOMIC_RELAXED);
    __atomic_store_n(&origin_upper_left, upper_left != 0, __ATOMIC_RELAXED);
}

// --- the device --------------------------------------------------------------------------------

enum { DEVICE_PROPERTIES = 96 };

// nvnDeviceGetInteger's answers, by NVN device property number.
static const int32_t devinfo[DEVICE_PROPERTIES] = {
    55,    15,    14,     65536,  256,     8,      16,        4,    // 0
    16,    32,    16,     4,      4,       4,      16,        32,   // 8
    32,    256,   256,    4,      8,       512,    256,       2,    // 16
    256,   4096,  131072, 16,     1536,    1024,   64,        1536, // 24
    65535, 65535, 65535,  8,      1048576, 4096,   16,        4096, // 32
    1,     1,     1,      262144, 15,      2048,   1,         1,    // 40
    14,    5,     1,      8,      8,       4,      32,        128,  // 48
    32,    128,   65536,  1,      4,       16384,  134217728, 2048, // 56
    16384, 16384, 1,      1,      1,       1,      5,         1,    // 64
    1,     1,     1,      1,      1,       16,     1024,      32,   // 72
    4096,  65536, 65536,  256,    16384,   262144, 4096,      1,    // 80
    4,     2,     0,      4096,   16384,   4096,   128,       4096, // 88
};

// x[0] holds an entry's first argument, and the address in it is used directly as a host pointer.
static dev_t_ *device_of(const Cpu *cpu)
{
    return (dev_t_ *)(uintptr_t)cpu->x[0];
}

void nvnp_nvnDeviceBuilderSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceBuilderSetDefaults");
    ((dev_builder_t *)(uintptr_t)cpu->x[0])->flags = 0;
}

void nvnp_nvnDeviceBuilderSetFlags(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceBuilderSetFlags");
    ((dev_builder_t *)(uintptr_t)cpu->x[0])->flags = (uint32_t)cpu->x[1];
}

void nvnp_nvnDeviceInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceInitialize");
    dev_t_ *dev = device_of(cpu);
    const dev_builder_t *builder = (const dev_builder_t *)(uintptr_t)cpu->x[1];
    *dev = dev_t_{};
    // The record was cleared just above, so the origin, depth mode and debug callback start at 0.
    // The process-wide origin and depth flags are not touched here and keep what an earlier setter
    // stored.
    dev->flags = builder->flags;
    // The tag last, so that a live tag always stands before a filled record.
    __atomic_store_n(&dev->magic, NVN_TAG_DEVICE, __ATOMIC_RELEASE);
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: DeviceInitialize %p flags %#x, back end %s", (void *)dev, dev->flags,
               gfx_backend()->name);
    // x[0] is both the first argument and the result, so it is overwritten after the last use of
    // the device address.
    cpu->x[0] = 1;
}

void nvnp_nvnDeviceFinalize(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceFinalize");
    __atomic_store_n(&device_of(cpu)->magic, 0u, __ATOMIC_RELEASE);
}

void nvnp_nvnDeviceGetInteger(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceGetInteger");
    // The table has 96 answers, for properties 0 to 95; a higher number stops the program instead
    // of reading past the table. Property 35, for instance, is the fourth value of the row marked
    // 32, and answers 8.
    uint32_t property = (uint32_t)cpu->x[1];
    if (property >= DEVICE_PROPERTIES)
        rt_fatal("nvn: unsupported NVN device property %#x", property);
    *(int32_t *)(uintptr_t)cpu->x[2] = devinfo[property];
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: DeviceGetInteger %#x -> %d", property, devinfo[property]);
}

// Fast clears are an optimisation of the console's GPU; nothing is registered.
#define FAST_CLEAR_ENTRY(name)                                                                     \
    void nvnp_##name(Cpu *cpu)                                                                     \
    {                                                                                              \
        NVN_CALLED(#name);                                                                         \
        cpu->x[0] = 0;                                                                             \
    }
FAST_CLEAR_ENTRY(nvnDeviceRegisterFastClearColor)
FAST_CLEAR_ENTRY(nvnDeviceRegisterFastClearColori)
FAST_CLEAR_ENTRY(nvnDeviceRegisterFastClearColorui)
FAST_CLEAR_ENTRY(nvnDeviceRegisterFastClearDepth)
#undef FAST_CLEAR_ENTRY

// The callback is kept for the game to find but never called.
void nvnp_nvnDeviceInstallDebugCallback(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceInstallDebugCallback");
    dev_t_ *dev = device_of(cpu);
    // Only the low byte of x[3] counts, because a bool argument leaves the upper bits of its
    // register undefined. A false value stores a null callback, while the data pointer is kept in
    // either case.
    dev->dbg_cb = (uint8_t)cpu->x[3] ? cpu->x[1] : 0;
    dev->dbg_data = cpu->x[2];
}

void nvnp_nvnDeviceSetWindowOriginMode(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceSetWindowOriginMode");
    dev_t_ *dev = device_of(cpu);
    uint32_t mode = (uint32_t)cpu->x[1];
    dev->origin = mode;
    // This flag belongs to the process and not to the device, so with several devices the latest
    // call decides for all of them.
    __atomic_store_n(&origin_upper_left, mode == NVN_WINDOW_ORIGIN_UPPER_LEFT, __ATOMIC_RELAXED);
    // x[30] is the link register, so the logged caller is the address in the game to which this
    // call returns.
    rt_log("nvn: window origin %s (device %p, caller %#llx)",
           mode == NVN_WINDOW_ORIGIN_LOWER_LEFT ? "lower left (GL)"
                                                : "upper left (as D3D and Vulkan)",
           (void *)dev, (unsigned long long)cpu->x[30]);
}

void nvnp_nvnDeviceSetDepthMode(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceSetDepthMode");
    dev_t_ *dev = device_of(cpu);
    uint32_t mode = (uint32_t)cpu->x[1];
    dev->depth_mode = mode;
    // As with the window origin, the device keeps the mode it was given and the process-wide flag
    // follows the latest call.
    __atomic_store_n(&depth_minus_w, mode == NVN_DEPTH_MODE_NEAR_IS_MINUS_W, __ATOMIC_RELAXED);
    rt_log("nvn: depth mode %s (device %p, caller %#llx)",
           mode == NVN_DEPTH_MODE_NEAR_IS_MINUS_W ? "near is -w (GL)"
                                                  : "near is 0 (as D3D and Vulkan)",
           (void *)dev, (unsigned long long)cpu->x[30]);
}

// Nothing to release: the copy behind a command handle lives as long as the game's control
// memory that it was charged to.
void nvnp_nvnDeviceFinalizeCommandHandle(Cpu *)
{
    NVN_CALLED("nvnDeviceFinalizeCommandHandle");
}

// --- memory pools and the GPU address window ---------------------------------------------------

enum : uint64_t { POOL_GRANULE = 0x10000 };

static_assert(sizeof(pool_builder_t) <= sizeof(NVNmemoryPoolBuilder),
              "the pool builder fits the game's builder");
// The record is laid over the game's own object, so a field added to pool_t must still leave it
// within the size of NVNmemoryPool.
static_assert(sizeof(pool_t) <= sizeof(NVNmemoryPool), "the pool record fits the game's pool");

typedef struct Span {
    uint64_t lo, hi; // the reserved range [lo, hi)
} Span;

// The limit on pools that hold a window range at the same time; when it is reached, span_reserve
// refuses the next one. Pools that stay at the game's storage address don't count towards it.
enum { GVA_MAX = 1024 };

// One pool's address range [lo, hi), with the pool itself as the key. Ranges may overlap, since
// the game chooses the storage of many pools. The search reads just lo, hi and key.
typedef struct pidx_ent {
    uintptr_t lo, hi, base;
    void *buf;
    uint64_t gpu;
    const void *key;
    int res;
} pidx_ent;

// The index of pools by address: e is sorted by lo, and maxhi runs parallel to it with the same
// capacity. A change to e must be followed by pidx_fix_maxhi from the first entry changed, or
// searches stop too early or run too long.
typedef struct pidx_t {
    pidx_ent *e;
    uintptr_t *maxhi; // the largest hi among the entries up to and including each
    int n, cap;
} pidx_t;

// Guards gva, ngva and pidx; nvn_pool_find takes it shared.
static PlatMutex pool_lock;
// Sorted by address and without overlaps, which span_reserve relies on when it measures the gaps
// between neighbours. The first ngva entries are in use.
static Span gva[GVA_MAX];
static int ngva;
static pidx_t pidx;
// [pool, buffer][CPU-cached, CPU-uncached, other][calls, bytes]
static uint64_t flush_stat[2][3][2];

// True when the bits from 36 up equal 8, that is from 0x8000000000 to 0x8FFFFFFFFF, a range of 64
// GiB. Callers use it to keep such addresses away from CPU reads and writes.
static int in_window(uint64_t addr)
{
    return addr >> 36 == 8;
}

static pool_t *pool_of(const Cpu *cpu)
{
    return (pool_t *)(uintptr_t)cpu->x[0];
}

static pool_builder_t *pool_builder_of(const Cpu *cpu)
{
    return (pool_builder_t *)(uintptr_t)cpu->x[0];
}

// Reads the tag with acquire order, to pair with the release stores that clear it. The pointer
// must be readable, as it is not checked for null here.
static int pool_live(const pool_t *pool)
{
    return __atomic_load_n(&pool->magic, __ATOMIC_ACQUIRE) == NVN_TAG_MEMORY_POOL;
}

// First fit from the window's start; 0 when the window holds no place for size bytes.
static uint64_t span_reserve(uint64_t size)
{
    plat_mutex_lock(&pool_lock);
    // The cursor is the end of the span before the gap being measured. Say the window starts at W,
    // the spans are [W, W+0x10000) and [W+0x30000, W+0x40000), and size is 0x20000. The first gap
    // is 0, so the cursor moves to W+0x10000; the second is 0x20000, which fits, so the new span
    // goes in at index 1.
    uint64_t cursor = NVN_GPU_WINDOW_LO;
    int at = ngva;
    for (int i = 0; i < ngva; i++) {
        // The subtraction can't wrap, because the spans are sorted and the cursor never passes the
        // start of the next one.
        if (gva[i].lo - cursor >= size) {
            at = i;
            break;
        }
        cursor = gva[i].hi;
    }
    // This also covers the case where no gap was found and the cursor stands behind the last span.
    // For a gap found between spans the second test holds by itself, as the span after it lies
    // inside the window too.
    if (ngva == GVA_MAX || NVN_GPU_WINDOW_HI - cursor < size) {
        plat_mutex_unlock(&pool_lock);
        return 0;
    }
    // Shifts the later spans up by one to keep the order. At the end of the list this moves 0
    // bytes, and the test above has made sure that a free entry exists.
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
        // Spans don't overlap, so the start address alone identifies one. The pool must therefore
        // still have its window address in mem when this runs.
        if (gva[i].lo == pool->mem) {
            memmove(&gva[i], &gva[i + 1], (size_t)(ngva - i - 1) * sizeof gva[0]);
            ngva--;
            break;
        }
    }
    plat_mutex_unlock(&pool_lock);
}

// Rebuilds the running maximum from the given entry on; earlier values depend on earlier entries
// alone and stay valid. Ends of 5, 9 and 7 give 5, 9 and 9.
static void pidx_fix_maxhi(int from)
{
    for (int i = from; i < pidx.n; i++) {
        uintptr_t before = i ? pidx.maxhi[i - 1] : 0;
        pidx.maxhi[i] = before > pidx.e[i].hi ? before : pidx.e[i].hi;
    }
}

// The first entry whose lo is above addr.
static int pidx_upper(uintptr_t addr)
{
    // A binary search that ends behind entries with an equal start: for starts 10, 20, 20, 30 and
    // address 20 it returns 3. The entry before the result is thus the last one that starts at or
    // below the address, and the result is 0 when there is none.
    int lo = 0, hi = pidx.n;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (pidx.e[mid].lo > addr)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Under pool_lock held exclusively.
static void pidx_remove(const void *key)
{
    // A key occurs at most once, because pidx_add removes the old entry first, so the search may
    // stop at its first match. A key that is not in the index changes nothing.
    for (int i = 0; i < pidx.n; i++) {
        if (pidx.e[i].key == key) {
            memmove(&pidx.e[i], &pidx.e[i + 1], (size_t)(pidx.n - i - 1) * sizeof pidx.e[0]);
            pidx.n--;
            // The entries from i on have moved down by one, so their maxima no longer belong to
            // them.
            pidx_fix_maxhi(i);
            return;
        }
    }
}

// Makes room in both arrays, starting with 64 entries and doubling from there. Runs with pool_lock
// held exclusively, and returns with it still held.
static void pidx_grow(void)
{
    int cap = pidx.cap ? pidx.cap * 2 : 64;
    pidx_ent *e = (pidx_ent *)realloc(pidx.e, (size_t)cap * sizeof *e);
    // Each result is stored as soon as its realloc succeeds, since the old block is gone by then.
    // The capacity is raised after both have grown, so it never promises more than the smaller
    // array holds.
    if (e)
        pidx.e = e;
    uintptr_t *maxhi = (uintptr_t *)realloc(pidx.maxhi, (size_t)cap * sizeof *maxhi);
    if (maxhi)
        pidx.maxhi = maxhi;
    if (!e || !maxhi) {
        // The lock is given up first, so that nothing run by the fatal exit can block on it.
        plat_mutex_unlock(&pool_lock);
        rt_fatal("nvn: out of memory for the pool index");
    }
    pidx.cap = cap;
}

static void pidx_add(const pool_t *pool)
{
    plat_mutex_lock(&pool_lock);
    // Dropping an older entry of the same pool keeps keys unique. It has to come before the search
    // for the insertion point, because a removal shifts positions.
    pidx_remove(pool);
    if (pidx.n == pidx.cap)
        pidx_grow();
    int at = pidx_upper(pool->mem);
    memmove(&pidx.e[at + 1], &pidx.e[at], (size_t)(pidx.n - at) * sizeof pidx.e[0]);
    // Here base and gpu both equal the pool's address: its storage address, or its window address
    // if it was given a span.
    pidx.e[at] =
        pidx_ent{pool->mem, pool->mem + pool->size, pool->mem, nullptr, pool->mem, pool, 0};
    pidx.n++;
    pidx_fix_maxhi(at);
    plat_mutex_unlock(&pool_lock);
}

// Takes pool_lock itself, so code that already holds the lock must call pidx_remove instead.
static void pidx_drop(const pool_t *pool)
{
    plat_mutex_lock(&pool_lock);
    pidx_remove(pool);
    plat_mutex_unlock(&pool_lock);
}

// Finds a pool that contains the whole range [addr, addr + len), preferring the one with the
// highest start when several do. Returns null when none does or when the range wraps around. The
// lock covers just the search, so the caller must make sure that the pool outlives its use of the
// result.
pool_t *nvn_pool_find(uint64_t addr, uint64_t len)
{
    uint64_t end = addr + len;
    if (end < addr)
        return nullptr;
    pool_t *found = nullptr;
    plat_mutex_lock_shared(&pool_lock);
    // Walks down from the last entry that starts at or below addr, and stops when no earlier entry
    // reaches end. With [0x1000, 0x9000) and [0x2000, 0x3000), a search for 0x4000 and 0x100 bytes
    // passes over the second entry, whose maxhi is 0x9000, and finds the first.
    for (int i = pidx_upper(addr) - 1; i >= 0 && pidx.maxhi[i] >= end; i--) {
        if (pidx.e[i].hi >= end) {
            found = (pool_t *)pidx.e[i].key;
            break;
        }
    }
    plat_mutex_unlock_shared(&pool_lock);
    return found;
}

// Clears the device along with the rest, so a device set before this call is lost. The buffer and
// queue builders keep theirs.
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
    // Used in the log lines alone. Pools with neither flag skip the checks of the next block and
    // go straight to the test for storage at the end.
    const char *kind = flags & NVN_POOL_PHYSICAL ? "physical" : "virtual";
    if (flags & (NVN_POOL_PHYSICAL | NVN_POOL_VIRTUAL)) {
        if ((flags & NVN_POOL_PHYSICAL) && (flags & NVN_POOL_VIRTUAL)) {
            rt_log("nvn: pool flags %#x are both PHYSICAL and VIRTUAL", flags);
            return 0;
        }
        if (size == 0 || size % POOL_GRANULE) {
            rt_log("nvn: %s pool size %#llx is not a multiple of 64 KiB", kind, size);
            return 0;
        }
        // Stays 1 for virtual pools and for physical pools without CPU access, which get an
        // address in the window. A physical pool that the CPU can see clears it and keeps the
        // game's address, so that the game's pointers into the storage go on working.
        int spanned = 1;
        if (flags & NVN_POOL_VIRTUAL) {
            // A virtual pool has no storage of its own and gets its contents through MapVirtual,
            // so both storage and CPU access contradict it.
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
            // The size is a multiple of 64 KiB by now, so the spans keep to that granule as well.
            uint64_t at = span_reserve(pool->size);
            if (!at) {
                rt_log("nvn: GPU address window full, %s pool of %#llx bytes refused", kind, size);
                return 0;
            }
            pool->mem = at;
            // A nonzero span marks the window range as the pool's own. The release paths test this
            // field and not the address, which could lie in the window without having been
            // reserved.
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
    // The same flag test as in pool_init, where a pool without GPU access was never indexed. The
    // entry goes first, so that nvn_pool_find no longer returns a pool whose back end side is
    // being taken down.
    if (!(pool->flags & NVN_POOL_GPU_NO_ACCESS))
        pidx_drop(pool);
    // Runs while the window range is still reserved, so another pool can't be given the same
    // addresses before the back end has let go of them.
    gfx_backend()->pool_fini(pool);
    if (pool->span)
        span_release(pool);
    // Must follow span_release, which looks for the span by the window address in mem.
    pool->mem = pool->game_mem;
    pool->span = 0;
    __atomic_store_n(&pool->magic, 0u, __ATOMIC_RELEASE);
}

// Fills the record, finds its address and hands it to the back end. On failure it returns 0 with
// the tag set and possibly a span still reserved; the caller clears up both.
static int pool_init(pool_t *pool, const pool_builder_t *builder)
{
    memset(pool, 0, sizeof *pool);
    pool->magic = NVN_TAG_MEMORY_POOL;
    pool->flags = builder->flags;
    // game_mem keeps what the game passed, while pool_place may replace mem by a window address.
    pool->mem = pool->game_mem = builder->mem;
    pool->size = builder->size;
    if (!pool_place(pool))
        return 0;
    const GfxBackend *b = gfx_backend();
    if (!b->pool_init(pool)) {
        rt_log("nvn: MemoryPoolInitialize: the %s back end refused pool %p (flags %#x, size %#llx)",
               b->name, (void *)(uintptr_t)pool->mem, pool->flags, (unsigned long long)pool->size);
        return 0;
    }
    // Indexed after the back end has accepted the pool, so a search can't return one that was
    // refused.
    if (!(pool->flags & NVN_POOL_GPU_NO_ACCESS))
        pidx_add(pool);
    return 1;
}

void nvnp_nvnMemoryPoolInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnMemoryPoolInitialize");
    pool_t *pool = pool_of(cpu);
    const pool_builder_t *builder = (const pool_builder_t *)(uintptr_t)cpu->x[1];
    // The token ties kern_core_away to kern_core_back: a path added between them must not leave
    // the function without giving it back.
    uint64_t token = kern_core_away();
    // Initialising a live pool again replaces it: the old one's span and index entry go first.
    if (pool_live(pool))
        pool_retire(pool);
    int ok = pool_init(pool, builder);
    if (!ok) {
        // Only a span of the pool's own: storage the game placed in the window is none.
        if (pool->span)
            span_release(pool);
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
    // A pool that was finalised before, or whose initialisation failed, has no live tag, so a
    // second call does nothing.
    if (!pool_live(pool))
        return;
    uint64_t token = kern_core_away();
    pool_retire(pool);
    kern_core_back(&token);
}

void nvnp_nvnMemoryPoolMap(Cpu *cpu)
{
    NVN_CALLED("nvnMemoryPoolMap");
    const pool_t *pool = pool_of(cpu);
    // A pool with a span always has the no-access flag, since pool_place gives spans to no others.
    // This test therefore also keeps reserved window addresses from reaching the game as CPU
    // pointers.
    cpu->x[0] = pool_live(pool) && !(pool->flags & NVN_POOL_CPU_NO_ACCESS) ? pool->mem : 0;
}

void nvnp_nvnMemoryPoolGetBufferAddress(Cpu *cpu)
{
    NVN_CALLED("nvnMemoryPoolGetBufferAddress");
    // For a pool with a span this is its window address; for the others it is the storage address,
    // the same one that the CPU uses.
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

// Picks the middle index of flush_stat: 0 for cached, 1 for uncached, 2 for other. No access wins
// over the other two flags, and cached wins over uncached.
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
    // For a pool of 0x1000 bytes, offset 0xF00 and size 0x200 this leaves 0x100, so the result is
    // 0x100. An offset beyond the size would wrap to a huge remainder, which is why callers test
    // it first.
    uint64_t left = pool->size - offset;
    return size < left ? size : left;
}

void nvnp_nvnMemoryPoolFlushMappedRange(Cpu *cpu)
{
    NVN_CALLED("nvnMemoryPoolFlushMappedRange");
    pool_t *pool = pool_of(cpu);
    // Read as signed, so a negative offset from the game is recognised and ignored below instead
    // of turning into a huge one.
    int64_t offset = (int64_t)cpu->x[1];
    uint64_t size = cpu->x[2];
    // A null pool is counted as "other" rather than read.
    if (rt_trace & RT_TRACE_PERF) {
        int cls = pool ? flush_class(pool->flags) : 2;
        __atomic_fetch_add(&flush_stat[0][cls][0], 1, __ATOMIC_RELAXED);
        // Counts the bytes the game asked for, before the range is cut to the pool.
        __atomic_fetch_add(&flush_stat[0][cls][1], size, __ATOMIC_RELAXED);
    }
    // An offset at or past the end is dropped, and a size reaching past it is shortened. The
    // buffer's flush is stricter and stops the program for a range outside the buffer.
    if (pool && offset >= 0 && (uint64_t)offset < pool->size)
        nvn_pool_flushed(pool, (uint64_t)offset, clamp_to_pool(pool, (uint64_t)offset, size));
}

void nvn_pool_invalidate(pool_t *pool, uint64_t offset, uint64_t size)
{
    // Window addresses are left out because no CPU bytes lie behind them. The offset test must
    // come before clamp_to_pool, which needs an offset below the size.
    if (pool->mem && !in_window(pool->mem) && offset < pool->size && size)
        gfx_backend()->guest_read(pool->mem + offset, clamp_to_pool(pool, offset, size));
}

void nvnp_nvnMemoryPoolInvalidateMappedRange(Cpu *cpu)
{
    NVN_CALLED("nvnMemoryPoolInvalidateMappedRange");
    if ((int64_t)cpu->x[1] >= 0)
        nvn_pool_invalidate(pool_of(cpu), cpu->x[1], cpu->x[2]);
}

// Hands out the counters and resets them to 0. Each is exchanged by itself, so a flush during the
// loop may have its call in this reading and its bytes in the next.
void nvn_flush_stats(uint64_t out[12])
{
    // Walks the three dimensions as one row of 12: index = 6 * kind + 2 * class + (0 for calls, 1
    // for bytes). The bytes of uncached buffer flushes are at 6 + 2 + 1 = 9.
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
    // The OR lets one mask test all three values, as a low bit set in any of them survives. With v
    // 0x20000, p 0x10000 and n 0x8000 the OR is 0x38000, whose low 16 bits are 0x8000, so the
    // request is refused.
    if ((v | p | n) & (POOL_GRANULE - 1)) {
        rt_log("nvn: MapVirtual request %d not 64 KiB aligned (v %#llx p %#llx n %#llx)", i,
               (unsigned long long)v, (unsigned long long)p, (unsigned long long)n);
        return 0;
    }
    // The first half catches a sum that wraps around 64 bits, which the comparison with the pool's
    // size would miss.
    if (v + n < v || v + n > vpool->size) {
        rt_log("nvn: MapVirtual request %d exceeds the virtual pool (%#llx > %#llx)", i,
               (unsigned long long)(v + n), (unsigned long long)vpool->size);
        return 0;
    }
    // Without a physical pool there is no source range to check, and the request is valid. Its
    // physical offset still had to be aligned and not negative.
    if (!m->physical_pool)
        return 1;
    const pool_t *src = (const pool_t *)(uintptr_t)m->physical_pool;
    if (!pool_live(src) || !(src->flags & NVN_POOL_PHYSICAL)) {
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
    if (!pool_live(pool) || !(pool->flags & NVN_POOL_VIRTUAL) || !pool->mem) {
        rt_log("nvn: MapVirtual target %p is not a virtual pool", (void *)pool);
        return 0;
    }
    if (n < 0 || (n > 0 && !requests)) {
        rt_log("nvn: MapVirtual with %d requests at %p", n, (const void *)requests);
        return 0;
    }
    // All requests are checked before the back end sees the first, so one bad request refuses the
    // whole call and leaves the mapping as it was. A failure after this point may have applied
    // some of them, and therefore ends the program.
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
    // The count is a 32-bit int, so just the low half of the register is used; a negative count is
    // then refused in map_virtual.
    int ok = map_virtual(pool_of(cpu), (int)(uint32_t)cpu->x[1],
                         (const nvn_mapping_t *)(uintptr_t)cpu->x[2]);
    kern_core_back(&token);
    cpu->x[0] = (uint64_t)ok;
}

// The game's memcpy: GPU writes reach the source before a large copy reads it.
static void ov_memcpy(Cpu *cpu)
{
    // x[0] is never written, so it still holds the destination, which is what memcpy returns.
    uint8_t *dst = (uint8_t *)(uintptr_t)cpu->x[0];
    const uint8_t *src = (const uint8_t *)(uintptr_t)cpu->x[1];
    uint64_t n = cpu->x[2];
    if (n == 0)
        return;
    // Smaller copies skip the call to the back end, and so read whatever the source holds at that
    // moment.
    if (n >= 1024)
        gfx_backend()->guest_read(cpu->x[1], n);
    // Overlapping ranges go to memmove, which copes with them whatever the direction. With src
    // 0x100, dst 0x180 and n 0x100 both tests hold, as 0x100 < 0x280 and 0x180 < 0x200.
    if (src < dst + n && dst < src + n)
        memmove(dst, src, n);
    else
        mem_copy_par(dst, src, n);
}
RT_OVERRIDE(ov_rec_memcpy, "memcpy", ov_memcpy, 0);

// --- texture handles ---------------------------------------------------------------------------
// A handle is the texture or image slot in bits 0 to 19 and the sampler slot in bits 20 to 31.

enum : uint32_t { TEXTURE_SLOT_MAX = 0xFFFFF, SAMPLER_SLOT_MAX = 4095, SAMPLER_SHIFT = 20 };

// The low 32 bits of a register as a signed value widened to 64 bits.
static uint64_t widened(uint64_t x)
{
    // 5 stays 5, while 0xFFFFFFFF, which is -1, becomes 64 one bits. The upper half of the
    // register has no influence.
    return (uint64_t)(int64_t)(int32_t)(uint32_t)x;
}

void nvnp_nvnDeviceGetTextureHandle(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceGetTextureHandle");
    uint32_t texture = (uint32_t)cpu->x[1], sampler = (uint32_t)cpu->x[2];
    // As the ids are unsigned here, a negative one from the game is a very large number and fails
    // the same test.
    if (texture > TEXTURE_SLOT_MAX || sampler > SAMPLER_SLOT_MAX)
        rt_fatal("nvn: texture handle ids out of range %d/%d", (int)texture, (int)sampler);
    // Texture 0x123 with sampler 2 gives 0x200000 | 0x123 = 0x200123.
    cpu->x[0] = (uint64_t)sampler << SAMPLER_SHIFT | texture;
}

void nvnp_nvnDeviceGetTexelFetchHandle(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceGetTexelFetchHandle");
    uint32_t texture = (uint32_t)cpu->x[1];
    if (texture > TEXTURE_SLOT_MAX)
        rt_fatal("nvn: texel fetch id out of range %d", (int)texture);
    // The sampler bits stay 0, as a texel fetch uses no sampler.
    cpu->x[0] = texture;
}

// The separate and image handles pass any slot on: the registry refuses bad slots.
void nvnp_nvnDeviceGetSeparateTextureHandle(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceGetSeparateTextureHandle");
    cpu->x[0] = widened(cpu->x[1]);
}

void nvnp_nvnDeviceGetSeparateSamplerHandle(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceGetSeparateSamplerHandle");
    // Slot 3 gives 0x300000. Slot -1 gives 0xFFFFFFFFFFF00000, since it is widened before the
    // shift.
    cpu->x[0] = widened(cpu->x[1]) << SAMPLER_SHIFT;
}

void nvnp_nvnDeviceGetImageHandle(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceGetImageHandle");
    cpu->x[0] = widened(cpu->x[1]);
}

// --- buffers -----------------------------------------------------------------------------------

static_assert(sizeof(buf_builder_t) <= sizeof(NVNbufferBuilder) &&
                  sizeof(buf_t) <= sizeof(NVNbuffer),
              "the buffer records fit the game's objects");

static buf_builder_t *buf_builder_of(const Cpu *cpu)
{
    return (buf_builder_t *)(uintptr_t)cpu->x[0];
}

static buf_t *buf_of(const Cpu *cpu)
{
    return (buf_t *)(uintptr_t)cpu->x[0];
}

// Works out the address from the pool at the time of the call, so the pool's record must still be
// there while the buffer is in use. Returns 0 when there is no pool or it has no address.
static uint64_t buf_address(const buf_t *buf)
{
    const pool_t *pool = (const pool_t *)(uintptr_t)buf->pool;
    if (!pool || !pool->mem)
        return 0;
    return pool->mem + (uint64_t)buf->off;
}

void nvnp_nvnBufferBuilderSetDevice(Cpu *cpu)
{
    NVN_CALLED("nvnBufferBuilderSetDevice");
    buf_builder_of(cpu)->dev = cpu->x[1];
}

void nvnp_nvnBufferBuilderSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnBufferBuilderSetDefaults");
    buf_builder_t *b = buf_builder_of(cpu);
    // The fields are cleared one by one so that dev survives; the device may be set before or
    // after the defaults.
    b->pool = 0;
    b->off = 0;
    b->size = 0;
}

void nvnp_nvnBufferBuilderSetStorage(Cpu *cpu)
{
    NVN_CALLED("nvnBufferBuilderSetStorage");
    buf_builder_t *b = buf_builder_of(cpu);
    b->pool = cpu->x[1];
    b->off = (int64_t)cpu->x[2];
    b->size = cpu->x[3];
}

// The range [off, off + size) lies inside the live pool.
static int range_in_pool(const pool_t *pool, int64_t off, uint64_t size)
{
    // The order matters: once off is known to be at most the size, the subtraction can't wrap. In
    // a pool of 0x1000 bytes, offset 0xFF0 leaves 0x10, so a size of 0x20 is refused. An empty
    // range right at the end is accepted.
    return pool && pool_live(pool) && off >= 0 && (uint64_t)off <= pool->size &&
           size <= pool->size - (uint64_t)off;
}

void nvnp_nvnBufferInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnBufferInitialize");
    const buf_builder_t *b = (const buf_builder_t *)(uintptr_t)cpu->x[1];
    // A refused range returns 0 and leaves the buffer's record as it was.
    if (!range_in_pool((const pool_t *)(uintptr_t)b->pool, b->off, b->size)) {
        cpu->x[0] = 0;
        return;
    }
    buf_t *buf = buf_of(cpu);
    buf->zero = 0;
    buf->pool = b->pool;
    buf->off = b->off;
    buf->size = b->size;
    __atomic_store_n(&buf->magic, NVN_TAG_BUFFER, __ATOMIC_RELEASE);
    cpu->x[0] = 1;
}

void nvnp_nvnBufferFinalize(Cpu *cpu)
{
    NVN_CALLED("nvnBufferFinalize");
    // Clears the whole record and not just the tag, so a later query for the address, pool, offset
    // or size answers 0.
    memset(buf_of(cpu), 0, sizeof(buf_t));
}

void nvnp_nvnBufferMap(Cpu *cpu)
{
    NVN_CALLED("nvnBufferMap");
    uint64_t at = buf_address(buf_of(cpu));
    // A buffer in a window pool has a GPU address but no CPU pointer, so it maps to null, as does
    // one without an address.
    cpu->x[0] = in_window(at) ? 0 : at;
}

void nvnp_nvnBufferGetAddress(Cpu *cpu)
{
    NVN_CALLED("nvnBufferGetAddress");
    cpu->x[0] = buf_address(buf_of(cpu));
}

void nvnp_nvnBufferGetMemoryPool(Cpu *cpu)
{
    NVN_CALLED("nvnBufferGetMemoryPool");
    cpu->x[0] = buf_of(cpu)->pool;
}

void nvnp_nvnBufferGetMemoryOffset(Cpu *cpu)
{
    NVN_CALLED("nvnBufferGetMemoryOffset");
    cpu->x[0] = (uint64_t)buf_of(cpu)->off;
}

void nvnp_nvnBufferGetSize(Cpu *cpu)
{
    NVN_CALLED("nvnBufferGetSize");
    cpu->x[0] = buf_of(cpu)->size;
}

void nvnp_nvnBufferFlushMappedRange(Cpu *cpu)
{
    NVN_CALLED("nvnBufferFlushMappedRange");
    const buf_t *buf = buf_of(cpu);
    int64_t offset = (int64_t)cpu->x[1];
    uint64_t size = cpu->x[2];
    // size is compared with what is left after offset, so no sum is formed that could wrap. An
    // empty flush right at the buffer's end passes.
    if (offset < 0 || (uint64_t)offset > buf->size || size > buf->size - (uint64_t)offset)
        rt_fatal("nvn: BufferFlushMappedRange %#llx+%#llx outside the buffer (%#llx bytes)",
                 (unsigned long long)offset, (unsigned long long)size,
                 (unsigned long long)buf->size);
    const pool_t *pool = (const pool_t *)(uintptr_t)buf->pool;
    if (rt_trace & RT_TRACE_PERF) {
        int cls = pool ? flush_class(pool->flags) : 2;
        __atomic_fetch_add(&flush_stat[1][cls][0], 1, __ATOMIC_RELAXED);
        __atomic_fetch_add(&flush_stat[1][cls][1], size, __ATOMIC_RELAXED);
    }
    uint64_t at = buf_address(buf);
    // Nothing is announced for empty ranges or window addresses, where the CPU can't have written.
    if (size && at && !in_window(at))
        gfx_backend()->guest_written(at + (uint64_t)offset, size);
}

// Nothing to read back: a buffer's reads go through its pool's entry.
void nvnp_nvnBufferInvalidateMappedRange(Cpu *)
{
    NVN_CALLED("nvnBufferInvalidateMappedRange");
}

// --- events ------------------------------------------------------------------------------------

static_assert(sizeof(ev_builder_t) <= sizeof(NVNeventBuilder) && sizeof(ev_t) <= sizeof(NVNevent),
              "the event records fit the game's objects");

static ev_builder_t *ev_builder_of(const Cpu *cpu)
{
    return (ev_builder_t *)(uintptr_t)cpu->x[0];
}

static ev_t *ev_of(const Cpu *cpu)
{
    return (ev_t *)(uintptr_t)cpu->x[0];
}

void nvnp_nvnEventBuilderSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnEventBuilderSetDefaults");
    *ev_builder_of(cpu) = ev_builder_t{};
}

void nvnp_nvnEventBuilderSetStorage(Cpu *cpu)
{
    NVN_CALLED("nvnEventBuilderSetStorage");
    ev_builder_of(cpu)->pool = cpu->x[1];
    ev_builder_of(cpu)->off = (int64_t)cpu->x[2];
}

void nvnp_nvnEventInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnEventInitialize");
    const ev_builder_t *b = (const ev_builder_t *)(uintptr_t)cpu->x[1];
    const pool_t *pool = (const pool_t *)(uintptr_t)b->pool;
    // The game's threads read and write the event's word directly, so a window address won't do.
    if (!pool || !pool->mem || in_window(pool->mem)) {
        rt_log("nvn: EventInitialize without CPU-visible storage (pool %p)", (const void *)pool);
        cpu->x[0] = 0;
        return;
    }
    // The word is written by CPU signals and the back ends: outside the pool it would be
    // memory the game never gave for it.
    if (!range_in_pool(pool, b->off, sizeof(uint32_t))) {
        rt_log("nvn: EventInitialize: word at offset %#llx is outside pool %p (%#llx bytes)",
               (unsigned long long)b->off, (const void *)pool, (unsigned long long)pool->size);
        cpu->x[0] = 0;
        return;
    }
    ev_t *ev = ev_of(cpu);
    ev->zero = 0;
    // Unlike a buffer, an event stores its final address. EventSignal therefore compares it with
    // the pool's current one before it writes.
    ev->val = pool->mem + (uint64_t)b->off;
    ev->pool = b->pool;
    ev->off = b->off;
    __atomic_store_n(&ev->magic, NVN_TAG_EVENT, __ATOMIC_RELEASE);
    cpu->x[0] = 1;
}

void nvnp_nvnEventFinalize(Cpu *cpu)
{
    NVN_CALLED("nvnEventFinalize");
    __atomic_store_n(&ev_of(cpu)->magic, 0u, __ATOMIC_RELEASE);
}

void nvnp_nvnEventGetValue(Cpu *cpu)
{
    NVN_CALLED("nvnEventGetValue");
    cpu->x[0] = *(const uint32_t *)(uintptr_t)ev_of(cpu)->val;
}

// The pool may have been finalised or placed elsewhere since the event was made.
static int event_word_in_pool(const ev_t *ev)
{
    const pool_t *pool = (const pool_t *)(uintptr_t)ev->pool;
    // Both halves are needed: the pool may be live and large enough but now stand at another
    // address, and then val points into its former storage.
    return range_in_pool(pool, ev->off, sizeof(uint32_t)) &&
           pool->mem + (uint64_t)ev->off == ev->val;
}

void nvnp_nvnEventSignal(Cpu *cpu)
{
    NVN_CALLED("nvnEventSignal");
    const ev_t *ev = ev_of(cpu);
    if (!event_word_in_pool(ev)) {
        RT_LOG_ONCE("nvn: EventSignal of event %p outside its pool %p: refused (logged once)",
                    (const void *)ev, (const void *)(uintptr_t)ev->pool);
        return;
    }
    // With the word at 5 and a value of 3, the add mode leaves 8 and any other mode leaves 3. The
    // sum wraps at 32 bits.
    uint32_t *word = (uint32_t *)(uintptr_t)ev->val;
    uint32_t value = (uint32_t)cpu->x[2];
    *word = (uint32_t)cpu->x[1] == NVN_EVENT_SIGNAL_MODE_ADD ? *word + value : value;
}

// --- queues ------------------------------------------------------------------------------------

static_assert(sizeof(queue_builder_t) <= sizeof(NVNqueueBuilder) &&
                  sizeof(queue_t) <= sizeof(NVNqueue),
              "the queue records fit the game's objects");

enum : uint64_t {
    QUEUE_CMD_DEFAULT = 65536,
    QUEUE_COMP_DEFAULT = 262144,
    QUEUE_CTL_DEFAULT = 16384,
    QUEUE_FLUSH_DEFAULT = 4096,
    QUEUE_MEMORY_GRANULE = 4096,
    SUBMIT_WAIT_NS = 2000000000,
};

// Up to 32 handles fit in submit_async's stack array, so submits of that size need no allocation.
enum { SUBMIT_STACK_HANDLES = 32, LOD_RING = 64 };

// The highest fence value any submit has returned; it only grows.
static uint64_t last_fence;
// Makes each preparation and its submit one step: in submission order for the replay thread,
// and one synchronous replay at a time on the game threads.
static PlatMutex submit_lock;
static int wait_on = -1; // ZYQ_SUBMIT_WAIT, -1 until read

// The level-of-detail guard's view of submissions: how many entered SubmitCommands, the highest
// number whose fence is known, and the fences by number modulo the ring. Slots are written
// before lod_issued publishes them; a slot is reused 64 submissions later.
static uint64_t lod_entered;
static uint64_t lod_issued;
static uint64_t lod_fence[LOD_RING];

// Submits from several threads finish in any order, so the stored value moves only upwards.
static void raise_to(uint64_t *value, uint64_t to)
{
    // A failed exchange reloads seen, and the loop ends once the stored value is high enough. If
    // one thread brings 9 and another 8 to a stored 7, it ends at 9 in either order.
    uint64_t seen = __atomic_load_n(value, __ATOMIC_RELAXED);
    while (seen < to && !__atomic_compare_exchange_n(value, &seen, to, true, __ATOMIC_RELEASE,
                                                     __ATOMIC_RELAXED)) {
    }
}

uint64_t nvn_fence_last(void)
{
    return __atomic_load_n(&last_fence, __ATOMIC_ACQUIRE);
}

// A switch of the configuration store read on first use; logged is written once by the thread
// whose read was stored, when the switch is on.
static int switch_once(int *cache, const char *key, const char *logged)
{
    // The cache holds -1 until the store is read, then 0 or 1, so later calls cost a single load.
    int on = __atomic_load_n(cache, __ATOMIC_RELAXED);
    if (on >= 0)
        return on;
    on = cfg_bool(key) != 0;
    // Several threads may read the store at once, but one exchange alone finds -1. That thread
    // writes the log line, and all of them return the stored value, so they agree even if their
    // reads differed.
    int unread = -1;
    if (__atomic_compare_exchange_n(cache, &unread, on, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED) &&
        on && logged)
        rt_log("%s", logged);
    return __atomic_load_n(cache, __ATOMIC_RELAXED);
}

static queue_builder_t *queue_builder_of(const Cpu *cpu)
{
    return (queue_builder_t *)(uintptr_t)cpu->x[0];
}

static queue_t *queue_of(const Cpu *cpu)
{
    return (queue_t *)(uintptr_t)cpu->x[0];
}

void nvnp_nvnQueueBuilderSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnQueueBuilderSetDefaults");
    queue_builder_t *b = queue_builder_of(cpu);
    // The device is carried over the clearing, so SetDevice may come before SetDefaults.
    uint64_t dev = b->dev;
    *b = queue_builder_t{};
    b->dev = dev;
    b->cmd_sz = QUEUE_CMD_DEFAULT;
    b->comp_sz = QUEUE_COMP_DEFAULT;
    b->ctl_sz = QUEUE_CTL_DEFAULT;
    b->flush = QUEUE_FLUSH_DEFAULT;
}

void nvnp_nvnQueueBuilderSetDevice(Cpu *cpu)
{
    NVN_CALLED("nvnQueueBuilderSetDevice");
    queue_builder_of(cpu)->dev = cpu->x[1];
}

void nvnp_nvnQueueBuilderSetFlags(Cpu *cpu)
{
    NVN_CALLED("nvnQueueBuilderSetFlags");
    queue_builder_of(cpu)->flags = (uint32_t)cpu->x[1];
}

void nvnp_nvnQueueBuilderSetCommandMemorySize(Cpu *cpu)
{
    NVN_CALLED("nvnQueueBuilderSetCommandMemorySize");
    queue_builder_of(cpu)->cmd_sz = cpu->x[1];
}

void nvnp_nvnQueueBuilderSetComputeMemorySize(Cpu *cpu)
{
    NVN_CALLED("nvnQueueBuilderSetComputeMemorySize");
    queue_builder_of(cpu)->comp_sz = cpu->x[1];
}

void nvnp_nvnQueueBuilderSetControlMemorySize(Cpu *cpu)
{
    NVN_CALLED("nvnQueueBuilderSetControlMemorySize");
    queue_builder_of(cpu)->ctl_sz = cpu->x[1];
}

void nvnp_nvnQueueBuilderSetCommandFlushThreshold(Cpu *cpu)
{
    NVN_CALLED("nvnQueueBuilderSetCommandFlushThreshold");
    queue_builder_of(cpu)->flush = cpu->x[1];
}

void nvnp_nvnQueueBuilderGetQueueMemorySize(Cpu *cpu)
{
    NVN_CALLED("nvnQueueBuilderGetQueueMemorySize");
    const queue_builder_t *b = queue_builder_of(cpu);
    uint64_t sum = b->cmd_sz + b->comp_sz + b->ctl_sz;
    // Rounds up to a multiple of 4096. The defaults add up to 65536 + 262144 + 16384 = 344064,
    // already 84 * 4096, and stay as they are; one byte more would give 348160.
    cpu->x[0] = (sum + QUEUE_MEMORY_GRANULE - 1) & ~(QUEUE_MEMORY_GRANULE - 1);
}

void nvnp_nvnQueueBuilderSetQueueMemory(Cpu *cpu)
{
    NVN_CALLED("nvnQueueBuilderSetQueueMemory");
    queue_builder_of(cpu)->mem = cpu->x[1];
    queue_builder_of(cpu)->mem_sz = cpu->x[2];
}

void nvnp_nvnQueueInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnQueueInitialize");
    queue_t *queue = queue_of(cpu);
    // Only the device is taken from the builder; the sizes and the queue memory set there are not
    // used here.
    const queue_builder_t *b = (const queue_builder_t *)(uintptr_t)cpu->x[1];
    queue->zero = 0;
    queue->dev = b->dev;
    queue->submits = 0;
    __atomic_store_n(&queue->magic, NVN_TAG_QUEUE, __ATOMIC_RELEASE);
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: QueueInitialize %p", (void *)queue);
    cpu->x[0] = 1;
}

void nvnp_nvnQueueFinalize(Cpu *cpu)
{
    NVN_CALLED("nvnQueueFinalize");
    __atomic_store_n(&queue_of(cpu)->magic, 0u, __ATOMIC_RELEASE);
}

void nvnp_nvnQueueGetError(Cpu *cpu)
{
    NVN_CALLED("nvnQueueGetError");
    // The info pointer is optional. No error is ever reported: the answer is 0, and so is the info
    // byte when there is one.
    uint8_t *info = (uint8_t *)(uintptr_t)cpu->x[1];
    if (info)
        *info = 0;
    cpu->x[0] = 0;
}

// Every submit reaches the back end at once.
void nvnp_nvnQueueFlush(Cpu *)
{
    NVN_CALLED("nvnQueueFlush");
}

// With the replay on its own thread, a copy that a queued replay still reads may be handed over
// as a clone: the handles to submit go to an array of their own.
static uint64_t submit_async(const GfxBackend *b, const uint64_t *handles, int n)
{
    uint64_t on_stack[SUBMIT_STACK_HANDLES];
    uint64_t *out = on_stack;
    if (n > SUBMIT_STACK_HANDLES) {
        out = (uint64_t *)malloc((size_t)n * sizeof *out);
        if (!out)
            rt_fatal("nvn: out of memory (submit of %d handles)", n);
    }
    // Held over both steps, so that copies reach the back end in the order in which they were
    // prepared.
    plat_mutex_lock(&submit_lock);
    nvn_submit_prepare_async(handles, out, n);
    uint64_t fence = b->submit(out, n);
    plat_mutex_unlock(&submit_lock);
    // The array ends with this call, whether on the stack or the heap, so the back end's submit
    // must not keep a pointer to it.
    if (out != on_stack)
        free(out);
    return fence;
}

static uint64_t submit(const uint64_t *handles, int n)
{
    const GfxBackend *b = gfx_backend();
    if (gfx_replay_async())
        return submit_async(b, handles, n);
    // Another game thread submitting the same copy would rewrite its deferred bindings under this
    // replay.
    plat_mutex_lock(&submit_lock);
    // The returned number ties the preparation to nvn_submit_replayed, which runs after the back
    // end's submit and before another thread can get the lock.
    uint64_t s = nvn_submit_prepare(handles, n);
    uint64_t fence = b->submit(handles, n);
    nvn_submit_replayed(s);
    plat_mutex_unlock(&submit_lock);
    return fence;
}

// Debugging aid: the GPU finishes every submission before the game goes on.
static void submit_wait(uint64_t fence)
{
    if (!switch_once(&wait_on, "ZYQ_SUBMIT_WAIT",
                     "nvn: ZYQ_SUBMIT_WAIT: every submit waits for the GPU to finish it"))
        return;
    const GfxBackend *b = gfx_backend();
    // The result of the wait is not used: after two seconds at most the game goes on, even if the
    // GPU has not finished.
    if (b->fence_done() < fence)
        b->fence_wait(fence, SUBMIT_WAIT_NS);
}

void nvnp_nvnQueueSubmitCommands(Cpu *cpu)
{
    NVN_CALLED("nvnQueueSubmitCommands");
    int n = (int)(uint32_t)cpu->x[1];
    const uint64_t *handles = (const uint64_t *)(uintptr_t)cpu->x[2];
    // Zero handles are allowed, even with a null array. Such a call still goes to the back end and
    // takes a submission number.
    if (n < 0 || (n > 0 && !handles))
        rt_fatal("nvn: QueueSubmitCommands with %d handles at %p", n, (const void *)handles);
    if (n && nvn_callers_on())
        for (int i = 0; i < n; i++)
            rt_log("draw callers: QueueSubmitCommands handle %d/%d %#llx", i, n,
                   (unsigned long long)handles[i]);
    uint64_t token = kern_core_away();
    // The number is taken before the work starts, so the level-of-detail guard can see a
    // submission whose fence is not known yet and wait for it.
    uint64_t s = __atomic_add_fetch(&lod_entered, 1, __ATOMIC_ACQ_REL);
    // Several game threads may submit on one queue.
    __atomic_fetch_add(&queue_of(cpu)->submits, 1, __ATOMIC_RELAXED);
    uint64_t fence = submit(handles, n);
    raise_to(&last_fence, fence);
    // Submission 70 goes to slot 70 % 64 = 6. The slot must be written before lod_issued is
    // raised, because that release store is what makes it visible to the guard.
    __atomic_store_n(&lod_fence[s % LOD_RING], fence, __ATOMIC_RELAXED);
    raise_to(&lod_issued, s);
    submit_wait(fence);
    kern_core_back(&token);
}

void nvnp_nvnQueueFinish(Cpu *)
{
    NVN_CALLED("nvnQueueFinish");
    const GfxBackend *b = gfx_backend();
    uint64_t token = kern_core_away();
    b->finish();
    kern_core_back(&token);
    // The fence is read after finish has returned, so it takes in the work that finish waited for.
    b->cpu_synced(b->fence_done());
}

// --- sync objects ------------------------------------------------------------------------------

static_assert(sizeof(sync_t) <= sizeof(NVNsync), "the sync record fits the game's object");

enum : uint64_t {
    SYNC_WAIT_ALREADY_SIGNALED = 0,
    SYNC_WAIT_CONDITION_SATISFIED = 1,
    SYNC_WAIT_TIMEOUT_EXPIRED = 2,
};

static sync_t *sync_of(const Cpu *cpu)
{
    return (sync_t *)(uintptr_t)cpu->x[0];
}

void nvnp_nvnSyncInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnSyncInitialize");
    sync_t *sync = sync_of(cpu);
    // Until a queue fences the sync, a wait on it reports an expired timeout at once.
    sync->fenced = 0;
    sync->fence = 0;
    __atomic_store_n(&sync->magic, NVN_TAG_SYNC, __ATOMIC_RELEASE);
    cpu->x[0] = 1;
}

void nvnp_nvnSyncFinalize(Cpu *cpu)
{
    NVN_CALLED("nvnSyncFinalize");
    __atomic_store_n(&sync_of(cpu)->magic, 0u, __ATOMIC_RELEASE);
}

// Every submission made so far is already with the back end, so the sync stands for the last.
void nvnp_nvnQueueFenceSync(Cpu *cpu)
{
    NVN_CALLED("nvnQueueFenceSync");
    sync_t *sync = (sync_t *)(uintptr_t)cpu->x[1];
    // last_fence is shared by all queues, so the sync may also cover work of another queue. The
    // fence is stored before fenced, whose release store publishes it to sync_wait.
    sync->fence = nvn_fence_last();
    __atomic_store_n(&sync->fenced, 1u, __ATOMIC_RELEASE);
}

// Returns one of three answers: already signalled, reached during the wait, or timed out.
// cpu_synced is called in the two cases where the fence was reached, and not after a timeout.
static uint64_t sync_wait(const sync_t *sync, uint64_t timeout_ns)
{
    if (!__atomic_load_n(&sync->fenced, __ATOMIC_ACQUIRE))
        return SYNC_WAIT_TIMEOUT_EXPIRED;
    const GfxBackend *b = gfx_backend();
    uint64_t fence = sync->fence;
    if (b->fence_done() >= fence) {
        b->cpu_synced(fence);
        return SYNC_WAIT_ALREADY_SIGNALED;
    }
    // Only the wait that can block is bracketed by the token; the quick answers above return
    // without it.
    uint64_t token = kern_core_away();
    int reached = b->fence_wait(fence, timeout_ns);
    kern_core_back(&token);
    if (!reached)
        return SYNC_WAIT_TIMEOUT_EXPIRED;
    b->cpu_synced(fence);
    return SYNC_WAIT_CONDITION_SATISFIED;
}

void nvnp_nvnSyncWait(Cpu *cpu)
{
    NVN_CALLED("nvnSyncWait");
    cpu->x[0] = sync_wait(sync_of(cpu), cpu->x[1]);
}

// --- the level-of-detail guard -----------------------------------------------------------------
// In game version 121 one caller of nn::os::ReleaseReadLock goes on to read what the GPU writes
// for the level-of-detail selection; when the object's two state bytes agree, the guard lets the
// latest submission finish first.

enum : uint64_t {
    // Compared with the return address in x[30], so it names the instruction after the call and
    // not the call itself.
    LOD_CALL_SITE = 0x70008C70C8,
    LOD_STATE_A = 0x528,
    LOD_STATE_B = 0x529,
    LOD_WAIT_NS = 200000000,
};

// One poll sleeps for a millisecond, so the guard spends roughly 200 ms at least before it gives
// up on learning a fence.
enum { LOD_ISSUE_POLLS = 200 };

static int lod_on = -1; // ZYQ_LOD_GUARD, -1 until read

// Waits in two stages, both limited: first until the submission's fence number is known, then up
// to 200 ms for the GPU to reach it. When time runs out the game simply goes on.
static void lod_wait_for(uint64_t submission)
{
    for (int i = 0;
         i < LOD_ISSUE_POLLS && __atomic_load_n(&lod_issued, __ATOMIC_ACQUIRE) < submission; i++)
        plat_sleep_ms(1);
    uint64_t fence = __atomic_load_n(&lod_fence[submission % LOD_RING], __ATOMIC_RELAXED);
    const GfxBackend *b = gfx_backend();
    if (b->fence_done() < fence)
        b->fence_wait(fence, LOD_WAIT_NS);
}

static void obs_release_read(Cpu *cpu)
{
    // x[19] and x[30] are read before the original runs, as it may leave other values in the
    // registers.
    const uint8_t *object = (const uint8_t *)(uintptr_t)cpu->x[19];
    uint64_t return_to = cpu->x[30];
    // The lock is released first, so other threads are not kept from it while this one waits for
    // the GPU.
    rt_original(cpu);
    if (return_to != LOD_CALL_SITE || !switch_once(&lod_on, "ZYQ_LOD_GUARD", nullptr))
        return;
    if (object[LOD_STATE_A] != object[LOD_STATE_B])
        return;
    uint64_t latest = __atomic_load_n(&lod_entered, __ATOMIC_ACQUIRE);
    // 0 means that nothing has been submitted yet, so there is no fence to wait for.
    if (!latest)
        return;
    uint64_t token = kern_core_away();
    lod_wait_for(latest);
    kern_core_back(&token);
}
// The call site and the two state offsets hold for the game version given here as the last
// argument; another version needs values of its own.
RT_OBSERVER(obs_rec_release_read, "_ZN2nn2os15ReleaseReadLockEPNS0_20ReaderWriterLockTypeE",
            obs_release_read, 121);
