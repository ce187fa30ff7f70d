// Upload batches, staging buffers and deferred destroys: GPU work outside the replay (pool fills,
// texture uploads, conversions, readbacks) goes into one upload command buffer that any thread
// may open and extend, submitted with its own fence ahead of each replay submission or when a
// caller needs the result; objects the GPU may still use are destroyed once both the upload
// batch and the timeline value current when they were released have completed. Also the jobs
// other parts of the module hang on timeline values.
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/plat_rmutex.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/vk_memory_internal.h"

enum : uint64_t {
    STG_BLOCK = 64ull << 20,    // the staging pool's block size
    STG_POOL_MAX = 32ull << 20, // larger staging buffers come from the default pools
};
// Blocks the staging pool keeps even when empty: 2 × 64 MiB, so 128 MiB stays allocated unless the
// pool is created lazily.
enum { STG_KEPT = 2 };

// A staging buffer owned by a batch and destroyed when that batch retires.
typedef struct Staging {
    VkBuffer buf;
    VmaAllocation alloc;
} Staging;

// One upload command buffer with the fence that signals its completion. The struct is moved by
// plain copy from open_b to inflight to spare, and exactly one of these owns it at a time. The stg
// array goes along and keeps its capacity, so a reused batch rarely has to allocate bookkeeping.
typedef struct Batch {
    VkCommandBuffer cb;
    VkFence fence;
    uint64_t seq;
    Staging *stg;
    int nstg, cap;
} Batch;

// Selects the destroy call. DEAD_IMAGE destroys only the image handle and leaves its memory alone;
// the two _VMA kinds free the allocation as well.
enum { DEAD_IMAGE = 1, DEAD_IMAGE_VMA = 2, DEAD_VIEW = 3, DEAD_BUFFER_VMA = 4, DEAD_SAMPLER = 5 };

typedef struct Dead {
    int kind;
    // Any of the Vulkan handle types, cast to 64 bits so that one array holds them all; kind says
    // what to cast it back to.
    uint64_t handle;
    VmaAllocation alloc;
    uint64_t seq; // the upload batch that must have completed
    uint64_t tl;  // the timeline value that must have completed
} Dead;

// Everything here is guarded by cmd_lock (recursive: a thread that opened a batch may open it
// again), except tl_noted (atomic).
static PlatRMutex cmd_lock;
static Batch open_b;
static int open_active;
// inflight is kept in submission order, oldest first; spare holds completed batches in no
// particular order.
static Batch *inflight, *spare;
static int ninflight, capinflight, nspare, capspare;
// next_seq is the number of the newest batch opened, done_seq that of the newest one retired.
// Every batch numbered up to done_seq has completed.
static uint64_t next_seq, done_seq;
static VkCommandPool cmd_pool;
static Dead *dead;
static int ndead, capdead;
// The highest timeline value reported through vk_mem_note_submit.
static uint64_t tl_noted;
static VmaPool stg_pool;
static int stg_pool_tried;

// Makes room for one more element at index n. It doubles at most once per call, so callers must
// append one at a time: with n = 16 and cap = 16 it grows to 32, while n = 3 returns at once. The
// array may move, so pointers into it go stale.
void vk_mem_grow(void **arr, int n, int *cap, size_t elem)
{
    if (n < *cap)
        return;
    int grown = *cap ? *cap * 2 : 16;
    void *p = realloc(*arr, (size_t)grown * elem);
    if (!p)
        rt_fatal("vk: out of memory (upload bookkeeping)");
    *arr = p;
    *cap = grown;
}

// Creates a persistently mapped buffer in host-preferred memory. VMA needs one of its HOST_ACCESS
// flags in access to map memory chosen automatically. On failure *map is null and the result goes
// back to the caller, who decides what to do.
VkResult vk_mem_host_buffer(uint64_t size, VkBufferUsageFlags usage,
                            VmaAllocationCreateFlags access, VkBuffer *buf, VmaAllocation *alloc,
                            uint8_t **map)
{
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = usage;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | access;
    VmaAllocationInfo info;
    VkResult r = vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, buf, alloc, &info);
    *map = r == VK_SUCCESS ? (uint8_t *)info.pMappedData : nullptr;
    return r;
}

