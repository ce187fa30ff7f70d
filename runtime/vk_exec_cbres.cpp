// Resources that live exactly as long as one replay command buffer: transient memory (converted
// index lists, copies of uniform and storage data, constant banks), descriptor sets, the guest
// ranges the GPU writes, and the copies of written storage ranges to return to guest memory.
// They are keyed by the submission's timeline value and released from its completion callback;
// 4 MiB chunks and descriptor pools are recycled through spare lists.
#include <stdlib.h>
#include <string.h>

#include "core/rt_core.h"
#include "runtime/platform/platform.h"
#include "runtime/vk_exec_draw_internal.h"

// Each command buffer gets one CbRes, opened by the first cb_res call that sees a new fence value,
// which also registers cb_done for that value. From then on scratch, note_written,
// scratch_copy_back and alloc_set only append to the record, and cb_done undoes it all at
// completion. Chunks and pools go back to spare lists shared by all command buffers under
// spare_lock, while the statistics are relaxed atomics. A copy-back needs its source to come from
// scratch in the same command buffer.
enum : uint64_t {
    CHUNK_SIZE = 0x400000,
    // Must stay a power of two, as scratch rounds with a mask. Vulkan lets no device require more
    // than 256 for uniform or storage buffer offsets, so each offset scratch returns suits both.
    SCRATCH_ALIGN = 256,
    SPARE_CHUNKS = 16,
    SPARE_POOLS = 64,
    USAGE_TRANSIENT = 0xF3, // transfer source and destination, uniform, storage, index, vertex
};

// A persistently mapped buffer filled from the front: bytes below used are handed out, and used
// never exceeds size.
typedef struct Chunk {
    VkBuffer buf;
    VmaAllocation alloc;
    uint8_t *map;
    VkDeviceSize size, used;
} Chunk;

typedef struct Range {
    uint64_t addr, size;
} Range;

// A transient copy of a guest range that the GPU writes; orig holds the bytes it started from.
typedef struct CopyBack {
    const uint8_t *src;
    VmaAllocation alloc;
    VkDeviceSize off;
    uint64_t addr, size;
    uint8_t *orig;
} CopyBack;

// In each group the n field counts the entries and the c field is the capacity for grow. Only the
// last chunk and the last pool are still allocated from.
struct CbRes {
    Chunk *chunks;
    int nchunks, cchunks;
    VkDescriptorPool *pools;
    int npools, cpools;
    Range *written;
    int nwritten, cwritten;
    CopyBack *back;
    int nback, cback;
};

// cb_done frees the record without clearing this pointer, so read it only through cb_res, which
// compares the fence first.
static CbRes *cur;
static uint64_t cur_fence;

static PlatMutex spare_lock;
static VkDescriptorPool spare_pool[SPARE_POOLS];
static int nspare_pool;
static Chunk spare_chunk[SPARE_CHUNKS];
static int nspare_chunk;
static uint64_t chunks_made, chunks_destroyed, back_bytes;

// Makes room for one more entry of an array that grows from 8 by doubling.
template <typename T>
static void grow(T **a, int n, int *cap)
{
    if (n < *cap)
        return;
    int c = *cap ? *cap * 2 : 8;
    // The array may move, so a pointer to an element taken before grow is stale afterwards;
    // scratch sets last again for that reason.
    T *p = (T *)realloc(*a, (size_t)c * sizeof(T));
    if (!p)
        rt_fatal("vk: out of memory");
    *a = p;
    *cap = c;
}

// --- release at completion ---

// Writes to guest memory only the bytes of the copy that differ from those it started from, so
// that bytes the GPU left alone keep whatever the CPU or a later copy put there meanwhile.
static void copy_back_changed(const CopyBack *b)
{
    uint8_t *dst = (uint8_t *)(uintptr_t)b->addr;
    uint64_t i = 0;
    // Each run of differing bytes is one memcpy. With size 8 and differences at 2, 3 and 6, it
    // copies 2 bytes at 2 and 1 byte at 6, and back_bytes rises by 3.
    while (i < b->size) {
        if (b->src[i] == b->orig[i]) {
            i++;
            continue;
        }
        uint64_t run = i;
        while (i < b->size && b->src[i] != b->orig[i])
            i++;
        memcpy(dst + run, b->src + run, i - run);
        __atomic_fetch_add(&back_bytes, i - run, __ATOMIC_RELAXED);
    }
}

static void chunk_destroy(const Chunk *c)
{
    vmaDestroyBuffer(vk_ctx()->vma, c->buf, c->alloc);
    __atomic_fetch_add(&chunks_destroyed, 1, __ATOMIC_RELAXED);
}

static void pool_return(VkDescriptorPool pool)
{
    VkDevice dev = vk_ctx()->device;
    // Frees all sets of the pool at once, which Vulkan allows only when no pending command buffer
    // uses them; hence the call from the completion callback.
    vkResetDescriptorPool(dev, pool, 0);
    plat_mutex_lock(&spare_lock);
    int kept = nspare_pool < (int)SPARE_POOLS;
    if (kept)
        spare_pool[nspare_pool++] = pool;
    plat_mutex_unlock(&spare_lock);
    if (!kept)
        vkDestroyDescriptorPool(dev, pool, NULL);
}

