// Guest address resolution: the Vulkan buffer range behind a guest range, for every range every
// draw binds. Each thread keeps a small cache of recent answers, read without a lock and retired
// wholesale when the pool index's generation moves.
#include <string.h>

#include "core/cfg.h"
#include "core/rt_core.h"
#include "runtime/vk_memory_internal.h"

enum { RHIT_SLOTS = 512 };

typedef struct ResolveHit {
    uint64_t gen;
    uint64_t lo, hi;    // the cached pool's index range
    uint64_t base, end; // the guest range its buffer covers
    VkBuffer buf;
    VmaAllocation alloc;
    int cls;
    void *pool;
} ResolveHit;

// Slots start zero and the pool generation at 1, so an unused slot never matches.
static thread_local ResolveHit rhit[RHIT_SLOTS];
// Statistics: plain loads and stores, which may lose a count when threads meet.
static int64_t traffic[VK_MCLS_N][VK_MUSE_N];
static int resolve_check = -1;

static unsigned slot_of(uint64_t addr)
{
    return (unsigned)((addr >> 12) ^ (addr >> 21)) & (RHIT_SLOTS - 1);
}

static int class_of_flags(uint32_t flags)
{
    if (flags & VKM_CPU_NO_ACCESS)
        return VK_MCLS_HOST_NOACC;
    return flags & VKM_CPU_CACHED ? VK_MCLS_HOST_CACHED : VK_MCLS_HOST_UNC;
}

// A shadow on the touched list is copied in at the next sync; a mirrored pool is read through
// its mirror instead.
static void touch_shadow(PoolRec *r)
{
    if (r->smap && !__atomic_load_n(&r->stouched, __ATOMIC_ACQUIRE) &&
        __atomic_load_n(&r->mstate, __ATOMIC_ACQUIRE) != MS_ON)
        vk_mem_shadow_touch(r);
}

static int resolve_virtual(const PoolRec *v, uint64_t addr, uint64_t size, VkMemSpan *out)
{
    uint64_t page = (addr - v->lo) / VKM_GRANULE;
    if (page >= v->npages || !v->pt[page].phys)
        return 0;
    PoolRec *phys = v->pt[page].phys;
    uint64_t start = v->pt[page].off + (addr & (VKM_GRANULE - 1));
    uint64_t run_end = v->pt[page].off + VKM_GRANULE;
    for (uint64_t p = page + 1;
         p < v->npages && v->pt[p].phys == phys && v->pt[p].off == v->pt[p - 1].off + VKM_GRANULE;
         p++)
        run_end += VKM_GRANULE;
    if (run_end - start < size)
        return 0;
    out->buffer = phys->buf;
    out->offset = out->alloc_offset = start;
    out->avail = run_end - start;
    out->alloc = phys->alloc;
    out->cls = VK_MCLS_DEVICE;
    vk_mem_mark_used(phys);
    return 1;
}

int vk_mem_resolve_locked(uint64_t addr, uint64_t size, VkMemSpan *out, int *at)
{
    *at = -1;
    uint64_t end = addr + size;
    if (end < addr)
        return 0;
    int i = pidx_holder(&vk_mem_index, addr, end);
    if (i < 0)
        return 0;
    PoolRec *r = vk_mem_rec_at(i);
    switch (r ? r->kind : 0) {
    case POOL_PHYS:
        out->buffer = r->buf;
        out->offset = out->alloc_offset = addr - r->lo;
        out->avail = r->size - out->offset;
        out->alloc = r->alloc;
        out->cls = VK_MCLS_DEVICE;
        break;
    case POOL_IMPORT:
        if (!r->buf)
            return 0;
        out->buffer = r->buf;
        out->offset = addr - r->import_lo;
        out->avail = r->import_hi - addr;
        out->cls = class_of_flags(r->flags);
        out->pool = r;
        touch_shadow(r);
        break;
    case POOL_VIRT:
        if (!resolve_virtual(r, addr, size, out))
            return 0;
        break;
    default:
        return 0;
    }
    vk_mem_mark_used(r);
    *at = i;
    return 1;
}

