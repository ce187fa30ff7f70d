// Texture uploads: an entry whose texels live in CPU-visible guest memory, and that the GPU does
// not own, is uploaded at its first use and again whenever change tracking reports its storage
// written. Every level and layer is de-swizzled into one staging buffer of the open upload
// batch, converted where the Vulkan format differs (ASTC decoded, three components widened to
// four) and copied into the image. De-swizzles of 16 KiB and more go to up to three "tex" worker
// threads while the caller prepares the rest; the batch is submitted only once they are done.
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/flight.h"
#include "core/perf.h"
#include "core/plat_once.h"
#include "core/rt_core.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"
#include "runtime/vk_memory_internal.h"
#include "runtime/vk_rec.h"
#include "runtime/vk_texture_internal.h"

enum : size_t { ASYNC_MIN_BYTES = 16384, REGION_ALIGN = 16 };
enum : size_t { TJ_FIRST = 64 };
enum { TJ_THREADS = 3 };

uint64_t n_uploads, n_reuploads;
uint64_t ru_n, ru_bytes, ru_ns, ru_wt_n, ru_wt_bytes, ru_wt_ns;

static int lim_unreadable, lim_no_layout, lim_astc_gpu, lim_astc_check;
static uint64_t astc_checked, astc_texels, astc_differ;

// --- the texture workers ---------------------------------------------------------------------

// One queued de-swizzle of a level and layer into staging memory.
typedef struct TexJob {
    nvn_texdesc d;
    unsigned lv, ly;
    uint64_t mem;  // storage address
    uint8_t *dst;  // staging memory
    uint32_t rb;   // row pitch of the destination
    size_t raw;    // bytes the job writes
    uint64_t addr; // texture address, for the log
} TexJob;

static struct {
    PlatOnce once;
    PlatMutex lock;
    PlatCond work, done;
    TexJob *q;
    size_t n, cap, head, busy;
    int threads;
} TJ;

static int tj_on = -1;

// De-swizzles one job; a level without block-linear geometry becomes zeros.
static void tj_run(const TexJob *j)
{
    if (nvn_deswizzle(&j->d, j->lv, j->ly, (const void *)(uintptr_t)j->mem, j->dst, j->rb) == 0)
        return;
    log_limited(&lim_no_layout,
                "texture %#llx fmt %#x target %d: level %u layer %u has no CPU layout; uploaded "
                "as zeros",
                (unsigned long long)j->addr, j->d.format, j->d.target, j->lv, j->ly);
    memset(j->dst, 0, j->raw);
}

// The next job; the caller holds TJ.lock and has seen head below n.
static TexJob tj_take(void)
{
    TJ.busy++;
    return TJ.q[TJ.head++];
}

// A job has finished; the caller holds TJ.lock. The queue starts again from the front once it
// drained.
static void tj_finish_locked(void)
{
    TJ.busy--;
    if (TJ.busy == 0 && TJ.head == TJ.n) {
        TJ.head = TJ.n = 0;
        plat_cond_broadcast(&TJ.done);
    }
}

static void tj_worker(void *)
{
    flight_thread_self(0, "tex");
    plat_mutex_lock(&TJ.lock);
    for (;;) {
        while (TJ.head == TJ.n)
            plat_cond_wait(&TJ.work, &TJ.lock);
        TexJob j = tj_take();
        plat_mutex_unlock(&TJ.lock);
        tj_run(&j);
        plat_mutex_lock(&TJ.lock);
        tj_finish_locked();
    }
}

static void tj_init(void)
{
    int started = 0;
    while (started < TJ_THREADS && plat_thread_spawn(tj_worker, NULL, "tex", 0))
        started++;
    __atomic_store_n(&TJ.threads, started, __ATOMIC_RELEASE);
    rt_log("vk: %d texture deswizzle helpers", started);
}

static int tj_enabled(void)
{
    int on = __atomic_load_n(&tj_on, __ATOMIC_ACQUIRE);
    if (on >= 0)
        return on;
    on = cfg_is_set("ZYQ_TEX_ASYNC") ? cfg_bool("ZYQ_TEX_ASYNC") != 0 : 1;
    if (on) {
        plat_once(&TJ.once, tj_init);
        on = __atomic_load_n(&TJ.threads, __ATOMIC_ACQUIRE) > 0;
    }
    __atomic_store_n(&tj_on, on, __ATOMIC_RELEASE);
    return on;
}

