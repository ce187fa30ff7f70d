// A stand-in for the per-command-buffer resources of the draw replay (runtime/vk_exec_cbres),
// which are not built yet: every transient request gets a host buffer of its own and every set
// comes from a pool of its own, all released, with the copy-backs and GPU-written ranges
// applied, when the command buffer's submission completes. The unit replaces this file.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/rt_core.h"
#include "runtime/vk_exec_bind.h"

namespace
{
struct Transient {
    VkBuffer buf;
    VmaAllocation alloc;
    void *map;
};

// src is kept as a bare pointer, so its memory must stay readable until done runs; addr is used as
// a host address.
struct CopyBack {
    const void *src;
    uint64_t addr, size;
};

// Owned by the completion registered in res_of and deleted by done.
struct Res {
    std::vector<Transient> chunks;
    std::vector<VkDescriptorPool> pools;
    std::vector<CopyBack> back;
    std::vector<VkExecRange> written;
};
} // namespace

// The Res being filled and the fence value it belongs to; a different fence value in ex starts a
// new one.
static Res *cur;
static uint64_t cur_fence;

static void done(void *arg)
{
    Res *r = (Res *)arg;
    VkCtx *c = vk_ctx();
    // The copies come before the buffers are destroyed, because src may point into a mapping that
    // scratch returned.
    for (const CopyBack &b : r->back)
        memcpy((void *)(uintptr_t)b.addr, b.src, b.size);
    for (const VkExecRange &w : r->written)
        vk_gpu_written(w.addr, w.size);
    // Destroying a pool also frees the set allocated from it, so sets need no list of their own.
    for (VkDescriptorPool p : r->pools)
        vkDestroyDescriptorPool(c->device, p, NULL);
    for (const Transient &t : r->chunks)
        vmaDestroyBuffer(c->vma, t.buf, t.alloc);
    delete r;
}

// The first request under a new fence value creates the Res and hands it to the completion list;
// later requests with that value share it.
static Res *res_of(VkExec *ex)
{
    if (!cur || cur_fence != ex->fence) {
        cur = new Res();
        cur_fence = ex->fence;
        // Sets bound earlier come from pools that go away with the previous Res, so the binding
        // side must not take them as still bound.
        bind_state_clear();
        vk_completion_add(ex->fence, done, cur);
    }
    return cur;
}

struct CbRes *cb_res(VkExec *ex)
{
    return (struct CbRes *)res_of(ex);
}

// The returned mapping and *buf last until done runs for this fence. *off is 0 since no buffer is
// shared.
void *scratch(VkExec *ex, uint64_t size, VkBuffer *buf, VkDeviceSize *off)
{
    Res *r = res_of(ex);
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // Rounds up to a multiple of 256: 300 becomes 512, while 256 stays 256.
    bi.size = (size + 255) & ~255ull;
    bi.usage = 0xF3; // transfer source and destination, uniform, storage, index and vertex buffer
    VmaAllocationCreateInfo ai = {};
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    // Coherent memory lets the CPU and GPU see each other's writes without explicit flushes or
    // invalidations.
    ai.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    Transient t = {};
    VmaAllocationInfo mapped = {};
    if (vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &t.buf, &t.alloc, &mapped) != VK_SUCCESS)
        rt_fatal("vk: out of memory");
    t.map = mapped.pMappedData;
    r->chunks.push_back(t);
    *buf = t.buf;
    *off = 0;
    return t.map;
}

void scratch_copy_back(VkExec *ex, const void *src, uint64_t addr, uint64_t size)
{
    res_of(ex)->back.push_back({src, addr, size});
}

void note_written(VkExec *ex, uint64_t addr, uint64_t size)
{
    Res *r = res_of(ex);
    // Only an exact repeat is dropped: the same addr with sizes 256 and 512 gives two entries.
    for (const VkExecRange &w : r->written)
        if (w.addr == addr && w.size == size)
            return;
    r->written.push_back({addr, size});
    vk_mem_gpu_pending(addr, size);
}

VkDescriptorSet alloc_set(VkExec *ex, VkDescriptorSetLayout layout)
{
    Res *r = res_of(ex);
    // These counts cap what a single layout may use, as each pool serves one set.
    VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 64},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 32},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 64},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 32},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 32},
        {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 16},
        {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 16},
    };
    VkDescriptorPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.maxSets = 1;
    pi.poolSizeCount = (uint32_t)(sizeof sizes / sizeof sizes[0]);
    pi.pPoolSizes = sizes;
    VkDescriptorPool pool;
    if (vkCreateDescriptorPool(vk_ctx()->device, &pi, NULL, &pool) != VK_SUCCESS)
        rt_fatal("vk: descriptor pool failed");
    r->pools.push_back(pool);
    VkDescriptorSetAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet set;
    VkResult res = vkAllocateDescriptorSets(vk_ctx()->device, &ai, &set);
    if (res != VK_SUCCESS)
        rt_fatal("vk: descriptor set allocation failed (%d)", (int)res);
    return set;
}
