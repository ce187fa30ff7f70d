// Buffers, events and sync objects: records over the game's objects that name pool storage
// and fences.
#include <string.h>

#include "core/kern.h"
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/trace.h"

// --- buffers -----------------------------------------------------------------------------------

static_assert(sizeof(buf_builder_t) <= sizeof(NVNbufferBuilder) &&
                  sizeof(buf_t) <= sizeof(NVNbuffer),
              "the buffer records fit the game's objects");

// The object pointer arrives in the first argument register, x0, and the record is overlaid on the
// game's own memory, so nothing here allocates or frees. The pointer is not checked for null. The
// buf_of, ev_builder_of, ev_of and sync_of helpers work the same way.
static buf_builder_t *buf_builder_of(const Cpu *cpu)
{
    return (buf_builder_t *)(uintptr_t)cpu->x[0];
}

static buf_t *buf_of(const Cpu *cpu)
{
    return (buf_t *)(uintptr_t)cpu->x[0];
}

// Computed from the pool's current memory on each call instead of being cached in the buffer, so
// it follows the pool if its memory changes. It yields 0 when the buffer has no pool, as after
// BufferFinalize, or the pool has no memory.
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
    // Only the storage fields are reset; the device set by BufferBuilderSetDevice stays.
    buf_builder_t *b = buf_builder_of(cpu);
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
    // The order matters: the pool must be live before its size is trusted, and off must be
    // non-negative and at most pool->size before the subtraction, which then cannot wrap. Adding
    // off and size instead could overflow and let a huge size through. With a pool of 0x1000
    // bytes, off 0xF00 takes a size of up to 0x100, and off 0x1000 takes only size 0.
    return pool && nvn_pool_live(pool) && off >= 0 && (uint64_t)off <= pool->size &&
           size <= pool->size - (uint64_t)off;
}

void nvnp_nvnBufferInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnBufferInitialize");
    const buf_builder_t *b = (const buf_builder_t *)(uintptr_t)cpu->x[1];
    // The builder comes in x1 and the buffer in x0. A range outside a live pool returns 0 and
    // leaves the buffer record untouched.
    if (!range_in_pool((const pool_t *)(uintptr_t)b->pool, b->off, b->size)) {
        cpu->x[0] = 0;
        return;
    }
    buf_t *buf = buf_of(cpu);
    buf->zero = 0;
    buf->pool = b->pool;
    buf->off = b->off;
    buf->size = b->size;
    // The tag is written last with release order, so a thread that reads it with acquire order
    // also sees the fields stored above.
    __atomic_store_n(&buf->magic, NVN_TAG_BUFFER, __ATOMIC_RELEASE);
    cpu->x[0] = 1;
}

void nvnp_nvnBufferFinalize(Cpu *cpu)
{
    NVN_CALLED("nvnBufferFinalize");
    memset(buf_of(cpu), 0, sizeof(buf_t));
}