// Records a global memory barrier: it orders and makes visible accesses to all resources, but
// changes no image layouts.
void vk_mem_barrier(VkCommandBuffer cb, VkPipelineStageFlags2 src_stage, VkAccessFlags2 src,
                    VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst)
{
    VkMemoryBarrier2 b = {};
    b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    b.srcStageMask = src_stage;
    b.srcAccessMask = src;
    b.dstStageMask = dst_stage;
    b.dstAccessMask = dst;
    VkDependencyInfo dep = {};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &dep);
}

// --- batches -----------------------------------------------------------------------------------

void vk_mem_wait_failed(const char *what, VkResult r)
{
    vk_device_fault_report(r);
    rt_fatal("vk: %s failed (%d; device lost?)", what, (int)r);
}

// Returns 1 once the batch's fence has signalled. Without wait it only polls and may return 0;
// with wait it blocks, and a timeout merely starts another round. Any other result, such as a lost
// device, is fatal.
static int batch_done(const Batch *b, int wait)
{
    VkDevice dev = vk_ctx()->device;
    for (;;) {
        VkResult r = wait ? vkWaitForFences(dev, 1, &b->fence, VK_TRUE, UINT64_MAX)
                          : vkGetFenceStatus(dev, b->fence);
        if (r == VK_SUCCESS)
            return 1;
        if (r == VK_NOT_READY && !wait)
            return 0;
        if (r != VK_TIMEOUT)
            vk_mem_wait_failed("upload fence wait", r);
    }
}

static void batch_free_staging(Batch *b)
{
    for (int i = 0; i < b->nstg; i++)
        vmaDestroyBuffer(vk_ctx()->vma, b->stg[i].buf, b->stg[i].alloc);
    b->nstg = 0;
}

// Retires the completed batches, in submission order only.
static void retire_locked(int wait)
{
    int n = 0;
    // Stops at the first unfinished batch even if a later one is done. With 4 finished, 5 running
    // and 6 finished, only 4 retires and done_seq becomes 4, which keeps done_seq usable as
    // "everything up to here".
    while (n < ninflight && batch_done(&inflight[n], wait)) {
        Batch *b = &inflight[n++];
        // The GPU has finished copying from or to these buffers, so they can go now. The emptied
        // stg array stays with the batch for reuse.
        batch_free_staging(b);
        done_seq = b->seq;
        vk_mem_grow((void **)&spare, nspare, &capspare, sizeof *spare);
        spare[nspare++] = *b;
    }
    if (n) {
        memmove(inflight, inflight + n, (size_t)(ninflight - n) * sizeof *inflight);
        ninflight -= n;
    }
}

// Fills *b from a spare batch if there is one, otherwise creates a command buffer and fence. Only
// completed batches reach spare, which is what allows the reset.
static void make_batch_locked(Batch *b)
{
    VkDevice dev = vk_ctx()->device;
    if (nspare) {
        *b = spare[--nspare];
        // A fence must be unsignalled before it is submitted again. Resetting a single command
        // buffer relies on the reset flag cmd_pool was created with.
        if (vkResetCommandBuffer(b->cb, 0) != VK_SUCCESS || vkResetFences(dev, 1, &b->fence))
            rt_fatal("vk: upload command buffer");
        return;
    }
    *b = Batch{};
    VkCommandBufferAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = cmd_pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkFenceCreateInfo fi = {};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (vkAllocateCommandBuffers(dev, &ai, &b->cb) != VK_SUCCESS)
        rt_fatal("vk: upload command buffer");
    if (vkCreateFence(dev, &fi, NULL, &b->fence) != VK_SUCCESS)
        rt_fatal("vk: upload command buffer");
}