static void chunk_return(const Chunk *c)
{
    plat_mutex_lock(&spare_lock);
    // Only standard chunks are kept, so chunk_for can take any spare for any request up to
    // CHUNK_SIZE without comparing sizes.
    int kept = c->size == CHUNK_SIZE && nspare_chunk < (int)SPARE_CHUNKS;
    if (kept)
        spare_chunk[nspare_chunk++] = *c;
    plat_mutex_unlock(&spare_lock);
    if (!kept)
        chunk_destroy(c);
}

static void cb_done(void *arg)
{
    CbRes *res = (CbRes *)arg;
    VmaAllocator vma = vk_ctx()->vma;
    // Copy-backs must precede chunk_return: src points into a chunk's mapping, and a chunk on the
    // spare list may be taken and overwritten by another command buffer.
    for (int i = 0; i < res->nback; i++) {
        CopyBack *b = &res->back[i];
        // On memory that is not host-coherent, the CPU could otherwise read stale bytes and miss
        // what the GPU wrote.
        vmaInvalidateAllocation(vma, b->alloc, b->off, b->size);
        copy_back_changed(b);
        free(b->orig);
    }
    // Answers, one for one, the vk_mem_gpu_pending calls made by note_written.
    for (int i = 0; i < res->nwritten; i++)
        vk_gpu_written(res->written[i].addr, res->written[i].size);
    for (int i = 0; i < res->npools; i++)
        pool_return(res->pools[i]);
    for (int i = 0; i < res->nchunks; i++)
        chunk_return(&res->chunks[i]);
    free(res->chunks);
    free(res->pools);
    free(res->written);
    free(res->back);
    free(res);
}

// --- the current command buffer ---

struct CbRes *cb_res(VkExec *ex)
{
    if (cur && cur_fence == ex->fence)
        return cur;
    CbRes *res = (CbRes *)calloc(1, sizeof *res);
    if (!res)
        rt_fatal("vk: out of memory");
    cur = res;
    cur_fence = ex->fence;
    // A new Vulkan command buffer starts with no pipeline or dynamic state bound, so what was
    // remembered of the last one must not suppress binds in this one.
    draw_bound_clear();
    // From here the completion callback owns the record and frees it.
    vk_completion_add(ex->fence, cb_done, res);
    return res;
}

static Chunk chunk_create(VkDeviceSize size)
{
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = (VkBufferUsageFlags)USAGE_TRANSIENT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    // Random host access makes VMA prefer cached memory, which matters because copy_back_changed
    // reads the chunk byte by byte.
    ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    Chunk c = {};
    VmaAllocationInfo info = {};
    if (vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &c.buf, &c.alloc, &info) != VK_SUCCESS ||
        !info.pMappedData)
        rt_fatal("vk: out of memory");
    vmaSetAllocationName(vk_ctx()->vma, c.alloc, "transient buffer");
    c.map = (uint8_t *)info.pMappedData;
    c.size = size;
    __atomic_fetch_add(&chunks_made, 1, __ATOMIC_RELAXED);
    return c;
}

// A new chunk for a request of size bytes (already rounded): a spare or fresh 4 MiB chunk, or
// one of exactly the size for larger requests.
static Chunk chunk_for(VkDeviceSize size)
{
    if (size > CHUNK_SIZE)
        return chunk_create(size);
    Chunk c = {};
    plat_mutex_lock(&spare_lock);
    int have = nspare_chunk > 0;
    if (have)
        c = spare_chunk[--nspare_chunk];
    plat_mutex_unlock(&spare_lock);
    if (!have)
        c = chunk_create(CHUNK_SIZE);
    // A spare still carries the fill level of its last use.
    c.used = 0;
    return c;
}

// The chunk holding the host pointer p of the current command buffer.
static const Chunk *chunk_of(const CbRes *res, const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    for (int i = res->nchunks - 1; i >= 0; i--) {
        const Chunk *c = &res->chunks[i];
        if (b >= c->map && b < c->map + c->size)
            return c;
    }
    return nullptr;
}

void *scratch(VkExec *ex, uint64_t size, VkBuffer *buf, VkDeviceSize *off)
{
    CbRes *res = cb_res(ex);
    // Rounds up to 256: 100 becomes 256 and 257 becomes 512.
    size = (size + SCRATCH_ALIGN - 1) & ~(VkDeviceSize)(SCRATCH_ALIGN - 1);
    Chunk *last = res->nchunks ? &res->chunks[res->nchunks - 1] : nullptr;
    // The tail of a chunk that is too full is given up until the chunk is recycled. With 256 bytes
    // left, a request of 512 opens a new chunk.
    if (!last || last->size - last->used < size) {
        grow(&res->chunks, res->nchunks, &res->cchunks);
        res->chunks[res->nchunks] = chunk_for(size);
        last = &res->chunks[res->nchunks++];
    }
    VkDeviceSize at = last->used;
    last->used += size;
    *buf = last->buf;
    *off = at;
    // The memory is not cleared, and a recycled chunk holds old data, so the caller must fill what
    // the GPU will read.
    return last->map + at;
}