static void tj_add(const TexJob *j)
{
    plat_mutex_lock(&TJ.lock);
    if (TJ.n == TJ.cap) {
        size_t cap = TJ.cap ? TJ.cap * 2 : (size_t)TJ_FIRST;
        TexJob *q = (TexJob *)realloc(TJ.q, cap * sizeof *q);
        if (!q)
            rt_fatal("vk: out of memory for texture jobs");
        TJ.q = q;
        TJ.cap = cap;
    }
    TJ.q[TJ.n++] = *j;
    plat_cond_signal(&TJ.work);
    plat_mutex_unlock(&TJ.lock);
}

void vk_texture_jobs_wait(void)
{
    if (__atomic_load_n(&tj_on, __ATOMIC_ACQUIRE) <= 0)
        return;
    plat_mutex_lock(&TJ.lock);
    while (TJ.head < TJ.n) {
        TexJob j = tj_take();
        plat_mutex_unlock(&TJ.lock);
        tj_run(&j);
        plat_mutex_lock(&TJ.lock);
        tj_finish_locked();
    }
    while (TJ.busy)
        plat_cond_wait(&TJ.done, &TJ.lock);
    plat_mutex_unlock(&TJ.lock);
}

// --- widening three components to four -------------------------------------------------------

void widen_one(int nvn_format, uint32_t *size, uint32_t *one)
{
    static const struct {
        uint32_t size, one;
    } table[10] = {
        {1, 0xFF},   {1, 0x7F},   {1, 1}, {1, 1}, {2, 0x3C00},     // RGB8, SN, UI, I, RGB16F
        {2, 0xFFFF}, {2, 0x7FFF}, {2, 1}, {2, 1}, {4, 0x3F800000}, // RGB16, SN, UI, I, RGB32F
    };
    int i = nvn_format - NVN_FORMAT_RGB8;
    *size = i >= 0 && i < 10 ? table[i].size : 4;
    *one = i >= 0 && i < 10 ? table[i].one : 1;
}

void expand_rgb(const uint8_t *src, uint8_t *dst, size_t n, int nvn_format)
{
    uint32_t size, one;
    widen_one(nvn_format, &size, &one);
    for (size_t i = 0; i < n; i++, src += 3 * size, dst += 4 * size) {
        memcpy(dst, src, 3 * size);
        memcpy(dst + 3 * size, &one, size); // little-endian: the low bytes of the value
    }
}

// --- when an entry is uploaded ---------------------------------------------------------------

int make_fresh(Tex *e)
{
    if (!e->pub.mirrored || e->pub.gpu_owned)
        return 0;
    uint64_t now;
    if (!e->uploaded) {
        int ch = vk_mem_changed(e->key.addr, tex_storage_size(e), 0, &now);
        e->wgen = now;
        upload(e);
        return ch;
    }
    int ch = vk_mem_changed(e->key.addr, tex_storage_size(e), e->wgen, &now);
    e->last_ch = ch;
    e->wgen = now;
    if (ch)
        upload(e);
    return ch;
}

// --- one upload ------------------------------------------------------------------------------

// How the texels of an entry reach its image.
typedef struct UpPlan {
    int bw, bh, bpb;
    int cpu_astc, gpu_astc, check, widen;
    uint32_t levels, layers;
    uint32_t n;                 // regions
    VkBufferImageCopy *copies;  // per region
    VkAstcRegion *astc;         // per region, for the GPU decoder
    VkDeviceSize total;         // staging bytes
    VkDeviceSize decoded_total; // RGBA8 bytes of every region (check mode's read-back)
} UpPlan;

// The extent of level k, as the image holds it.
static VkExtent3D level_extent(const Tex *e, uint32_t k)
{
    uint32_t w = e->pub.width >> k, h = e->pub.height >> k, d = e->pub.depth >> k;
    VkExtent3D x = {w ? w : 1, h ? h : 1, d ? d : 1};
    if (e->pub.type == VK_IMAGE_TYPE_1D)
        x.height = 1;
    if (e->pub.type != VK_IMAGE_TYPE_3D)
        x.depth = 1;
    return x;
}

static uint64_t ceil_div(uint64_t a, uint64_t b)
{
    return (a + b - 1) / b;
}