// Returns with cmd_lock held, so each call needs a matching vk_upload_end on the same thread. The
// lock covers the recording too, since a command buffer and its pool may be used by only one
// thread at a time.
VkCommandBuffer vk_upload_begin(void)
{
    plat_rmutex_lock(&cmd_lock);
    VkCtx *c = vk_ctx();
    if (!c)
        rt_fatal("vk: upload before vk_init");
    if (open_active)
        return open_b.cb;
    if (!cmd_pool) {
        VkCommandPoolCreateInfo pi = {};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pi.queueFamilyIndex = c->gfx_family;
        if (vkCreateCommandPool(c->device, &pi, NULL, &cmd_pool) != VK_SUCCESS)
            rt_fatal("vk: upload command pool");
    }
    // Retiring first refills spare, so the new batch can often reuse a finished one instead of
    // allocating.
    retire_locked(0);
    make_batch_locked(&open_b);
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(open_b.cb, &bi) != VK_SUCCESS)
        rt_fatal("vk: upload command buffer");
    open_b.seq = ++next_seq;
    vk_crumb(open_b.cb, VK_CRUMB_UPLOAD, open_b.seq);
    open_active = 1;
    return open_b.cb;
}

// Only releases the lock. The batch stays open, and later callers append to the same command
// buffer until a flush submits it.
void vk_upload_end(void)
{
    plat_rmutex_unlock(&cmd_lock);
}

// Ends and submits the open batch, then moves it to inflight. Needs cmd_lock and an open batch.
static void submit_open_locked(void)
{
    VkCtx *c = vk_ctx();
    // The texture workers write into the batch's staging memory until they are done.
    vk_texture_jobs_wait();
    // Makes the CPU writes visible to the device where the memory is not host-coherent. It must
    // come after the workers finish and before the submit.
    for (int i = 0; i < open_b.nstg; i++)
        vmaFlushAllocation(c->vma, open_b.stg[i].alloc, 0, VK_WHOLE_SIZE);
    vk_crumb(open_b.cb, VK_CRUMB_UPLOAD_END, open_b.seq);
    VkResult r = vkEndCommandBuffer(open_b.cb);
    if (r == VK_SUCCESS) {
        VkCommandBufferSubmitInfo cbi = {};
        cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
        cbi.commandBuffer = open_b.cb;
        VkSubmitInfo2 si = {};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        si.commandBufferInfoCount = 1;
        si.pCommandBufferInfos = &cbi;
        // Vulkan requires a queue to be used by one thread at a time, and cmd_lock does not cover
        // other users of gfx_queue. The order is cmd_lock first, then the queue lock.
        vk_queue_lock();
        r = vkQueueSubmit2(c->gfx_queue, 1, &si, open_b.fence);
        vk_queue_unlock();
    }
    if (r != VK_SUCCESS) {
        vk_device_fault_report(r);
        rt_fatal("vk: upload submit failed (%d)", (int)r);
    }
    vk_mem_grow((void **)&inflight, ninflight, &capinflight, sizeof *inflight);
    inflight[ninflight++] = open_b;
    // The inflight copy now owns the command buffer, fence and staging array; clearing open_b
    // keeps them from being used or freed twice.
    open_b = Batch{};
    open_active = 0;
}

static void collect_locked(void);

// Submits the open batch, if any, and returns the number of the newest batch. With wait, that
// batch and all before it have completed on return, even if an earlier flush submitted them. A
// command buffer obtained from vk_upload_begin before this call must not be recorded into
// afterwards.
uint64_t vk_upload_flush(int wait)
{
    plat_rmutex_lock(&cmd_lock);
    uint64_t seq = next_seq;
    if (open_active)
        submit_open_locked();
    // With seq = 5, done_seq = 2 and batches 3 to 5 in flight, one blocking pass retires all three
    // and ends the loop.
    while (wait && ninflight && done_seq < seq)
        retire_locked(1);
    if (vk_ctx())
        collect_locked();
    plat_rmutex_unlock(&cmd_lock);
    return seq;
}

