// A stand-in for the upload batches, staging buffers and deferred destroys of the memory unit
// (runtime/vk_memory), which are not built yet: one batch at a time, submitted and waited for at
// every flush. What is deferred while a batch is open goes once that batch has completed, the
// rest at once: nothing else submits work that could still use it yet. The memory unit replaces
// this file.
#include <stdlib.h>

#include "core/plat_rmutex.h"
#include "core/rt_core.h"
#include "runtime/vk.h"

typedef struct Owned {
    VkBuffer buf;
    VkImage image;
    VmaAllocation alloc; // null for an image made without the allocator
} Owned;

static struct {
    PlatRMutex lock;
    VkDevice dev; // the device the pool and fence belong to
    VkCommandPool pool;
    VkCommandBuffer cb;
    VkFence fence;
    int open;
    uint64_t seq; // batches begun
    Owned *owned; // what goes when the open batch has completed
    int n_owned, cap_owned;
} U;

static void destroy_owned(const VkCtx *c, const Owned *o)
{
    if (o->buf)
        vmaDestroyBuffer(c->vma, o->buf, o->alloc);
    else if (o->alloc)
        vmaDestroyImage(c->vma, o->image, o->alloc);
    else if (o->image)
        vkDestroyImage(c->device, o->image, NULL);
}

static void own_locked(Owned o)
{
    if (U.n_owned == U.cap_owned) {
        int cap = U.cap_owned ? 2 * U.cap_owned : 16;
        Owned *grown = (Owned *)realloc(U.owned, sizeof *grown * (size_t)cap);
        if (!grown)
            rt_fatal("vk: out of memory (upload bookkeeping)");
        U.owned = grown, U.cap_owned = cap;
    }
    U.owned[U.n_owned++] = o;
}

static void make_batch_objects(const VkCtx *c)
{
    VkCommandPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = c->gfx_family;
    if (vkCreateCommandPool(c->device, &pi, NULL, &U.pool) != VK_SUCCESS)
        rt_fatal("vk: upload command pool");
    VkCommandBufferAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = U.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkFenceCreateInfo fi = {};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (vkAllocateCommandBuffers(c->device, &ai, &U.cb) != VK_SUCCESS ||
        vkCreateFence(c->device, &fi, NULL, &U.fence) != VK_SUCCESS)
        rt_fatal("vk: upload command buffer");
    U.dev = c->device;
}

VkCommandBuffer vk_upload_begin(void)
{
    VkCtx *c = vk_ctx();
    if (!c)
        rt_fatal("vk: upload before vk_init");
    plat_rmutex_lock(&U.lock);
    if (U.open)
        return U.cb;
    if (U.dev != c->device)
        U.pool = NULL, U.cb = NULL, U.fence = NULL;
    if (!U.pool)
        make_batch_objects(c);
    vkResetCommandBuffer(U.cb, 0);
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(U.cb, &bi);
    vk_crumb(U.cb, VK_CRUMB_UPLOAD, ++U.seq);
    U.open = 1;
    return U.cb;
}

void vk_upload_end(void)
{
    plat_rmutex_unlock(&U.lock);
}

static void submit_and_wait_locked(const VkCtx *c)
{
    for (int i = 0; i < U.n_owned; i++)
        if (U.owned[i].buf && U.owned[i].alloc)
            vmaFlushAllocation(c->vma, U.owned[i].alloc, 0, VK_WHOLE_SIZE);
    vk_crumb(U.cb, VK_CRUMB_UPLOAD_END, U.seq);
    vkEndCommandBuffer(U.cb);
    VkSubmitInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &U.cb;
    vkResetFences(c->device, 1, &U.fence);
    vk_queue_lock();
    VkResult r = vkQueueSubmit(c->gfx_queue, 1, &si, U.fence);
    vk_queue_unlock();
    if (r == VK_SUCCESS)
        r = vkWaitForFences(c->device, 1, &U.fence, VK_TRUE, UINT64_MAX);
    if (r != VK_SUCCESS) {
        vk_device_fault_report(r);
        rt_fatal("vk: upload submit failed (%d)", (int)r);
    }
    for (int i = 0; i < U.n_owned; i++)
        destroy_owned(c, &U.owned[i]);
    U.n_owned = 0;
    U.open = 0;
}

uint64_t vk_upload_flush(int)
{
    plat_rmutex_lock(&U.lock);
    uint64_t seq = U.seq;
    VkCtx *c = vk_ctx();
    if (U.open && c)
        submit_and_wait_locked(c);
    plat_rmutex_unlock(&U.lock);
    return seq;
}

void *vk_staging(VkDeviceSize size, VkBuffer *buf, VmaAllocation *alloc)
{
    VkCtx *c = vk_ctx();
    if (!c)
        rt_fatal("vk: upload before vk_init");
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size ? size : 16;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    VmaAllocation a;
    VmaAllocationInfo info;
    VkResult r = vmaCreateBuffer(c->vma, &bi, &ai, buf, &a, &info);
    if (r != VK_SUCCESS)
        rt_fatal("vk: staging buffer of %llu bytes failed (%d)", (unsigned long long)bi.size,
                 (int)r);
    if (alloc) {
        *alloc = a;
    } else {
        plat_rmutex_lock(&U.lock);
        own_locked(Owned{*buf, NULL, a});
        plat_rmutex_unlock(&U.lock);
    }
    return info.pMappedData;
}

static void defer(Owned o)
{
    plat_rmutex_lock(&U.lock);
    VkCtx *c = vk_ctx();
    if (U.open)
        own_locked(o);
    else if (c)
        destroy_owned(c, &o);
    plat_rmutex_unlock(&U.lock);
}

void vk_defer_image(VkImage image, VmaAllocation alloc)
{
    if (image)
        defer(Owned{NULL, image, alloc});
}

void vk_defer_buffer(VkBuffer buf, VmaAllocation alloc)
{
    if (buf)
        defer(Owned{buf, NULL, alloc});
}

void vk_mem_shutdown(void)
{
    vk_upload_flush(1);
    plat_rmutex_lock(&U.lock);
    VkCtx *c = vk_ctx();
    if (c && U.pool && U.dev == c->device) {
        vk_queue_lock();
        vkDeviceWaitIdle(c->device);
        vk_queue_unlock();
        vkDestroyFence(c->device, U.fence, NULL);
        vkDestroyCommandPool(c->device, U.pool, NULL);
    }
    U.pool = NULL, U.cb = NULL, U.fence = NULL, U.dev = NULL;
    plat_rmutex_unlock(&U.lock);
}
