// Guest memory pools on Vulkan buffers: the Vulkan record of every NVN memory pool (a shadow copy
// or an import of a CPU-visible pool's guest memory, one device-local buffer for a physical pool,
// a page table for a virtual one), the sorted index of their guest ranges that resolution
// searches, and the pools' teardown.
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/mem.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/nvn_api.h"
#include "runtime/vk_memory_internal.h"

// Builds, indexes and tears down the Vulkan record behind each guest memory pool. vk_pool_init
// gives the record its buffer or page table according to the pool's flags and publishes it in the
// index last; vk_pool_fini takes it out first, then waits for the GPU and frees it. The index, the
// physical pool list and the page tables share one lock, held shared to look up and exclusive to
// change. Changes to them also move a generation counter, by which lock-free caches of resolved
// addresses notice that they are stale.
enum { FAILURES_LOGGED = 8 };

// The usage of every pool buffer before the optional extensions' bits.
static const VkBufferUsageFlags POOL_USAGE_CORE = 0x1FF;

// Code that needs the shadow lock as well takes this one first; the opposite order could deadlock.
PlatMutex vk_mem_pool_lock;
// Backward scans rely on maxhi[i] being at least the hi of every entry up to i, which lets them
// stop early.
pidx_t vk_mem_index;
// Under the pool lock (exclusive), except pool_gen, which is atomic.
static uint64_t pool_gen = 1;
// Unordered: a removal moves the last element into the gap.
static PoolRec **phys_list;
static int nphys, capphys;
// Counts CPU-visible pools left without a buffer, empty ones included; raised atomically, without
// the pool lock.
static long n_import_failures;
// -1 until the setting has been read, then 0 or 1.
static int fix_zero = -1;

uint64_t vk_mem_pool_gen(void)
{
    return __atomic_load_n(&pool_gen, __ATOMIC_ACQUIRE);
}

// Retires every thread's cached answers at once: a slot stored at generation 7 stops matching when
// the counter reads 8.
void vk_mem_pool_gen_bump(void)
{
    __atomic_add_fetch(&pool_gen, 1, __ATOMIC_ACQ_REL);
}

VkBufferUsageFlags vk_mem_pool_usage(void)
{
    const VkCtx *c = vk_ctx();
    VkBufferUsageFlags u = POOL_USAGE_CORE;
    // Vulkan accepts these usage bits only where the extension is enabled on the device.
    if (c->has_conditional_rendering)
        u |= VK_BUFFER_USAGE_CONDITIONAL_RENDERING_BIT_EXT;
    if (c->has_transform_feedback)
        u |= VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT |
             VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_COUNTER_BUFFER_BIT_EXT;
    return u;
}

// Takes no lock: threads that meet here on the first call each read the setting and store their
// result.
int vk_fix_zero(void)
{
    int v = __atomic_load_n(&fix_zero, __ATOMIC_ACQUIRE);
    if (v < 0) {
        v = cfg_bool("ZYQ_FIX_ZERO") != 0;
        __atomic_store_n(&fix_zero, v, __ATOMIC_RELEASE);
    }
    return v;
}

// Reading first keeps repeated resolutions of a pool from writing to a cache line that other
// threads share. vk_pool_fini waits for the queue only if this flag is set.
void vk_mem_mark_used(PoolRec *r)
{
    if (!__atomic_load_n(&r->used, __ATOMIC_RELAXED))
        __atomic_exchange_n(&r->used, 1, __ATOMIC_ACQ_REL);
}

// The record may be freed once the pool lock is released, so the pointer must not be kept beyond
// it.
PoolRec *vk_mem_record_of_locked(const pool_t *key)
{
    int i = pidx_find_key(&vk_mem_index, key);
    return i >= 0 ? vk_mem_rec_at(i) : nullptr;
}