// Counts batches opened so far, including one still open.
uint64_t vk_mem_upload_batches(void)
{
    plat_rmutex_lock(&cmd_lock);
    uint64_t n = next_seq;
    plat_rmutex_unlock(&cmd_lock);
    return n;
}

// --- staging -----------------------------------------------------------------------------------

static VkBufferCreateInfo staging_info(VkDeviceSize size)
{
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    return bi;
}

static VmaAllocationCreateInfo staging_alloc_info(void)
{
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    return ai;
}

// Creates the staging pool once. The tried flag is set up front, so a failure is not retried and
// later buffers fall back to the default pools through a null stg_pool.
static void staging_pool_locked(void)
{
    VkCtx *c = vk_ctx();
    stg_pool_tried = 1;
    VkBufferCreateInfo bi = staging_info(STG_BLOCK);
    VmaAllocationCreateInfo ai = staging_alloc_info();
    VmaPoolCreateInfo pi = {};
    int lazy =
        c->props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU && cfg_bool("ZYQ_STG_LAZY");
    pi.blockSize = STG_BLOCK;
    pi.minBlockCount = lazy ? 0 : STG_KEPT;
    // The memory type is looked up with the same usage and flags that vk_staging uses, so its
    // buffers fit the pool.
    if (vmaFindMemoryTypeIndexForBufferInfo(c->vma, &bi, &ai, &pi.memoryTypeIndex) != VK_SUCCESS ||
        vmaCreatePool(c->vma, &pi, &stg_pool) != VK_SUCCESS)
        stg_pool = VK_NULL_HANDLE;
    rt_log("vk: staging pool %s (%u blocks of %llu MiB kept at start)",
           stg_pool ? "created" : "unavailable: default pool", (unsigned)pi.minBlockCount,
           (unsigned long long)(STG_BLOCK >> 20));
}

// Returns mapped memory for a staging buffer. With alloc set, the caller owns the buffer and must
// destroy or defer it. With alloc null, the open batch owns it and the pointer is valid until that
// batch retires; call it between vk_upload_begin and vk_upload_end, or another thread may submit
// the batch first.
void *vk_staging(VkDeviceSize size, VkBuffer *buf, VmaAllocation *alloc)
{
    // Vulkan does not allow zero-sized buffers.
    if (!size)
        size = 16;
    plat_rmutex_lock(&cmd_lock);
    VkCtx *c = vk_ctx();
    if (!c)
        rt_fatal("vk: upload before vk_init");
    if (!stg_pool_tried)
        staging_pool_locked();
    VkBufferCreateInfo bi = staging_info(size);
    VmaAllocationCreateInfo ai = staging_alloc_info();
    if (size <= STG_POOL_MAX)
        ai.pool = stg_pool;
    VmaAllocation a;
    VmaAllocationInfo info;
    VkResult r = vmaCreateBuffer(c->vma, &bi, &ai, buf, &a, &info);
    if (r != VK_SUCCESS)
        rt_fatal("vk: staging buffer of %llu bytes failed (%d)", (unsigned long long)size, (int)r);
    if (alloc) {
        *alloc = a;
    } else {
        if (!open_active)
            rt_fatal("vk: a staging buffer for the upload batch was asked for outside one");
        vk_mem_grow((void **)&open_b.stg, open_b.nstg, &open_b.cap, sizeof *open_b.stg);
        open_b.stg[open_b.nstg++] = Staging{*buf, a};
    }
    plat_rmutex_unlock(&cmd_lock);
    return info.pMappedData;
}

// --- deferred destroys -------------------------------------------------------------------------