// Bytes of a region's raw blocks: rows of blocks of the level, slice after slice.
static uint64_t raw_bytes(const UpPlan *p, VkExtent3D x)
{
    return ceil_div(x.width, p->bw) * p->bpb * x.depth * ceil_div(x.height, p->bh);
}

static uint64_t staged_bytes(const UpPlan *p, VkExtent3D x)
{
    uint64_t texels = (uint64_t)x.width * x.height * x.depth;
    if (p->cpu_astc)
        return texels * 4;
    if (p->widen)
        return texels * p->bpb / 3 * 4;
    return raw_bytes(p, x);
}

static int plan_upload(const Tex *e, UpPlan *p)
{
    memset(p, 0, sizeof *p);
    p->bpb = nvn_fmt_bpb(e->t.d.format, &p->bw, &p->bh);
    if (!p->bpb)
        return 0;
    int astc = e->f.astc_bw != 0;
    p->gpu_astc = astc && vk_astc_gpu();
    p->cpu_astc = astc && !p->gpu_astc;
    p->check = p->gpu_astc && vk_astc_mode() == VK_ASTC_CHECK;
    p->widen = e->f.expand_rgb;
    int linear = nvn_tex_is_linear(&e->t.d);
    p->levels = linear ? 1 : e->pub.levels;
    p->layers = linear ? 1 : e->pub.layers;
    p->n = p->levels * p->layers;
    p->copies = (VkBufferImageCopy *)calloc(p->n, sizeof *p->copies);
    p->astc = (VkAstcRegion *)calloc(p->n, sizeof *p->astc);
    if (!p->copies || !p->astc)
        rt_fatal("vk: out of memory for a texture upload");
    uint32_t i = 0;
    for (uint32_t k = 0; k < p->levels; k++) {
        VkExtent3D x = level_extent(e, k);
        for (uint32_t m = 0; m < p->layers; m++, i++) {
            VkBufferImageCopy *c = &p->copies[i];
            c->bufferOffset = p->total;
            c->imageSubresource = {e->pub.aspect, k, m, 1};
            c->imageExtent = x;
            p->astc[i] = VkAstcRegion{p->total, x.width, x.height, x.depth, k, m, {0, 0, 0}};
            p->total += (staged_bytes(p, x) + REGION_ALIGN - 1) & ~(VkDeviceSize)(REGION_ALIGN - 1);
            p->decoded_total += (uint64_t)x.width * x.height * x.depth * 4;
        }
    }
    return 1;
}

static void plan_free(UpPlan *p)
{
    free(p->copies);
    free(p->astc);
}

static void log_unreadable(const Tex *e)
{
    const tex_t *t = &e->t;
    pool_t p = {};
    if (t->pool)
        plat_mem_read(t->pool, &p, sizeof p);
    log_limited(&lim_unreadable,
                "texture %#llx mem %p fmt %#x target %d %ux%ux%u levels %u flags %#x stride %u "
                "tiles %u/%u layout %d: storage %#llx bytes, pool %p+%#llx (%#llx bytes, flags "
                "%#x) is not readable; not uploaded",
                (unsigned long long)e->key.addr, (void *)(uintptr_t)t->mem, t->d.format,
                t->d.target, t->d.width, t->d.height, t->d.depth, t->d.levels, t->d.flags,
                t->d.stride, e->L.tileH, e->L.tileD, t->has_layout, (unsigned long long)e->L.size,
                (void *)(uintptr_t)p.mem, (unsigned long long)t->off, (unsigned long long)p.size,
                p.flags);
}

// De-swizzles region i of the plan into dst (raw rows pitch bytes apart): queued for a worker
// when large and allowed, else at once.
static void deswizzle_region(const Tex *e, const UpPlan *p, uint32_t i, uint8_t *dst, int queue)
{
    const VkBufferImageCopy *c = &p->copies[i];
    VkExtent3D x = c->imageExtent;
    TexJob j = {};
    j.d = e->t.d;
    j.lv = c->imageSubresource.mipLevel;
    j.ly = c->imageSubresource.baseArrayLayer;
    j.mem = e->key.addr;
    j.dst = dst;
    j.rb = (uint32_t)(ceil_div(x.width, p->bw) * p->bpb);
    j.raw = raw_bytes(p, x);
    j.addr = e->key.addr;
    if (queue && j.raw >= ASYNC_MIN_BYTES && tj_enabled())
        tj_add(&j);
    else
        tj_run(&j);
}

