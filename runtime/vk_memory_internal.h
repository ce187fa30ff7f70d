// What the files of the Vulkan memory module share: the pool records and their index, the memory
// mode, the page generations, the staging arenas, submit-time captures and completion-time jobs.
//
// Lock order, outermost first: cap_lock (captures), pool_lock, shadow_lock, gen_lock; cmd_lock
// (uploads) before the queue lock; job_lock, stage_lock, snap_lock, flush_lock, dirty_lock and
// mirror_stat_lock are taken alone or innermost.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/nvn_pidx.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"

constexpr uint64_t VKM_PAGE = 4096;
constexpr uint64_t VKM_GRANULE = 64 << 10;        // mirror granules and virtual pages
constexpr uint64_t VKM_REGION = 2 << 20;          // the unit of freezing and region bookkeeping
constexpr uint64_t VKM_TRACKED = 0x8000000000ull; // pages at and above it are never stamped
constexpr uint64_t VKM_MIB = 1 << 20;
constexpr uint64_t VKM_REGIONS = VKM_TRACKED / VKM_REGION;

// NVN memory pool flags.
enum : uint32_t {
    VKM_CPU_NO_ACCESS = 1,
    VKM_CPU_UNCACHED = 2,
    VKM_CPU_CACHED = 4,
    VKM_GPU_NO_ACCESS = 8,
    VKM_GPU_UNCACHED = 16,
    VKM_GPU_CACHED = 32,
    VKM_SHADER_CODE = 64,
    VKM_COMPRESSIBLE = 128,
    VKM_PHYSICAL = 256,
    VKM_VIRTUAL = 512,
};

// Reads of guest memory that may meet a write of another thread by design, and whose bytes are
// passed over afterwards wherever that write may have torn them: ThreadSanitizer is told not to
// take them for races.
#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char *file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char *file, int line);
#define GUEST_READS_BEGIN() AnnotateIgnoreReadsBegin(__FILE__, __LINE__)
#define GUEST_READS_END() AnnotateIgnoreReadsEnd(__FILE__, __LINE__)
#else
#define GUEST_READS_BEGIN()
#define GUEST_READS_END()
#endif

static inline uint64_t vkm_min(uint64_t a, uint64_t b)
{
    return a < b ? a : b;
}

static inline uint64_t vkm_max(uint64_t a, uint64_t b)
{
    return a > b ? a : b;
}

static inline uint64_t vkm_round_up(uint64_t v, uint64_t to)
{
    return (v + to - 1) / to * to;
}

// ---------------------------------------------------------------------------------------------
// The memory mode (runtime/vk_memory), decided once while the device comes up
// ---------------------------------------------------------------------------------------------

typedef struct VkMemMode {
    int verify;      // mirrors are checked against guest memory
    int shadow;      // CPU-visible pools are host-visible copies, not imports
    int shadow_cap;  // the shadows are filled from submit-time captures
    int gap;         // regions between pools that a capture's query may bridge
    int stage;       // mirror and capture bytes go through staging arenas
    int lazy;        // mirrors are copied per 64 KiB granule on first use
    int freeze_idle; // epochs without a write before a region is frozen; 0 never
} VkMemMode;

extern VkMemMode vk_mem_mode;

// Writes a log line built in pieces, cut where the log would cut it.
typedef struct VkMemLine {
    char text[2048];
    size_t len;
} VkMemLine;