static void defer(int kind, uint64_t handle, VmaAllocation alloc)
{
    if (!handle)
        return;
    plat_rmutex_lock(&cmd_lock);
    vk_mem_grow((void **)&dead, ndead, &capdead, sizeof *dead);
    // Takes the newest batch number and timeline value as they stand now: with batch 4 open and
    // timeline value 9 noted, the object waits for both. Submissions using the object must
    // therefore be noted before it is released.
    dead[ndead++] = Dead{kind, handle, alloc, open_active ? open_b.seq : next_seq,
                         __atomic_load_n(&tl_noted, __ATOMIC_ACQUIRE)};
    plat_rmutex_unlock(&cmd_lock);
}

// A null alloc means the memory is not VMA's to free, so only the image handle is destroyed.
void vk_defer_image(VkImage img, VmaAllocation alloc)
{
    defer(alloc ? DEAD_IMAGE_VMA : DEAD_IMAGE, (uint64_t)img, alloc);
}

void vk_defer_view(VkImageView view)
{
    defer(DEAD_VIEW, (uint64_t)view, VK_NULL_HANDLE);
}

void vk_defer_sampler(VkSampler sampler)
{
    defer(DEAD_SAMPLER, (uint64_t)sampler, VK_NULL_HANDLE);
}

void vk_defer_buffer(VkBuffer buf, VmaAllocation alloc)
{
    defer(DEAD_BUFFER_VMA, (uint64_t)buf, alloc);
}

// Raises tl_noted to the given value and never lowers it, without taking cmd_lock. A failed
// exchange reloads seen, so the loop ends as soon as another thread has stored an equal or higher
// value.
void vk_mem_note_submit(uint64_t timeline_value)
{
    uint64_t seen = __atomic_load_n(&tl_noted, __ATOMIC_RELAXED);
    while (seen < timeline_value &&
           !__atomic_compare_exchange_n(&tl_noted, &seen, timeline_value, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED)) {
    }
}

static void destroy_dead(const Dead *d)
{
    VkCtx *c = vk_ctx();
    switch (d->kind) {
    case DEAD_IMAGE:
        vkDestroyImage(c->device, (VkImage)d->handle, NULL);
        break;
    case DEAD_IMAGE_VMA:
        vmaDestroyImage(c->vma, (VkImage)d->handle, d->alloc);
        break;
    case DEAD_VIEW:
        vkDestroyImageView(c->device, (VkImageView)d->handle, NULL);
        break;
    case DEAD_SAMPLER:
        vkDestroySampler(c->device, (VkSampler)d->handle, NULL);
        break;
    default:
        vmaDestroyBuffer(c->vma, (VkBuffer)d->handle, d->alloc);
        break;
    }
}

// Without a timeline, or when the query fails, the answer is 0, which holds back every object
// released after a timeline value was noted.
static uint64_t timeline_reached(void)
{
    VkCtx *c = vk_ctx();
    uint64_t v = 0;
    if (!c->timeline)
        return 0;
    VkResult r = vkGetSemaphoreCounterValue(c->device, c->timeline, &v);
    if (r != VK_SUCCESS) {
        vk_device_fault_report(r);
        return 0;
    }
    return v;
}

static void collect_locked(void)
{
    retire_locked(0);
    uint64_t reached = timeline_reached();
    int kept = 0;
    // Compacts in place: kept never passes i, so entries still to be checked are not overwritten.
    // With done_seq = 4 and reached = 9, an entry with seq 4 and tl 9 is destroyed, while one with
    // seq 4 and tl 10 stays.
    for (int i = 0; i < ndead; i++) {
        if (dead[i].seq <= done_seq && dead[i].tl <= reached)
            destroy_dead(&dead[i]);
        else
            dead[kept++] = dead[i];
    }
    ndead = kept;
}

void vk_mem_collect(void)
{
    plat_rmutex_lock(&cmd_lock);
    if (vk_ctx())
        collect_locked();
    plat_rmutex_unlock(&cmd_lock);
}

int vk_mem_deferred_count(void)
{
    plat_rmutex_lock(&cmd_lock);
    int n = ndead;
    plat_rmutex_unlock(&cmd_lock);
    return n;
}