// Only pools that overlap no other are cached, so that a slot's answer cannot depend on which of
// two overlapping pools a later lookup would pick; virtual answers never are.
static void remember(uint64_t addr, int i, uint64_t gen)
{
    const PoolRec *r = vk_mem_rec_at(i);
    if (r->kind == POOL_VIRT || !pidx_alone(&vk_mem_index, i))
        return;
    const pidx_ent *e = &vk_mem_index.e[i];
    ResolveHit *h = &rhit[slot_of(addr)];
    *h = ResolveHit{gen, e->lo, e->hi, 0, 0, r->buf, VK_NULL_HANDLE, 0, nullptr};
    if (r->kind == POOL_IMPORT) {
        h->base = r->import_lo;
        h->end = r->import_hi;
        h->cls = class_of_flags(r->flags);
        h->pool = (void *)r;
    } else {
        h->base = r->lo;
        h->end = r->lo + r->size;
        h->alloc = r->alloc;
        h->cls = VK_MCLS_DEVICE;
    }
}

static int resolve_indexed(uint64_t addr, uint64_t size, VkMemSpan *out, int cache)
{
    plat_mutex_lock_shared(&vk_mem_pool_lock);
    uint64_t gen = vk_mem_pool_gen();
    int at;
    int ok = vk_mem_resolve_locked(addr, size, out, &at);
    if (ok && cache)
        remember(addr, at, gen);
    plat_mutex_unlock_shared(&vk_mem_pool_lock);
    if (!ok)
        *out = VkMemSpan{};
    return ok;
}

static int checking(void)
{
    int v = __atomic_load_n(&resolve_check, __ATOMIC_ACQUIRE);
    if (v < 0) {
        const char *s = cfg_get("ZYQ_RESOLVE_CHECK");
        v = s && s[0] && strcmp(s, "0") != 0;
        __atomic_store_n(&resolve_check, v, __ATOMIC_RELEASE);
    }
    return v;
}

static void check_hit(uint64_t addr, uint64_t size, const VkMemSpan *hit)
{
    VkMemSpan again;
    if (!resolve_indexed(addr, size, &again, 0) || again.buffer != hit->buffer ||
        again.offset != hit->offset || again.avail != hit->avail || again.alloc != hit->alloc ||
        again.alloc_offset != hit->alloc_offset || again.cls != hit->cls || again.pool != hit->pool)
        rt_fatal("vk: resolve cache of 0x%llx differs from the pool index",
                 (unsigned long long)addr);
}

int vk_mem_resolve(uint64_t addr, uint64_t size, VkMemSpan *out)
{
    *out = VkMemSpan{};
    uint64_t gen = vk_mem_pool_gen();
    const ResolveHit *h = &rhit[slot_of(addr)];
    if (addr + size >= addr && h->gen == gen && h->lo <= addr && h->hi >= addr + size) {
        out->buffer = h->buf;
        out->offset = addr - h->base;
        out->avail = h->end - addr;
        out->alloc = h->alloc;
        out->alloc_offset = h->alloc ? addr - h->base : 0;
        out->cls = h->cls;
        out->pool = h->pool;
        if (h->pool)
            touch_shadow((PoolRec *)h->pool);
        if (checking())
            check_hit(addr, size, out);
    } else if (!resolve_indexed(addr, size, out, 1)) {
        return 0;
    }
    if (vk_capture_on)
        vk_capture_note(addr, size);
    return 1;
}

int vk_mem_class_of(uint64_t addr)
{
    VkMemSpan s;
    return vk_mem_resolve(addr, 1, &s) ? s.cls : VK_MCLS_NONE;
}

uint64_t vk_mem_gen(void)
{
    return vk_mem_pool_gen() + vk_mem_mirror_generation();
}

void vk_mem_count(int cls, int use, uint64_t bytes)
{
    if (cls < 0 || cls >= VK_MCLS_N || use < 0 || use >= VK_MUSE_N)
        return;
    int64_t *t = &traffic[cls][use];
    __atomic_store_n(t, __atomic_load_n(t, __ATOMIC_RELAXED) + (int64_t)bytes, __ATOMIC_RELAXED);
}

void vk_mem_traffic_take(int64_t out[VK_MCLS_N][VK_MUSE_N])
{
    for (int c = 0; c < VK_MCLS_N; c++)
        for (int u = 0; u < VK_MUSE_N; u++)
            out[c][u] = __atomic_exchange_n(&traffic[c][u], 0, __ATOMIC_RELAXED);
}