void note_written(VkExec *ex, uint64_t addr, uint64_t size)
{
    CbRes *res = cb_res(ex);
    // Only an identical address and size counts as a duplicate; overlapping ranges are kept as
    // separate entries.
    for (int i = 0; i < res->nwritten; i++)
        if (res->written[i].addr == addr && res->written[i].size == size)
            return;
    grow(&res->written, res->nwritten, &res->cwritten);
    res->written[res->nwritten++] = {addr, size};
    vk_mem_gpu_pending(addr, size);
}

void scratch_copy_back(VkExec *ex, const void *src, uint64_t addr, uint64_t size)
{
    CbRes *res = cb_res(ex);
    const Chunk *c = chunk_of(res, src);
    if (!c)
        rt_fatal("vk: a copy-back outside the command buffer's transient memory");
    // malloc(0) may return null, which would be taken for a lack of memory.
    uint8_t *orig = (uint8_t *)malloc(size ? size : 1);
    if (!orig)
        rt_fatal("vk: out of memory");
    // Snapshots the copy as it is now, so call this after filling src and before the GPU can write
    // it; later CPU writes to src would count as changes.
    memcpy(orig, src, size);
    grow(&res->back, res->nback, &res->cback);
    res->back[res->nback++] = {(const uint8_t *)src,
                               c->alloc,
                               (VkDeviceSize)((const uint8_t *)src - c->map),
                               addr,
                               size,
                               orig};
}

// --- descriptor sets ---

static VkDescriptorPool pool_create(void)
{
    static const VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 4096},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2048},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4096},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1024},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1024},
        {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 256},
        {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 256},
    };
    VkDescriptorPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.maxSets = 256;
    pi.poolSizeCount = (uint32_t)(sizeof sizes / sizeof sizes[0]);
    pi.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (vkCreateDescriptorPool(vk_ctx()->device, &pi, NULL, &pool) != VK_SUCCESS)
        rt_fatal("vk: descriptor pool failed");
    return pool;
}

static VkResult set_from(VkDescriptorPool pool, VkDescriptorSetLayout layout, VkDescriptorSet *set)
{
    VkDescriptorSetAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    return vkAllocateDescriptorSets(vk_ctx()->device, &ai, set);
}

VkDescriptorSet alloc_set(VkExec *ex, VkDescriptorSetLayout layout)
{
    CbRes *res = cb_res(ex);
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (res->npools) {
        // Only the newest pool is tried; older ones were left when an allocation from them failed.
        VkResult r = set_from(res->pools[res->npools - 1], layout, &set);
        if (r == VK_SUCCESS)
            return set;
        // These two results mean the pool is used up, so another one can help; any other error is
        // fatal.
        if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL)
            rt_fatal("vk: descriptor set allocation failed (%d)", (int)r);
    }
    VkDescriptorPool pool = VK_NULL_HANDLE;
    plat_mutex_lock(&spare_lock);
    if (nspare_pool)
        pool = spare_pool[--nspare_pool];
    plat_mutex_unlock(&spare_lock);
    if (!pool)
        pool = pool_create();
    grow(&res->pools, res->npools, &res->cpools);
    res->pools[res->npools++] = pool;
    // This pool is empty, either new or reset by pool_return, so another pool would not help and
    // failure is fatal.
    if (set_from(pool, layout, &set) != VK_SUCCESS)
        rt_fatal("vk: descriptor set allocation failed twice");
    return set;
}

// --- shutdown and statistics ---

void cbres_shutdown(void)
{
    VkDevice dev = vk_ctx()->device;
    plat_mutex_lock(&spare_lock);
    // Spares come only from completed command buffers, so the GPU no longer uses them. Pools and
    // chunks still held by a record are not touched here.
    for (int i = 0; i < nspare_pool; i++)
        vkDestroyDescriptorPool(dev, spare_pool[i], NULL);
    for (int i = 0; i < nspare_chunk; i++)
        chunk_destroy(&spare_chunk[i]);
    nspare_pool = nspare_chunk = 0;
    plat_mutex_unlock(&spare_lock);
    cur = nullptr;
    cur_fence = 0;
}

void cbres_stats(CbResStats *out)
{
    plat_mutex_lock(&spare_lock);
    out->spare_chunks = nspare_chunk;
    out->spare_pools = nspare_pool;
    plat_mutex_unlock(&spare_lock);
    // Read outside the lock, so these totals need not match the spare counts of the same instant.
    out->chunks_made = __atomic_load_n(&chunks_made, __ATOMIC_RELAXED);
    out->chunks_destroyed = __atomic_load_n(&chunks_destroyed, __ATOMIC_RELAXED);
    out->back_bytes = __atomic_load_n(&back_bytes, __ATOMIC_RELAXED);
}