// Waits for the in-flight batches, but destroys the deferred objects without checking their
// timeline values, so the replay's GPU work must have completed before the call.
void vk_mem_upload_shutdown(void)
{
    plat_rmutex_lock(&cmd_lock);
    VkCtx *c = vk_ctx();
    if (c) {
        while (ninflight)
            retire_locked(1);
        for (int i = 0; i < ndead; i++)
            destroy_dead(&dead[i]);
        for (int i = 0; i < nspare; i++) {
            vkDestroyFence(c->device, spare[i].fence, NULL);
            free(spare[i].stg);
        }
        // Destroying the pool also frees the command buffers allocated from it.
        if (cmd_pool)
            vkDestroyCommandPool(c->device, cmd_pool, NULL);
        // Comes after the batches' staging buffers and the deferred buffers are gone, because VMA
        // requires a pool to be empty when it is destroyed.
        if (stg_pool)
            vmaDestroyPool(c->vma, stg_pool);
    }
    ndead = nspare = 0;
    cmd_pool = VK_NULL_HANDLE;
    stg_pool = VK_NULL_HANDLE;
    // Lets the next vk_staging create the pool again. The batch numbers are not reset and keep
    // rising.
    stg_pool_tried = 0;
    plat_rmutex_unlock(&cmd_lock);
}

// --- jobs on timeline values -------------------------------------------------------------------

typedef struct Job {
    uint64_t id;
    VkMemJobFn fn;
    void *arg;
} Job;

// A job is found by its number, never by its address: a callback of a job that shutdown already
// ran finds nothing.
static PlatMutex job_lock;
static Job *jobs;
static int njobs, capjobs;
static uint64_t job_ids;

// Removes the job under the lock and hands out a copy. Whichever of job_due and
// vk_mem_jobs_shutdown gets here first runs it; the other gets 0, so a job runs at most once.
static int take_job(uint64_t id, Job *out)
{
    plat_mutex_lock(&job_lock);
    int found = 0;
    for (int i = 0; i < njobs && !found; i++) {
        if (jobs[i].id != id)
            continue;
        *out = jobs[i];
        memmove(jobs + i, jobs + i + 1, (size_t)(njobs - i - 1) * sizeof *jobs);
        njobs--;
        found = 1;
    }
    plat_mutex_unlock(&job_lock);
    return found;
}

// Runs the job with 0 as second argument, where shutdown passes 1. The function is called without
// job_lock held, so it may add further jobs.
static void job_due(void *arg)
{
    Job j;
    if (take_job((uint64_t)(uintptr_t)arg, &j))
        j.fn(j.arg, 0);
}

void vk_mem_job_add(uint64_t fence, VkMemJobFn fn, void *arg)
{
    plat_mutex_lock(&job_lock);
    vk_mem_grow((void **)&jobs, njobs, &capjobs, sizeof *jobs);
    // Numbers start at 1, which leaves 0 to mean "no job" in vk_mem_jobs_shutdown.
    uint64_t id = ++job_ids;
    jobs[njobs++] = Job{id, fn, arg};
    plat_mutex_unlock(&job_lock);
    // Registered only after the job is stored and the lock released, so a callback that comes at
    // once finds the job and can take job_lock.
    vk_completion_add(fence, job_due, (void *)(uintptr_t)id);
}

// Runs the remaining jobs oldest first, including any added by the jobs themselves, until the list
// is empty.
void vk_mem_jobs_shutdown(void)
{
    for (;;) {
        plat_mutex_lock(&job_lock);
        Job j = njobs ? jobs[0] : Job{};
        plat_mutex_unlock(&job_lock);
        if (!j.id)
            break;
        // The lock was released after the peek, so a completion callback may have taken the job
        // meanwhile; the loop then just looks at the next one.
        if (take_job(j.id, &j))
            j.fn(j.arg, 1);
    }
}