void vk_mem_line_add(VkMemLine *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The pool's NVN flag names joined by "|", or "none".
const char *vk_mem_flag_names(uint32_t flags, char *buf, size_t cap);

// ---------------------------------------------------------------------------------------------
// Pool records and the pool index (runtime/vk_memory_pools)
// ---------------------------------------------------------------------------------------------

enum { POOL_IMPORT = 1, POOL_PHYS = 2, POOL_VIRT = 3 };
enum { MS_NONE = 0, MS_ON = 1, MS_REFUSED = 2 };

typedef struct PoolRec PoolRec;

typedef struct VPage {
    PoolRec *phys; // null while unmapped
    uint64_t off;  // byte offset in phys
} VPage;

struct PoolRec {
    const pool_t *key;
    int kind;
    uint32_t flags;
    uint64_t lo, size;
    uint64_t import_lo, import_hi; // CPU-visible pools: the guest range the buffer covers
    VkBuffer buf;                  // null when a CPU-visible pool got no buffer
    VkDeviceMemory mem;            // imported host memory
    VmaAllocation alloc;           // a physical pool's memory
    VPage *pt;                     // virtual pools: one entry per 64 KiB page
    uint64_t npages;
    int32_t used; // set once a resolution returned the pool; atomic
    // The dirty census.
    uint32_t bound_sub;
    uint64_t synced_gen;
    uint8_t bufbound, untracked;
    // The mirror. mstate is read without a lock (atomic); mgen under gen_lock; gsub entries
    // atomically; fl_lo and fl_hi under flush_lock.
    uint8_t mstate, mhost;
    VkBuffer mbuf;
    VmaAllocation malloc_;
    uint32_t *gsub; // per granule: 0 not copied yet, else the mirror submission of its first use
    uint64_t ngran;
    uint32_t wb_sub; // atomic
    uint64_t mgen;
    uint64_t fl_lo, fl_hi; // the range named by flushes since the last capture; empty: lo >= hi
    uint8_t gone;          // finalised; the record waits for the GPU before it is destroyed
    // The shadow: its allocation and mapping, the generation it holds, whether it is touched.
    VmaAllocation salloc;
    uint8_t *smap;
    uint64_t sgen; // under shadow_lock, or cap_lock with shadow capture
    uint8_t stouched;
};

// Guarded by vk_mem_pool_lock: exclusive for changes, shared for lookups.
extern PlatMutex vk_mem_pool_lock;
extern pidx_t vk_mem_index;

static inline PoolRec *vk_mem_rec_at(int i)
{
    return (PoolRec *)vk_mem_index.e[i].buf;
}

// The pool index's generation, changed with every change of the index or of a page table.
uint64_t vk_mem_pool_gen(void);
void vk_mem_pool_gen_bump(void);
// The buffer usage of every pool buffer and mirror.
VkBufferUsageFlags vk_mem_pool_usage(void);
// The CPU-visible pool with a buffer holding [addr, end) (the nearest in the index), or null;
// under the pool lock.
PoolRec *vk_mem_import_holding_locked(uint64_t addr, uint64_t end);
// The record of an NVN pool, or null; under the pool lock.
PoolRec *vk_mem_record_of_locked(const pool_t *key);
// Marks a record used (once, atomically).
void vk_mem_mark_used(PoolRec *r);
void vk_mem_pools_shutdown(void);

// ---------------------------------------------------------------------------------------------
// Address resolution (runtime/vk_memory_resolve)
// ---------------------------------------------------------------------------------------------

// Resolution through the index, under the pool lock held shared by the caller; *at receives the
// deciding entry's index.
int vk_mem_resolve_locked(uint64_t addr, uint64_t size, VkMemSpan *out, int *at);
// Takes and zeroes the traffic table.
void vk_mem_traffic_take(int64_t out[VK_MCLS_N][VK_MUSE_N]);

// ---------------------------------------------------------------------------------------------
// Page generations (runtime/vk_memory_pages)
// ---------------------------------------------------------------------------------------------

// Exclusive for stamping and queries, shared for reads of the stamps.
extern PlatMutex vk_mem_gen_lock;

// The current generation (any thread, no lock), and a fresh one (under gen_lock).
uint64_t vk_mem_gen_current(void);
uint64_t vk_mem_gen_next_locked(void);
// The generation of the capture being replayed, 0 when none.
void vk_mem_set_cur_gen(uint64_t gen);
uint64_t vk_mem_cur_gen(void);

void vk_mem_stamp_range_locked(uint64_t lo, uint64_t hi, uint64_t g);
uint64_t vk_mem_stamp_locked(uint64_t page);
// The newest stamp of the 2 MiB region r.
uint64_t vk_mem_region_max_locked(uint64_t r);
// Asks the written-page tracking about [lo, hi) and stamps what it reports with g: 1 tracked,
// 0 when the range is not write-watched.
int vk_mem_ww_query_locked(uint64_t lo, uint64_t hi, uint64_t g);
// Brings regions first..last up to date for epoch e (0: the capture's pass); the number of
// queries made.
int vk_mem_region_pass_locked(uint64_t first, uint64_t last, uint32_t e);
int vk_mem_region_untracked_locked(uint64_t r);
// Regions a capture queried, so that texture checks of its replay need not ask again.
void vk_mem_regions_captured_locked(uint64_t first, uint64_t last, uint64_t gen);
// One write-watch epoch more (once per capture), and the freeze pass that follows a capture.
void vk_mem_epoch_advance_locked(void);
void vk_mem_freeze_pass_locked(void);
// The maximal runs of pages in [lo, hi) stamped after since; regions whose newest stamp is not
// after since are skipped whole.
typedef void (*VkMemRunFn)(void *ctx, uint64_t lo, uint64_t hi);
void vk_mem_stamped_runs_locked(uint64_t lo, uint64_t hi, uint64_t since, VkMemRunFn fn, void *ctx);
int vk_mem_any_stamped_locked(uint64_t lo, uint64_t hi, uint64_t since);
// 1 when some page of [lo, hi) was stamped after since, or written and not reported yet (the
// report is not consumed). Both are asked under one hold of gen_lock, so a write that a query
// reports and stamps in between is seen as one or the other. Takes gen_lock shared.
int vk_mem_written_after(uint64_t lo, uint64_t hi, uint64_t since);

typedef struct VkMemWwStats {
    uint64_t calls, bytes, ns;             // queries, bytes asked about, their time
    uint64_t dirty_calls, dirty_ns, pages; // queries that found pages, their time, the pages
    uint64_t frz_refused;
} VkMemWwStats;

void vk_mem_ww_stats_take(VkMemWwStats *out);
void vk_mem_pages_shutdown(void);

// ---------------------------------------------------------------------------------------------
// Upload batches and completion-time jobs (runtime/vk_memory_upload)
// ---------------------------------------------------------------------------------------------

// Work that must wait for a timeline value: fn(arg, 0) runs on the completion thread once fence
// is reached; vk_mem_jobs_shutdown runs every job still waiting with shutdown = 1 (its GPU work
// is over by then), so that nothing the module made outlives it.
typedef void (*VkMemJobFn)(void *arg, int shutdown);
void vk_mem_job_add(uint64_t fence, VkMemJobFn fn, void *arg);
void vk_mem_jobs_shutdown(void);

uint64_t vk_mem_upload_batches(void);
int vk_mem_deferred_count(void);
void vk_mem_upload_shutdown(void);
// Grows an array of elem-byte elements to hold one more (16, then doubling); a failure ends the
// process with "vk: out of memory (upload bookkeeping)".
void vk_mem_grow(void **arr, int n, int *cap, size_t elem);

// A wait for the GPU that did not succeed (a lost device, or no memory left to wait with) ends
// the process, as every lost device does, after the device's fault report.
[[noreturn]] void vk_mem_wait_failed(const char *what, VkResult r);

// A persistently mapped buffer of host memory (the allocator's choice preferring the host) with
// the usage and the host access flag; its mapping in *map.
VkResult vk_mem_host_buffer(uint64_t size, VkBufferUsageFlags usage,
                            VmaAllocationCreateFlags access, VkBuffer *buf, VmaAllocation *alloc,
                            uint8_t **map);

// A memory barrier from src to dst stages and accesses.
void vk_mem_barrier(VkCommandBuffer cb, VkPipelineStageFlags2 src_stage, VkAccessFlags2 src,
                    VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst);

// ---------------------------------------------------------------------------------------------
// Staging arenas and submit-time captures (runtime/vk_memory_capture)
// ---------------------------------------------------------------------------------------------

typedef struct StageArena {
    struct StageArena *next;
    VkBuffer buf;
    VmaAllocation alloc;
    uint8_t *map;
    uint64_t size;
} StageArena;

// An arena of at least need bytes from the free list or new; null when one cannot be made
// (logged once).
StageArena *vk_mem_stage_get(uint64_t need);
void vk_mem_stage_done(StageArena *a);
void vk_mem_stage_flush(StageArena *a);
// Hands the arena back once fence completes.
void vk_mem_stage_done_at(StageArena *a, uint64_t fence);
// Bytes staged since the last call (cleared), and the arenas made so far with their bytes.
void vk_mem_stage_stats(uint64_t *staged, uint64_t *arenas, uint64_t *arena_bytes);

enum : uint64_t { CR_UNSTAGED = ~0ull };

typedef struct CRange {
    PoolRec *r;
    uint64_t off, size; // in the pool's import buffer
    uint64_t src;       // the bytes' offset in the arena, CR_UNSTAGED when they did not fit
} CRange;

typedef struct MCap {
    uint64_t gen;   // the page generation of the capture
    uint64_t done;  // the timeline value complete when it was taken
    uint64_t wbseq; // the shadow write-back sequence then
    int shadow;     // a shadow capture
    StageArena *st;
    CRange *c;
    int n;
} MCap;

// Releases a capture's ranges and returns its arena (null allowed).
void vk_mem_capture_release(MCap *cap);
void vk_mem_capture_shutdown(void);

// ---------------------------------------------------------------------------------------------
// Mirrors (runtime/vk_memory_mirror)
// ---------------------------------------------------------------------------------------------

typedef struct MRange {
    PoolRec *r;
    uint64_t off, size;
} MRange;

enum { MIRROR_DEVICE = 0, MIRROR_HOST = 1, MIRROR_NOWHERE = -1 };

// Where a mirror of len bytes goes: device-local memory, or host memory (the memory types that
// are not device-local, host_bits) when it would take use above seven eighths of a known budget;
// nowhere when there are no such types.
int vk_mem_mirror_place(int known, uint64_t used, uint64_t budget, uint64_t len,
                        uint32_t host_bits);
// A mirrored pool is finalised: it leaves the mirror lists (under the pool lock, exclusive).
void vk_mem_mirror_forget_locked(PoolRec *r);
// The pool's flush range, rounded out to pages and clipped to the pool; cleared. 0 when empty.
int vk_mem_flush_take(PoolRec *r, uint64_t *off, uint64_t *size);
uint64_t vk_mem_mirror_generation(void);
// Granule gi of a mirrored pool: 0 not used yet, else the mirror submission of its first use.
uint32_t vk_mem_granule(const PoolRec *r, uint64_t gi);
// A capture's statistics, for the census.
void vk_mem_mirror_note_capture(uint64_t pools, uint64_t queries, uint64_t queried_bytes,
                                uint64_t ns);
void vk_mem_mirror_census(uint64_t frame);
void vk_mem_mirror_device_local(int64_t *pools, double *mib);
void vk_mem_mirror_shutdown(void);

// ---------------------------------------------------------------------------------------------
// Shadow storage (runtime/vk_memory_shadow)
// ---------------------------------------------------------------------------------------------

// A new shadow, and one that goes with its pool.
void vk_mem_shadow_added(PoolRec *r);
void vk_mem_shadow_forget(PoolRec *r);
// Puts a shadow pool on the list of those resolved since the last sync.
void vk_mem_shadow_touch(PoolRec *r);
// Brings a shadow up to date with what the CPU wrote since it last was, leaving out bytes with a
// GPU write pending, as the sync does for the touched shadows.
void vk_mem_shadow_refresh(PoolRec *r);
// The start of a replay with its capture (null allowed).
void vk_mem_shadow_begin(const MCap *cap);
// Records the copies of a shadow capture into cb; 1 when some part was copied live.
int vk_mem_shadow_apply(VkCommandBuffer cb, uint64_t fence, MCap *cap);
uint64_t vk_mem_shadow_wbseq(void);
void vk_mem_shadow_census(uint64_t frame);
void vk_mem_shadow_shutdown(void);
// The size class of a snapshot of n bytes: the smallest k with 2^k >= n, at least 4; -1 above
// 2^39.
int vk_mem_snap_class(uint64_t n);
// Copies the bytes of cur that differ from before into dst, run by run; the bytes copied.
uint64_t vk_mem_copy_changed(uint8_t *dst, const uint8_t *cur, const uint8_t *before, uint64_t n);

// A live read: the submission of fence reads guest memory as it is, not as it was submitted.
void vk_mem_live_read(uint64_t fence);