// Decodes region i's raw blocks slice by slice into tight RGBA8 at dst.
static void decode_astc(const Tex *e, const UpPlan *p, uint32_t i, const uint8_t *raw, uint8_t *dst)
{
    VkExtent3D x = p->copies[i].imageExtent;
    uint64_t slice_raw = ceil_div(x.width, p->bw) * p->bpb * ceil_div(x.height, p->bh);
    uint64_t slice_rgba = (uint64_t)x.width * x.height * 4;
    uint64_t t0 = perf_begin();
    for (uint32_t z = 0; z < x.depth; z++)
        astc_decode_ldr_mt(raw + z * slice_raw, x.width, x.height, p->bw, p->bh,
                           e->f.astc_srgb != 0, dst + z * slice_rgba);
    perf_end(PERF_ASTC, t0);
}

// Fills every region of the staging memory; check (when not null) receives a copy of the raw
// bytes of GPU-decoded regions.
static void fill_staging(const Tex *e, UpPlan *p, uint8_t *stg, uint8_t *check)
{
    for (uint32_t i = 0; i < p->n; i++) {
        VkBufferImageCopy *c = &p->copies[i];
        VkExtent3D x = c->imageExtent;
        uint8_t *dst = stg + c->bufferOffset;
        if (!p->cpu_astc && !p->widen) {
            deswizzle_region(e, p, i, dst, !p->check);
            if (check)
                memcpy(check + c->bufferOffset, dst, raw_bytes(p, x));
            c->bufferRowLength = (uint32_t)ceil_div(x.width, p->bw) * p->bw;
            c->bufferImageHeight = (uint32_t)ceil_div(x.height, p->bh) * p->bh;
            continue;
        }
        uint64_t raw = raw_bytes(p, x);
        uint8_t *tmp = (uint8_t *)malloc(raw ? raw : 1);
        if (!tmp)
            rt_fatal("vk: out of memory for a texture upload");
        deswizzle_region(e, p, i, tmp, 0);
        if (p->cpu_astc)
            decode_astc(e, p, i, tmp, dst);
        else
            expand_rgb(tmp, dst, (size_t)x.width * x.height * x.depth, e->t.d.format);
        free(tmp);
        c->bufferRowLength = x.width;
        c->bufferImageHeight = x.height;
    }
}

// Records the copy (or the GPU decode) of the staging buffer into the image: 0 when a GPU decode
// could not be recorded and the image is left as it was.
static int record_upload(const Tex *e, const UpPlan *p, VkCommandBuffer cb, VkBuffer stg,
                         VkBuffer readback)
{
    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    int recorded = 1;
    if (p->gpu_astc) {
        recorded =
            vk_astc_record(cb, stg, p->total, p->astc, (int)p->n, (uint32_t)p->bw, (uint32_t)p->bh,
                           e->f.astc_srgb, e->pub.image, e->pub.aspect, readback);
        if (!recorded)
            log_limited(&lim_astc_gpu,
                        "ASTC texture %#llx (fmt %#x %ux%u) not decoded on the GPU: left as it was",
                        (unsigned long long)e->key.addr, e->t.d.format, e->pub.width,
                        e->pub.height);
    } else {
        rc_vkCmdCopyBufferToImage(cb, stg, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, p->n, p->copies);
    }
    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    return recorded;
}