void nvnp_nvnBufferMap(Cpu *cpu)
{
    NVN_CALLED("nvnBufferMap");
    uint64_t at = buf_address(buf_of(cpu));
    // Memory in the GPU window has no pointer to give the CPU, so the game gets 0. An address of 0
    // from buf_address comes out as 0 on either branch.
    cpu->x[0] = nvn_in_gpu_window(at) ? 0 : at;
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
    // The offset is relative to the buffer, not the pool. For a 0x100-byte buffer, offset 0x80
    // with size 0x80 passes, while size 0x81 is fatal. The offset is compared first so that the
    // subtraction cannot wrap.
    if (offset < 0 || (uint64_t)offset > buf->size || size > buf->size - (uint64_t)offset)
        rt_fatal("nvn: BufferFlushMappedRange %#llx+%#llx outside the buffer (%#llx bytes)",
                 (unsigned long long)offset, (unsigned long long)size,
                 (unsigned long long)buf->size);
    const pool_t *pool = (const pool_t *)(uintptr_t)buf->pool;
    // Counted before the test below, so empty flushes and those of GPU-window memory are counted
    // too.
    nvn_flush_count(1, pool, size);
    uint64_t at = buf_address(buf);
    // The back end is told only about non-empty ranges the CPU could have written. The address
    // already includes the buffer's place in the pool: pool memory at 0x10000, buffer offset 0x200
    // and flush offset 0x40 report 0x10240.
    if (size && at && !nvn_in_gpu_window(at))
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
    // CPU code reads and writes the word directly through its address, so a pool without memory,
    // or one in the GPU window, cannot hold an event.
    if (!pool || !pool->mem || nvn_in_gpu_window(pool->mem)) {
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
    // The absolute address is kept for direct access, and pool and offset are kept beside it so
    // that event_word_in_pool can later check that it still holds.
    ev->val = pool->mem + (uint64_t)b->off;
    ev->pool = b->pool;
    ev->off = b->off;
    __atomic_store_n(&ev->magic, NVN_TAG_EVENT, __ATOMIC_RELEASE);
    cpu->x[0] = 1;
}

void nvnp_nvnEventFinalize(Cpu *cpu)
{
    NVN_CALLED("nvnEventFinalize");
    // Only the tag is cleared; the address, pool and offset keep their values, unlike
    // BufferFinalize, which wipes the whole record.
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
    // The range check runs first, so pool->mem is read only from a live pool. An event made at
    // offset 0x10 of memory at 0x1000 holds 0x1010; if the pool now sits at 0x2000, the sum is
    // 0x2010 and the event no longer matches.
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
    uint32_t *word = (uint32_t *)(uintptr_t)ev->val;
    // The mode is in x1 and the operand in x2, both cut to 32 bits. ADD wraps, so 0xFFFFFFFF plus
    // 2 leaves 1; any other mode stores the operand as it is.
    uint32_t value = (uint32_t)cpu->x[2];
    *word = (uint32_t)cpu->x[1] == NVN_EVENT_SIGNAL_MODE_ADD ? *word + value : value;
}

// --- sync objects ------------------------------------------------------------------------------

static_assert(sizeof(sync_t) <= sizeof(NVNsync), "the sync record fits the game's object");

// Results of sync_wait, handed to the game unchanged in x0.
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
    // Until QueueFenceSync sets this flag there is no fence to wait for, and sync_wait reports a
    // timeout at once.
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
    // The fence number must be stored before the flag: the release store below pairs with the
    // acquire load in sync_wait, so a waiter that sees the flag also sees the number.
    sync->fence = nvn_fence_last();
    __atomic_store_n(&sync->fenced, 1u, __ATOMIC_RELEASE);
}

static uint64_t sync_wait(const sync_t *sync, uint64_t timeout_ns)
{
    if (!__atomic_load_n(&sync->fenced, __ATOMIC_ACQUIRE))
        return SYNC_WAIT_TIMEOUT_EXPIRED;
    const GfxBackend *b = gfx_backend();
    uint64_t fence = sync->fence;
    // Fence numbers are compared by order, so a back end that has finished 7 has also passed 5.
    // This path returns without blocking and ignores the timeout.
    if (b->fence_done() >= fence) {
        b->cpu_synced(fence);
        return SYNC_WAIT_ALREADY_SIGNALED;
    }
    // The wait may block, so the core is given up around it. The token must go back through
    // kern_core_back before the result is examined, so that the timeout path restores the core as
    // well.
    uint64_t token = kern_core_away();
    int reached = b->fence_wait(fence, timeout_ns);
    kern_core_back(&token);
    if (!reached)
        return SYNC_WAIT_TIMEOUT_EXPIRED;
    // Both successful paths report the fence to the back end before returning; a timeout does not,
    // as the fence was not reached.
    b->cpu_synced(fence);
    return SYNC_WAIT_CONDITION_SATISFIED;
}

void nvnp_nvnSyncWait(Cpu *cpu)
{
    NVN_CALLED("nvnSyncWait");
    cpu->x[0] = sync_wait(sync_of(cpu), cpu->x[1]);
}
