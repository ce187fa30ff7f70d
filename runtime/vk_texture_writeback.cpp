// Write-back of GPU-rendered textures: once the GPU has rendered into a texture whose texels live
// in CPU-visible guest memory, its image holds texels that guest memory does not. Such textures
// are kept in one list sorted by address, so that the back end can ask cheaply, on every CPU read
// of guest memory, whether the read would see stale texels, and have them written back first.
// Write-back is lazy: only for ranges the CPU reads, or for small textures after a CPU wait, and
// never over storage the CPU has rewritten since the render.
#include <stdlib.h>
#include <string.h>

#include "core/perf.h"
#include "core/rt_core.h"
#include "runtime/platform/platform.h"
#include "runtime/tex.h"
#include "runtime/vk.h"
#include "runtime/vk_texture_internal.h"

enum : uint64_t { WB_SMALL = 65536 };
enum : int { OWNED_FIRST = 256 };

// One listed texture, with its storage range, which never changes while it is listed.
typedef struct Owned {
    Tex *e;
    uint64_t addr, end;
} Owned;

// owned_lock is taken exclusively to change the list (always inside the registry lock) and shared
// to scan it; the registry lock alone also keeps the list from changing. nowned and each entry's
// gpu_dirty are also read and written atomically, since the stale test reads them under the
// shared lock while write-backs clear gpu_dirty under the registry lock alone.
static PlatMutex owned_lock;
static Owned *owned;
static int nowned, cowned;
static uint64_t max_owned; // the largest storage ever listed, bounding how far back a scan looks
static int small_pending;
uint64_t gpu_writes;
static int log_wb_failed;

// The pages wholly inside the storage; the whole range when it covers no whole page. A page the
// texture shares with its neighbours does not count as the texture's being rewritten.
static void inner_pages(const Tex *e, uint64_t *addr, uint64_t *size)
{
    uint64_t lo = e->pub.addr, hi = lo + tex_storage_size(e);
    uint64_t in_lo = (lo + 4095) & ~4095ull, in_hi = hi & ~4095ull;
    if (in_lo < in_hi) {
        *addr = in_lo;
        *size = in_hi - in_lo;
    } else {
        *addr = lo;
        *size = hi - lo;
    }
}

int tex_rewritten_since_gpu(const Tex *e)
{
    uint64_t addr, size, now;
    inner_pages(e, &addr, &size);
    return vk_mem_changed(addr, size, e->gpu_gen, &now);
}

static int is_dirty(const Tex *e)
{
    return __atomic_load_n(&e->gpu_dirty, __ATOMIC_RELAXED);
}

static void set_dirty(Tex *e, uint8_t dirty)
{
    __atomic_store_n(&e->gpu_dirty, dirty, __ATOMIC_RELAXED);
}