// Check mode: the GPU's decode against the CPU's, region by region.
static void check_astc(const Tex *e, const UpPlan *p, const uint8_t *raw, const uint8_t *gpu)
{
    uint64_t differ = 0, compared = 0, first_texel = 0;
    int first_region = -1;
    uint32_t cpu_v = 0, gpu_v = 0;
    uint64_t at = 0;
    for (uint32_t i = 0; i < p->n; i++) {
        VkExtent3D x = p->copies[i].imageExtent;
        uint64_t texels = (uint64_t)x.width * x.height * x.depth;
        uint8_t *cpu = (uint8_t *)malloc(texels * 4);
        if (!cpu)
            rt_fatal("vk: out of memory for an ASTC check");
        uint64_t slice_raw = ceil_div(x.width, p->bw) * p->bpb * ceil_div(x.height, p->bh);
        for (uint32_t z = 0; z < x.depth; z++)
            astc_decode_ldr(raw + p->copies[i].bufferOffset + z * slice_raw, x.width, x.height,
                            p->bw, p->bh, e->f.astc_srgb != 0,
                            cpu + (uint64_t)z * x.width * x.height * 4);
        for (uint64_t t = 0; t < texels; t++) {
            if (memcmp(cpu + 4 * t, gpu + at + 4 * t, 4) == 0)
                continue;
            if (!differ++) {
                first_region = (int)i;
                first_texel = t;
                memcpy(&cpu_v, cpu + 4 * t, 4);
                memcpy(&gpu_v, gpu + at + 4 * t, 4);
            }
        }
        compared += texels;
        at += texels * 4;
        free(cpu);
    }
    astc_checked++;
    astc_texels += compared;
    if (differ) {
        astc_differ++;
        log_limited(&lim_astc_check,
                    "ASTC check: texture %#llx fmt %#x %ux%u: %llu texels differ, first region %d "
                    "texel %llu cpu %08x gpu %08x",
                    (unsigned long long)e->key.addr, e->t.d.format, e->pub.width, e->pub.height,
                    (unsigned long long)differ, first_region, (unsigned long long)first_texel,
                    cpu_v, gpu_v);
    }
    if (astc_checked == 1 || differ || astc_checked % 64 == 0)
        rt_log("vk: ASTC check: %llu textures, %llu texels compared, %llu textures differ",
               (unsigned long long)astc_checked, (unsigned long long)astc_texels,
               (unsigned long long)astc_differ);
}

static void count_upload(Tex *e, uint64_t t0)
{
    uint64_t ns = plat_now_ns() - t0;
    if (e->uploaded) {
        n_reuploads++;
        perf_count(PERF_CNT_TEX_REUP);
        ru_n++;
        ru_bytes += tex_storage_size(e);
        ru_ns += ns;
        if (e->wt_n) {
            ru_wt_n++;
            ru_wt_bytes += tex_storage_size(e);
            ru_wt_ns += ns;
            if (rt_trace & RT_TRACE_PERF)
                rt_log("perf: frame %llu: re-upload after %u WriteTexels: texture %#llx fmt %#x "
                       "%ux%u, %.1f KiB, %.3f ms",
                       (unsigned long long)gfx_counters.frames, e->wt_n,
                       (unsigned long long)e->key.addr, e->t.d.format, e->pub.width, e->pub.height,
                       (double)tex_storage_size(e) / 1024.0, (double)ns / 1e6);
        }
    } else {
        n_uploads++;
        perf_count(PERF_CNT_TEX_UP);
    }
    e->wt_n = 0;
    e->uploaded = 1;
    e->n_up++;
    perf_end(PERF_TEX, t0);
}

void upload(Tex *e)
{
    if (!e->f.vk || !e->t.mem)
        return;
    // Every page of the storage, not only its ends: a hole in the middle would fault the copy.
    uint64_t size = tex_storage_size(e);
    if (!size || !plat_mem_readable(e->key.addr, size)) {
        log_unreadable(e);
        return;
    }
    uint64_t t0 = perf_begin();
    UpPlan p;
    if (!plan_upload(e, &p))
        return;
    VkCommandBuffer cb = vk_upload_begin();
    VkBuffer stg_buf;
    uint8_t *stg = (uint8_t *)vk_staging(p.total, &stg_buf, NULL);
    VkBuffer rb_buf = VK_NULL_HANDLE;
    VmaAllocation rb_alloc = VK_NULL_HANDLE;
    uint8_t *rb = NULL, *raw_copy = NULL;
    if (p.check) {
        rb = (uint8_t *)vk_staging(p.decoded_total, &rb_buf, &rb_alloc);
        raw_copy = (uint8_t *)malloc(p.total);
        if (!raw_copy)
            rt_fatal("vk: out of memory for an ASTC check");
    }
    fill_staging(e, &p, stg, raw_copy);
    int recorded = record_upload(e, &p, cb, stg_buf, rb_buf);
    vk_upload_end();
    if (p.check) {
        vk_upload_flush(1);
        vmaInvalidateAllocation(vk_ctx()->vma, rb_alloc, 0, VK_WHOLE_SIZE);
        if (recorded)
            check_astc(e, &p, raw_copy, rb);
        vmaDestroyBuffer(vk_ctx()->vma, rb_buf, rb_alloc);
        free(raw_copy);
    }
    plan_free(&p);
    count_upload(e, t0);
}