PoolRec *vk_mem_import_holding_locked(uint64_t addr, uint64_t end)
{
    const pidx_t *x = &vk_mem_index;
    // Starts at the last pool beginning at or before addr and walks back, because a longer pool
    // that began earlier may still hold the range. With pools [0x1000,0x9000) and [0x4000,0x5000),
    // a query for [0x6000,0x7000) passes over the second and finds the first.
    for (int i = pidx_upper(x, addr) - 1; i >= 0 && x->maxhi[i] >= end; i--) {
        PoolRec *r = vk_mem_rec_at(i);
        if (x->e[i].hi >= end && r && r->kind == POOL_IMPORT && r->buf)
            return r;
    }
    return nullptr;
}

// The result points at chain without copying it, so the caller's structure must live until the
// buffer is created.
static VkBufferCreateInfo pool_buffer_info(uint64_t size, const void *chain)
{
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.pNext = chain;
    bi.size = size;
    bi.usage = vk_mem_pool_usage();
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    return bi;
}

// --- physical pools ----------------------------------------------------------------------------

// What a texture placed in the pool's memory needs of it, from a probe image.
static VkResult probe_image_requirements(VkMemoryRequirements *req)
{
    // The image is never given memory; make_physical takes only the alignment and the memory type
    // mask from the answer.
    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {256, 256, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    return vk_image_requirements(vk_ctx()->device, &ii, req);
}

static void zero_physical(const PoolRec *r)
{
    VkCommandBuffer cb = vk_upload_begin();
    vkCmdFillBuffer(cb, r->buf, 0, VK_WHOLE_SIZE, 0);
    // The fill is a transfer write, so later commands at any stage must wait for it before they
    // read or write the pool.
    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    vk_upload_end();
}

// One dedicated device-local allocation with the buffer over it, aligned and typed so that
// textures may be placed in it too.
static int make_physical(PoolRec *r)
{
    VkCtx *c = vk_ctx();
    VkBufferCreateInfo bi = pool_buffer_info(r->size, NULL);
    VkResult res = vkCreateBuffer(c->device, &bi, NULL, &r->buf);
    if (res != VK_SUCCESS) {
        // destroy_record runs after a failure here and destroys any handle that is not null.
        r->buf = VK_NULL_HANDLE;
        rt_log("vk: physical pool: vkCreateBuffer failed (%d)", (int)res);
        return 0;
    }
    VkMemoryRequirements breq, ireq;
    vkGetBufferMemoryRequirements(c->device, r->buf, &breq);
    res = probe_image_requirements(&ireq);
    if (res != VK_SUCCESS) {
        rt_log("vk: physical pool: vkCreateImage for memory requirements failed (%d)", (int)res);
        return 0;
    }
    VkMemoryRequirements req;
    // Vulkan alignments are powers of two, so the largest satisfies the others as well. If it
    // comes to 0x10000, a buffer of 0x12345 bytes gets an allocation of 0x20000.
    req.alignment = vkm_max(vkm_max(breq.alignment, ireq.alignment), VKM_GRANULE);
    req.size = vkm_round_up(breq.size, req.alignment);
    // Only types that suit both the buffer and the image are kept: masks 0110 and 0011 leave 0010.
    // If none is common to both, the buffer's own types are used, so the pool still gets a buffer.
    req.memoryTypeBits = breq.memoryTypeBits & ireq.memoryTypeBits;
    if (!req.memoryTypeBits)
        req.memoryTypeBits = breq.memoryTypeBits;
    VmaAllocationCreateInfo ai = {};
    ai.flags = VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT;
    // Required, not preferred: without device-local memory the pool fails instead of landing in
    // host memory.
    ai.requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    res = vmaAllocateMemory(c->vma, &req, &ai, &r->alloc, NULL);
    if (res == VK_SUCCESS)
        res = vmaBindBufferMemory(c->vma, r->alloc, r->buf);
    // Covers the allocation and the bind; whatever was created stays in the record for
    // destroy_record to release.
    if (res != VK_SUCCESS) {
        rt_log("vk: physical pool of %#llx bytes: device-local allocation failed (%d)",
               (unsigned long long)r->size, (int)res);
        return 0;
    }
    if (vk_fix_zero())
        zero_physical(r);
    return 1;
}

// --- CPU-visible pools -------------------------------------------------------------------------

static int make_shadow(PoolRec *r)
{
    VkCtx *c = vk_ctx();
    // Widens the range to whole pages, the unit in which CPU writes are tracked. If VKM_PAGE is
    // 0x1000, a pool of 0x1000 bytes at 0x12340 gets the range [0x12000,0x14000).
    r->import_lo = r->lo & ~(VKM_PAGE - 1);
    r->import_hi = vkm_round_up(r->lo + r->size, VKM_PAGE);
    VkBufferCreateInfo bi = pool_buffer_info(r->import_hi - r->import_lo, NULL);
    VmaAllocationCreateInfo ai = {};
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
    // Coherent memory spares explicit flushes between CPU and GPU; cached memory is preferred
    // because write-backs read the shadow with the CPU.
    ai.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    ai.preferredFlags = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    VmaAllocationInfo info;
    VkResult res = vmaCreateBuffer(c->vma, &bi, &ai, &r->buf, &r->salloc, &info);
    if (res != VK_SUCCESS) {
        r->buf = VK_NULL_HANDLE;
        rt_log("vk: pool %#llx+%#llx: shadow allocation failed (%d)", (unsigned long long)r->lo,
               (unsigned long long)r->size, (int)res);
        return 0;
    }
    r->smap = (uint8_t *)info.pMappedData;
    // Taken before the copy: a page the CPU writes while the copy runs is stamped with a later
    // generation, so a later sync copies it again.
    r->sgen = vk_mem_gen_current();
    memcpy(r->smap, (const void *)(uintptr_t)r->import_lo, r->import_hi - r->import_lo);
    vk_mem_shadow_added(r);
    return 1;
}

// Looked up for each import: the entry belongs to the device of the moment, which a shutdown and
// a new start-up replace.
static PFN_vkGetMemoryHostPointerPropertiesEXT host_pointer_properties(void)
{
    return (PFN_vkGetMemoryHostPointerPropertiesEXT)vkGetDeviceProcAddr(
        vk_ctx()->device, "vkGetMemoryHostPointerPropertiesEXT");
}

// The memory types of both masks: the first host-visible and coherent one, else the first; -1.
static int import_type(uint32_t bits)
{
    const VkPhysicalDeviceMemoryProperties *m = &vk_ctx()->mem_props;
    const VkMemoryPropertyFlags want =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // With mask 1010, where type 1 is only device-local and type 3 is host-visible and coherent,
    // this loop returns 3; without such a type the next loop returns 1.
    for (uint32_t i = 0; i < m->memoryTypeCount; i++)
        if (bits & (1u << i) && (m->memoryTypes[i].propertyFlags & want) == want)
            return (int)i;
    for (uint32_t i = 0; i < m->memoryTypeCount; i++)
        if (bits & (1u << i))
            return (int)i;
    return -1;
}

// Leaves r->buf null on every failure, which is how make_cpu_visible learns of it. On success the
// buffer lies directly over guest memory, with no copy to keep in step.
static void import_memory(PoolRec *r, uint32_t host_bits)
{
    VkCtx *c = vk_ctx();
    uint64_t len = r->import_hi - r->import_lo;
    VkExternalMemoryBufferCreateInfo ext = {};
    ext.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO;
    ext.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    VkBufferCreateInfo bi = pool_buffer_info(len, &ext);
    VkResult res = vkCreateBuffer(c->device, &bi, NULL, &r->buf);
    if (res != VK_SUCCESS) {
        r->buf = VK_NULL_HANDLE;
        rt_log("vk: pool %#llx: vkCreateBuffer for the import failed (%d)",
               (unsigned long long)r->lo, (int)res);
        return;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(c->device, r->buf, &req);
    int type = import_type(req.memoryTypeBits & host_bits);
    // The imported memory is exactly the guest range and cannot grow, so a buffer that needs more
    // than len bytes is refused.
    if (type < 0 || len < req.size) {
        rt_log("vk: pool %#llx: no memory type for the import (buffer %#x, host %#x, size %#llx of "
               "%#llx)",
               (unsigned long long)r->lo, req.memoryTypeBits, host_bits,
               (unsigned long long)req.size, (unsigned long long)len);
        vkDestroyBuffer(c->device, r->buf, NULL);
        r->buf = VK_NULL_HANDLE;
        return;
    }
    VkImportMemoryHostPointerInfoEXT imp = {};
    imp.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT;
    imp.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    imp.pHostPointer = (void *)(uintptr_t)r->import_lo;
    VkMemoryAllocateInfo mi = {};
    mi.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    mi.pNext = &imp;
    mi.allocationSize = len;
    mi.memoryTypeIndex = (uint32_t)type;
    res = vkAllocateMemory(c->device, &mi, NULL, &r->mem);
    if (res == VK_SUCCESS)
        res = vkBindBufferMemory(c->device, r->buf, r->mem, 0);
    if (res != VK_SUCCESS) {
        rt_log("vk: pool %#llx+%#llx: host memory import failed (%d)", (unsigned long long)r->lo,
               (unsigned long long)r->size, (int)res);
        // Either the allocation or the bind may have failed, so memory is freed only if it exists.
        // Both handles are then cleared, or destroy_record would release them a second time.
        vkDestroyBuffer(c->device, r->buf, NULL);
        if (r->mem)
            vkFreeMemory(c->device, r->mem, NULL);
        r->buf = VK_NULL_HANDLE;
        r->mem = VK_NULL_HANDLE;
        return;
    }
}

static void make_import(PoolRec *r)
{
    VkCtx *c = vk_ctx();
    // Vulkan wants the imported pointer and size to be multiples of this alignment. With 0x10000,
    // a pool of 0x8000 bytes at 0x21000 is imported as [0x20000,0x30000).
    uint64_t align = c->min_imported_host_alignment ? c->min_imported_host_alignment : VKM_PAGE;
    r->import_lo = r->lo / align * align;
    r->import_hi = vkm_round_up(r->lo + r->size, align);
    PFN_vkGetMemoryHostPointerPropertiesEXT props = host_pointer_properties();
    VkMemoryHostPointerPropertiesEXT hp = {};
    hp.sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT;
    // A missing entry point counts as a missing extension, so both take the same failure path.
    VkResult res = props ? props(c->device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT,
                                 (const void *)(uintptr_t)r->import_lo, &hp)
                         : VK_ERROR_EXTENSION_NOT_PRESENT;
    if (res != VK_SUCCESS || !hp.memoryTypeBits) {
        rt_log("vk: pool %#llx+%#llx: host pointer not importable (%d)", (unsigned long long)r->lo,
               (unsigned long long)r->size, (int)res);
        return;
    }
    import_memory(r, hp.memoryTypeBits);
}

static void make_cpu_visible(PoolRec *r)
{
    // Frozen memory is write-protected, so the range is thawed before it is copied or imported.
    mem_thaw(r->lo, r->size);
    if (r->size) {
        if (vk_mem_mode.shadow)
            make_shadow(r);
        else
            make_import(r);
    }
    // A pool without a buffer is still indexed, and vk_pool_init still succeeds; resolving an
    // address in it then fails.
    if (r->buf)
        return;
    long failures = __atomic_add_fetch(&n_import_failures, 1, __ATOMIC_RELAXED);
    if (failures <= FAILURES_LOGGED)
        rt_log("vk: pool %p (flags %#x, %#llx bytes) has no GPU buffer (%ld so far)",
               (const void *)r->key, r->flags, (unsigned long long)r->size, failures);
}

// --- records -----------------------------------------------------------------------------------

static void destroy_record(PoolRec *r)
{
    VkCtx *c = vk_ctx();
    if (c) {
        // The GPU must be done with the record by now. salloc tells how buf was made: a shadow's
        // buffer and memory go together through VMA, while other buffers are destroyed on their
        // own before their memory is freed.
        if (r->mbuf)
            vmaDestroyBuffer(c->vma, r->mbuf, r->malloc_);
        if (r->salloc)
            vmaDestroyBuffer(c->vma, r->buf, r->salloc);
        else if (r->buf)
            vkDestroyBuffer(c->device, r->buf, NULL);
        if (r->mem)
            vkFreeMemory(c->device, r->mem, NULL);
        if (r->alloc)
            vmaFreeMemory(c->vma, r->alloc);
    }
    free(r->pt);
    free(r->gsub);
    free(r);
}

// The answer can be out of date once the lock is released; vk_pool_fini therefore looks the key up
// again.
static int pool_indexed(const pool_t *p)
{
    plat_mutex_lock_shared(&vk_mem_pool_lock);
    int found = pidx_find_key(&vk_mem_index, p) >= 0;
    plat_mutex_unlock_shared(&vk_mem_pool_lock);
    return found;
}

// Publishes a finished record. The bump, the removal of an entry with the same key and the
// insertion share one exclusive hold, so no lookup under the lock sees a state in between.
static void index_add(PoolRec *r)
{
    plat_mutex_lock(&vk_mem_pool_lock);
    vk_mem_pool_gen_bump();
    int old = pidx_find_key(&vk_mem_index, r->key);
    if (old >= 0)
        pidx_remove_at(&vk_mem_index, old);
    if (!pidx_reserve(&vk_mem_index))
        rt_fatal("vk: out of memory for the pool index");
    pidx_insert(&vk_mem_index, pidx_ent{r->lo, r->lo + r->size, r->lo, r, r->lo, r->key, 0});
    if (r->kind == POOL_PHYS) {
        if (nphys == capphys) {
            int cap = capphys ? capphys * 2 : 16;
            PoolRec **grown = (PoolRec **)realloc(phys_list, (size_t)cap * sizeof *grown);
            if (!grown)
                rt_fatal("vk: out of memory for the physical pool list");
            phys_list = grown;
            capphys = cap;
        }
        phys_list[nphys++] = r;
    }
    plat_mutex_unlock(&vk_mem_pool_lock);
}

int vk_pool_init(pool_t *p)
{
    if (!vk_ctx()) {
        rt_log("vk: MemoryPoolInitialize before vk_init");
        return 0;
    }
    // A pool initialised again gives up its old record first, with its GPU objects.
    if (pool_indexed(p))
        vk_pool_fini(p);
    // Memory that neither side may touch needs no record: the call succeeds, and addresses in it
    // do not resolve through this pool.
    if ((p->flags & VKM_GPU_NO_ACCESS) && !(p->flags & VKM_PHYSICAL))
        return 1;
    // Zeroed, so destroy_record can tell which objects a half-built record has.
    PoolRec *r = (PoolRec *)calloc(1, sizeof *r);
    if (!r)
        rt_fatal("vk: out of memory for a pool record");
    r->key = p;
    r->flags = p->flags;
    r->lo = p->mem;
    r->size = p->size;
    if (p->flags & VKM_VIRTUAL) {
        r->kind = POOL_VIRT;
        r->npages = r->size / VKM_GRANULE;
        // At least one entry, because calloc of zero elements may return null, which would look
        // like a lack of memory.
        r->pt = (VPage *)calloc(vkm_max(r->npages, 1), sizeof *r->pt);
        if (!r->pt) {
            free(r);
            return 0;
        }
    } else if (p->flags & VKM_PHYSICAL) {
        r->kind = POOL_PHYS;
        if (!make_physical(r)) {
            destroy_record(r);
            return 0;
        }
    } else {
        r->kind = POOL_IMPORT;
        make_cpu_visible(r);
    }
    // Comes last, so that resolvers never meet a record still being built.
    index_add(r);
    return 1;
}

// Under the pool lock: a physical pool leaves the list, and every virtual page into it is unmapped.
static void forget_physical_locked(PoolRec *r)
{
    for (int i = 0; i < nphys; i++)
        if (phys_list[i] == r) {
            phys_list[i] = phys_list[--nphys];
            break;
        }
    for (int i = 0; i < vk_mem_index.n; i++) {
        PoolRec *v = vk_mem_rec_at(i);
        if (v->kind != POOL_VIRT)
            continue;
        // A page left pointing at this record would lead resolve_virtual into freed memory; a
        // cleared page simply fails to resolve.
        for (uint64_t pg = 0; pg < v->npages; pg++)
            if (v->pt[pg].phys == r)
                v->pt[pg] = VPage{};
    }
}

// Adapts destroy_record to the job callback, for a record that must outlive its index entry.
static void retire_record(void *arg, int)
{
    destroy_record((PoolRec *)arg);
}

void vk_pool_fini(pool_t *p)
{
    VkCtx *c = vk_ctx();
    if (!c)
        return;
    plat_mutex_lock(&vk_mem_pool_lock);
    int at = pidx_find_key(&vk_mem_index, p);
    vk_mem_pool_gen_bump();
    if (at < 0) {
        plat_mutex_unlock(&vk_mem_pool_lock);
        return;
    }
    PoolRec *r = vk_mem_rec_at(at);
    // Once the entry is gone, no new lookup can reach the record, so the rest of the teardown can
    // wait without the pool lock.
    pidx_remove_at(&vk_mem_index, at);
    vk_mem_pool_gen_bump();
    if (__atomic_load_n(&r->mstate, __ATOMIC_ACQUIRE) == MS_ON)
        vk_mem_mirror_forget_locked(r);
    if (r->kind == POOL_PHYS)
        forget_physical_locked(r);
    plat_mutex_unlock(&vk_mem_pool_lock);
    // The touched list holds bare record pointers, so the record must leave it before it is freed.
    if (r->smap)
        vk_mem_shadow_forget(r);
    if (r->kind == POOL_IMPORT)
        mem_thaw(r->lo, r->size);
    vk_texture_range_gone(r->lo, r->size, r->alloc);
    // Only a pool that was resolved can be in use by the GPU, and a virtual pool owns no buffer.
    // The flush precedes the wait so that any work it submits is waited for too; the queue lock is
    // there because Vulkan forbids using a queue from two threads at once.
    if (__atomic_load_n(&r->used, __ATOMIC_ACQUIRE) && r->kind != POOL_VIRT) {
        vk_upload_flush(1);
        vk_queue_lock();
        VkResult idle = vkQueueWaitIdle(c->gfx_queue);
        vk_queue_unlock();
        if (idle != VK_SUCCESS)
            vk_mem_wait_failed("queue wait at a pool's finalisation", idle);
    }
    vk_mem_collect();
    // The replay may still have copies into or out of the mirror queued for the next
    // submission.
    if (r->mbuf)
        vk_mem_job_add(vk_sync_issued() + 1, retire_record, r);
    else
        destroy_record(r);
}

static PoolRec *physical_of_locked(uint64_t key)
{
    for (int i = 0; i < nphys; i++)
        if ((uint64_t)(uintptr_t)phys_list[i]->key == key)
            return phys_list[i];
    return nullptr;
}

// The virtual pool's record: the entry holding its address whose key it is.
static PoolRec *virtual_of_locked(const pool_t *v)
{
    // Pools may overlap, so the address alone does not settle it; the scan goes on until the key
    // matches.
    const pidx_t *x = &vk_mem_index;
    for (int i = pidx_upper(x, v->mem) - 1; i >= 0 && x->maxhi[i] >= v->mem; i--)
        if (x->e[i].key == v)
            return vk_mem_rec_at(i);
    return nullptr;
}

static int apply_mapping_locked(PoolRec *vr, int i, const nvn_mapping_t *m)
{
    PoolRec *phys = nullptr;
    // A request with no physical pool unmaps its pages; one that names an unknown pool fails.
    if (m->physical_pool && !(phys = physical_of_locked(m->physical_pool))) {
        rt_log("vk: MapVirtual request %d names physical pool %p that has no Vulkan memory", i,
               (void *)(uintptr_t)m->physical_pool);
        return 0;
    }
    if (m->virtual_offset < 0 || m->physical_offset < 0)
        return 0;
    uint64_t first = (uint64_t)m->virtual_offset / VKM_GRANULE, count = m->size / VKM_GRANULE;
    // Written as a subtraction so that a huge count cannot wrap past the check: with 16 pages,
    // first 12 and count 5, 5 exceeds the 4 left and the request is refused.
    if (first > vr->npages || count > vr->npages - first)
        return 0;
    if (phys && (uint64_t)m->physical_offset + count * VKM_GRANULE > phys->size)
        return 0;
    // Neighbouring pages get offsets one granule apart, which is what lets resolve_virtual join
    // them into one contiguous run.
    for (uint64_t k = 0; k < count; k++)
        vr->pt[first + k] =
            phys ? VPage{phys, (uint64_t)m->physical_offset + k * VKM_GRANULE} : VPage{};
    return 1;
}

static int map_virtual_locked(pool_t *v, int n, const nvn_mapping_t *requests)
{
    PoolRec *vr = virtual_of_locked(v);
    vk_mem_pool_gen_bump();
    if (!vr || vr->kind != POOL_VIRT)
        return 0;
    // Stops at the first request that fails; those before it stay applied.
    for (int i = 0; i < n; i++)
        if (!apply_mapping_locked(vr, i, &requests[i]))
            return 0;
    return 1;
}

int vk_pool_map_virtual(pool_t *v, int n, const void *requests)
{
    // One exclusive hold spans the whole batch, so a resolver never sees it half applied.
    plat_mutex_lock(&vk_mem_pool_lock);
    int ok = map_virtual_locked(v, n, (const nvn_mapping_t *)requests);
    plat_mutex_unlock(&vk_mem_pool_lock);
    if (!ok)
        rt_log("vk: MapVirtual on pool %p failed", (void *)v);
    return ok;
}

void vk_mem_stats(VkMemStats *s)
{
    *s = VkMemStats{};
    plat_mutex_lock_shared(&vk_mem_pool_lock);
    for (int i = 0; i < vk_mem_index.n; i++) {
        int kind = vk_mem_rec_at(i)->kind;
        // Counts every CPU-visible pool, including shadowed ones and those that got no buffer.
        s->imported_pools += kind == POOL_IMPORT;
        s->physical_pools += kind == POOL_PHYS;
        s->virtual_pools += kind == POOL_VIRT;
    }
    plat_mutex_unlock_shared(&vk_mem_pool_lock);
    s->import_failures = (uint64_t)__atomic_load_n(&n_import_failures, __ATOMIC_RELAXED);
    s->upload_batches = vk_mem_upload_batches();
}

// Waits for nothing, so the GPU must already be idle. The Vulkan context must still exist, or
// destroy_record frees only the host memory.
void vk_mem_pools_shutdown(void)
{
    plat_mutex_lock(&vk_mem_pool_lock);
    for (int i = 0; i < vk_mem_index.n; i++)
        destroy_record(vk_mem_rec_at(i));
    pidx_free(&vk_mem_index);
    // Thread caches may still hold pointers to the freed records; the new generation keeps them
    // from matching.
    vk_mem_pool_gen_bump();
    // The list's array and its capacity are kept for reuse by a later start-up.
    nphys = 0;
    plat_mutex_unlock(&vk_mem_pool_lock);
}