// The first listed texture whose address is not below addr.
static int owned_lower(uint64_t addr)
{
    int lo = 0, hi = nowned;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (owned[mid].addr < addr)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

static void own_add(Tex *e, uint64_t size)
{
    plat_mutex_lock(&owned_lock);
    if (nowned == cowned) {
        int cap = cowned ? cowned * 2 : OWNED_FIRST;
        Owned *grown = (Owned *)realloc(owned, (size_t)cap * sizeof *grown);
        if (!grown)
            rt_fatal("vk: out of memory for the owned-texture list");
        owned = grown;
        cowned = cap;
    }
    int at = owned_lower(e->pub.addr);
    memmove(owned + at + 1, owned + at, (size_t)(nowned - at) * sizeof *owned);
    owned[at] = Owned{e, e->pub.addr, e->pub.addr + size};
    __atomic_store_n(&nowned, nowned + 1, __ATOMIC_RELAXED);
    if (size > max_owned)
        max_owned = size;
    e->listed = 1;
    plat_mutex_unlock(&owned_lock);
}

void own_remove(Tex *e)
{
    if (!e->listed)
        return;
    plat_mutex_lock(&owned_lock);
    for (int i = owned_lower(e->pub.addr); i < nowned && owned[i].addr == e->pub.addr; i++)
        if (owned[i].e == e) {
            memmove(owned + i, owned + i + 1, (size_t)(nowned - i - 1) * sizeof *owned);
            __atomic_store_n(&nowned, nowned - 1, __ATOMIC_RELAXED);
            break;
        }
    e->listed = 0;
    plat_mutex_unlock(&owned_lock);
}

// A texture the same recording marked before, still pending, whose storage nothing has stamped
// since, keeps the generation of that mark: a new one would take a write-watch query (a system
// call, the bulk of a replayed pass or copy) only to move the line between CPU writes racing the
// replay and the render, which lands after the submission either way. Stamps of GPU and host
// writes made since (a copy into the storage between two renders) still take the full mark.
static int marked_by_recording(const Tex *e, uint64_t fence, uint64_t addr, uint64_t size)
{
    return fence && e->gpu_fence == fence && e->listed && is_dirty(e) &&
           vk_mem_stamped_after(addr, size, e->gpu_gen) == 0;
}

void mark_gpu_written_as(Tex *e, uint64_t fence, uint64_t seq)
{
    uint64_t addr, size, now;
    inner_pages(e, &addr, &size);
    if (marked_by_recording(e, fence, addr, size)) {
        e->gpu_seq = seq;
        return;
    }
    set_dirty(e, 1);
    vk_mem_changed(addr, size, 0, &now);
    e->gpu_gen = now;
    e->gpu_seq = seq;
    e->gpu_fence = fence;
    uint64_t total = tex_storage_size(e);
    if (total <= WB_SMALL)
        __atomic_store_n(&small_pending, 1, __ATOMIC_RELAXED);
    if (!e->listed)
        own_add(e, total);
}

// Calls fn for every listed texture with pending writes that overlaps [addr, addr + size), in
// address order; stops early when fn answers 0. The caller holds owned_lock.
template <typename Fn>
static void owned_dirty(uint64_t addr, uint64_t size, Fn fn)
{
    uint64_t end = addr + size;
    for (int i = owned_lower(addr < max_owned ? 0 : addr - max_owned);
         i < nowned && owned[i].addr < end; i++)
        if (owned[i].end > addr && is_dirty(owned[i].e) && !fn(owned[i].e))
            return;
}

int vk_texture_cpu_stale(uint64_t addr, uint64_t size)
{
    if (!size || !__atomic_load_n(&nowned, __ATOMIC_RELAXED))
        return 0;
    int stale = 0;
    plat_mutex_lock_shared(&owned_lock);
    owned_dirty(addr, size, [&](Tex *) {
        stale = 1;
        return 0;
    });
    plat_mutex_unlock_shared(&owned_lock);
    return stale;
}

uint64_t vk_texture_dirty_fence(uint64_t addr, uint64_t size)
{
    uint64_t fence = 0;
    vk_texture_lock();
    owned_dirty(addr, size, [&](Tex *e) {
        if (e->gpu_fence > fence)
            fence = e->gpu_fence;
        if (e->wr_fence > fence)
            fence = e->wr_fence;
        return 1;
    });
    vk_texture_unlock();
    return fence;
}

int vk_texture_small_dirty(void)
{
    return __atomic_load_n(&small_pending, __ATOMIC_RELAXED);
}

// One level and layer of an entry on its way from the image into guest storage.
typedef struct LevelCopy {
    view_t v;
    NVNcopyRegion r;
    Region g;
    TexelCopy *c;
} LevelCopy;

// Every level and layer, each the whole level as a box, from the image into guest storage, with
// one wait for the GPU. Storage writes are not reported to change tracking: the storage now holds
// what the image holds. 0 when any of them failed.
static int levels_to_storage_locked(Tex *e, uint32_t levels, uint32_t layers)
{
    size_t n = (size_t)levels * layers;
    LevelCopy *lc = (LevelCopy *)calloc(n, sizeof *lc);
    if (!lc)
        rt_fatal("vk: out of memory for a texture write-back");
    int ok = 1;
    for (size_t k = 0; k < n; k++) {
        LevelCopy *l = &lc[k];
        tex_level_box(&e->t.d, (uint32_t)(k / layers), (uint32_t)(k % layers), &l->v, &l->r);
        if (region_of(&e->t, &l->v, &l->r, 0, 0, &l->g))
            l->c = image_copy_record(e, &l->g, &l->r, NULL);
        ok &= l->c != NULL;
    }
    vk_upload_flush(1);
    for (size_t k = 0; k < n; k++) {
        LevelCopy *l = &lc[k];
        if (!l->c)
            continue;
        uint8_t *texels = (uint8_t *)malloc((size_t)l->g.nz * l->g.img);
        if (!texels)
            rt_fatal("vk: out of memory for a texture write-back");
        image_copy_finish(l->c, texels);
        ok &= storage_texels(&e->t, &l->g, &l->r, texels, 1);
        free(texels);
    }
    free(lc);
    return ok;
}

void write_back(Tex *e)
{
    uint32_t levels, layers;
    tex_level_span(e, &levels, &layers);
    // Storage that cannot take the texels is not worth reading the image for.
    int failed = !tex_storage_readable(&e->t) || !levels_to_storage_locked(e, levels, layers);
    if (failed)
        log_limited(&log_wb_failed,
                    "write-back of GPU-written texture %#llx (format %#x) to its "
                    "storage failed: CPU reads of that storage see texels from before "
                    "the GPU's render",
                    (unsigned long long)e->pub.addr, (unsigned)e->t.d.format);
    set_dirty(e, 0);
}

void sort_by_gpu_seq(Tex **list, int n)
{
    // An insertion sort is stable and the lists are short.
    for (int i = 1; i < n; i++) {
        Tex *e = list[i];
        int j = i;
        for (; j > 0 && list[j - 1]->gpu_seq > e->gpu_seq; j--)
            list[j] = list[j - 1];
        list[j] = e;
    }
}

// Writes back the collected textures: those whose storage the CPU rewrote after the render are
// dropped, the rest go oldest render first, so that a later render over shared storage wins.
static void write_back_list_locked(Tex **list, int n)
{
    int kept = 0;
    for (int i = 0; i < n; i++) {
        if (tex_rewritten_since_gpu(list[i]) == 1) {
            set_dirty(list[i], 0);
            perf_count(PERF_CNT_WB_SKIP);
        } else {
            list[kept++] = list[i];
        }
    }
    sort_by_gpu_seq(list, kept);
    for (int i = 0; i < kept; i++) {
        write_back(list[i]);
        perf_count(PERF_CNT_WB);
    }
}

// The listed textures with pending writes that overlap the range and pass keep; the caller frees
// the list.
template <typename Keep>
static Tex **collect_locked(uint64_t addr, uint64_t size, int *n, Keep keep)
{
    Tex **list = (Tex **)malloc(((size_t)nowned + 1) * sizeof *list);
    if (!list)
        rt_fatal("vk: out of memory for a texture write-back");
    *n = 0;
    owned_dirty(addr, size, [&](Tex *e) {
        if (keep(e))
            list[(*n)++] = e;
        return 1;
    });
    return list;
}

void vk_texture_write_back(uint64_t addr, uint64_t size)
{
    if (!size)
        return;
    vk_texture_lock();
    int n;
    Tex **list = collect_locked(addr, size, &n, [](Tex *) { return 1; });
    write_back_list_locked(list, n);
    free(list);
    vk_texture_unlock();
}

void vk_texture_write_back_small(uint64_t fence)
{
    vk_texture_lock();
    __atomic_store_n(&small_pending, 0, __ATOMIC_RELAXED);
    int n;
    Tex **list = collect_locked(0, ~0ull, &n, [&](Tex *e) {
        if (tex_storage_size(e) > WB_SMALL)
            return 0;
        if (e->gpu_fence > fence) {
            __atomic_store_n(&small_pending, 1, __ATOMIC_RELAXED);
            return 0;
        }
        return 1;
    });
    write_back_list_locked(list, n);
    free(list);
    vk_texture_unlock();
}
