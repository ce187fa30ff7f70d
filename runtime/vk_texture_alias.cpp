// Texture aliases and stale copies: what a new registry image starts with when older images lie
// over the same storage. Games give a render target's memory a second texture object with another
// description, or describe the same texture again with another swizzle; on the console both read
// the same bytes, here each is its own image. So a new image copies a live compatible image that
// holds GPU-rendered texels (an alias), or takes the guest storage bytes with the rows that
// GPU-written linear images of another shape hold on top (a stale copy), or starts as created.
// Runs inside the registry's entry creation, under its lock, before the entry is inserted.
#include <stdlib.h>
#include <string.h>

#include "core/perf.h"
#include "core/rt_core.h"
#include "runtime/tex.h"
#include "runtime/vk.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_memory_internal.h"
#include "runtime/vk_rec.h"
#include "runtime/vk_texture_internal.h"

enum : int { STALE_MAX = 4, STALE_REGIONS_MAX = 65536 };
enum : uint64_t { STALE_TEXELS_MAX = 0x1000000 };

// The first five are logged and cleared per 60 frames by the registry; n_stale_total only grows.
uint64_t n_alias_copied, n_alias_upload, n_alias_uninit, n_alias_stale, n_alias_stale_copied,
    n_stale_total;
static int log_stale;

uint64_t vk_texture_stale_refusals(void)
{
    vk_texture_lock();
    uint64_t n = n_stale_total;
    vk_texture_unlock();
    return n;
}

// --- what images have in common ------------------------------------------------------------------

typedef struct ImgBlock {
    uint32_t bytes; // 0: the image's texels are not the storage's blocks
    uint32_t bw, bh;
} ImgBlock;

// How the image holds a block of its storage.
static ImgBlock img_block(const Tex *e)
{
    if (e->f.astc_bw)
        return ImgBlock{4, 1, 1};
    int bw, bh;
    int bpb = nvn_fmt_bpb(e->t.d.format, &bw, &bh);
    if (e->f.expand_rgb)
        return ImgBlock{(uint32_t)bpb / 3 * 4, 1, 1};
    if (e->f.vk != e->f.ideal)
        return ImgBlock{0, 1, 1};
    return ImgBlock{(uint32_t)bpb, (uint32_t)bw, (uint32_t)bh};
}

static int depth_or_stencil(const Tex *e)
{
    return e->f.depth || e->f.stencil;
}

static int alias_compatible(const Tex *a, const Tex *b)
{
    ImgBlock ba = img_block(a), bb = img_block(b);
    return !depth_or_stencil(a) && !depth_or_stencil(b) && a->pub.samples <= 1 &&
           b->pub.samples <= 1 && a->pub.type == b->pub.type && a->pub.width == b->pub.width &&
           a->pub.height == b->pub.height && a->pub.depth == b->pub.depth &&
           a->pub.levels == b->pub.levels && a->pub.layers == b->pub.layers &&
           tex_storage_size(a) == tex_storage_size(b) &&
           nvn_tex_is_linear(&a->t.d) == nvn_tex_is_linear(&b->t.d) && ba.bytes &&
           ba.bytes == bb.bytes && ba.bw == bb.bw && ba.bh == bb.bh;
}

// GPU-written texels not yet in storage, over storage the CPU has not rewritten since.
static int pending_gpu_texels(const Tex *p)
{
    return p->pub.mirrored && p->pub.gpu_owned && p->gpu_dirty && tex_rewritten_since_gpu(p) == 0;
}

static int alias_has_gpu_content(const Tex *p)
{
    return p->pub.gpu_owned && (!p->pub.mirrored || pending_gpu_texels(p));
}

static int same_but_swizzle(const Tex *a, const Tex *b)
{
    TexKey ka = a->key, kb = b->key;
    ka.d.swizzle_r = ka.d.swizzle_g = ka.d.swizzle_b = ka.d.swizzle_a = 0;
    kb.d.swizzle_r = kb.d.swizzle_g = kb.d.swizzle_b = kb.d.swizzle_a = 0;
    return memcmp(&ka, &kb, sizeof ka) == 0;
}

// --- the walk over the older images --------------------------------------------------------------

typedef struct Walk {
    Tex *src;
    Tex *stale[STALE_MAX];
    int nstale;
    int overflow;
    int live;
} Walk;

static int better_source(const Tex *e, const Tex *cand, const Tex *cur)
{
    int cand_close = same_but_swizzle(cand, e), cur_close = same_but_swizzle(cur, e);
    if (cand_close != cur_close)
        return cand_close;
    return cand->pub.mirrored && cur->pub.mirrored && cand->gpu_seq > cur->gpu_seq;
}

static void walk_chain_locked(Tex *e, Walk *w)
{
    int aliases = tex_alias_on();
    for (Tex *p = (Tex *)nvn_hm_get(&by_addr, &e->key.addr), *next; p; p = next) {
        next = p->next_at;
        // Creating a texture over an address ends the released ones there.
        if (p->released) {
            destroy_tex(p);
            continue;
        }
        w->live = 1;
        if (aliases && alias_compatible(e, p)) {
            if (alias_has_gpu_content(p) && (!w->src || better_source(e, p, w->src)))
                w->src = p;
        } else if (pending_gpu_texels(p)) {
            if (w->nstale < STALE_MAX)
                w->stale[w->nstale++] = p;
            else
                w->overflow = 1;
        }
    }
    if (w->live)
        perf_count(PERF_CNT_TEX_ALIAS);
}

// --- alias copies --------------------------------------------------------------------------------

static uint32_t mip(uint32_t s, uint32_t level)
{
    uint32_t v = s >> level;
    return v ? v : 1;
}

static uint64_t round_up(uint64_t v, uint64_t to)
{
    return (v + to - 1) / to * to;
}

static void image_barrier_undefined_to_general(VkCommandBuffer cb, const Tex *e)
{
    VkMemoryBarrier2 mb = {};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    mb.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT;
    VkImageMemoryBarrier2 ib = {};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    ib.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    ib.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    ib.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = e->pub.image;
    ib.subresourceRange = {e->pub.aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    VkDependencyInfo dep = {};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &ib;
    rc_vkCmdPipelineBarrier2(cb, &dep);
}

// Barriers go through the recorder, since the replay's command buffer may be the one it records.
static void barrier_to_copies(VkCommandBuffer cb, VkAccessFlags2 dst)
{
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                       VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COPY_BIT, dst);
}

static void barrier_from_copies(VkCommandBuffer cb)
{
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                       VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// One region per level and layer of both, each level's texels in whole blocks of the image, one
// after another in the buffer; the total size.
static VkDeviceSize alias_regions(const Tex *e, const Tex *src, VkBufferImageCopy **out,
                                  uint32_t *n)
{
    ImgBlock b = img_block(e);
    uint32_t levels = e->pub.levels < src->pub.levels ? e->pub.levels : src->pub.levels;
    uint32_t layers = e->pub.layers < src->pub.layers ? e->pub.layers : src->pub.layers;
    VkBufferImageCopy *r = (VkBufferImageCopy *)calloc((size_t)levels * layers, sizeof *r);
    if (!r)
        rt_fatal("vk: out of memory for an alias copy");
    VkDeviceSize at = 0;
    uint32_t k = 0;
    for (uint32_t lv = 0; lv < levels; lv++)
        for (uint32_t ly = 0; ly < layers; ly++, k++) {
            uint32_t w = mip(e->pub.width, lv), h = mip(e->pub.height, lv);
            uint32_t d = mip(e->pub.depth, lv);
            r[k].bufferOffset = at;
            r[k].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, lv, ly, 1};
            r[k].imageExtent = {w, h, d};
            at += round_up(
                (VkDeviceSize)(w + b.bw - 1) / b.bw * b.bytes * d * ((h + b.bh - 1) / b.bh), 16);
        }
    *out = r;
    *n = k;
    return at;
}

// The new mirrored image now holds GPU content the storage does not.
static void own_gpu_content_locked(Tex *e, const Tex *src)
{
    uint64_t now;
    vk_mem_changed(e->pub.addr, tex_storage_size(e), 0, &now);
    e->wgen = now;
    e->uploaded = 1;
    e->pub.gpu_owned = 1;
    uint64_t fence = vk_exec_recording_fence();
    if (fence > e->wr_fence)
        e->wr_fence = fence;
    mark_gpu_written_as(e, fence, src->gpu_seq ? src->gpu_seq : ++gpu_writes);
}

// 1 when the copy was recorded; 0 with *no_recording 1 when there is no recording to add it to.
static int alias_copy_locked(Tex *e, Tex *src, int *no_recording)
{
    int reopen;
    VkCommandBuffer cb = vk_exec_inline_begin(&reopen);
    *no_recording = !cb;
    if (!cb)
        return 0;
    VkBufferImageCopy *regions;
    uint32_t n;
    VkDeviceSize size = alias_regions(e, src, &regions, &n);
    VkBuffer buf = vk_exec_inline_buffer(size);
    if (!buf) {
        vk_exec_inline_end(reopen);
        free(regions);
        return 0;
    }
    barrier_to_copies(cb, VK_ACCESS_2_TRANSFER_READ_BIT);
    rc_vkCmdCopyImageToBuffer(cb, src->pub.image, VK_IMAGE_LAYOUT_GENERAL, buf, n, regions);
    image_barrier_undefined_to_general(cb, e);
    rc_vkCmdCopyBufferToImage(cb, buf, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, n, regions);
    barrier_from_copies(cb);
    vk_exec_inline_end(reopen);
    free(regions);
    n_alias_copied++;
    if (e->pub.mirrored)
        own_gpu_content_locked(e, src);
    return 1;
}

// --- stale copies --------------------------------------------------------------------------------

// A mirrored linear 2D image of one level and layer whose texels are its storage's, 4 to 16 bytes
// each.
static int stale_linear(const Tex *e, uint32_t *bpb)
{
    ImgBlock b = img_block(e);
    *bpb = b.bytes;
    return !depth_or_stencil(e) && !e->f.astc_bw && !e->f.expand_rgb && e->pub.samples == 1 &&
           e->pub.mirrored && e->pub.type == VK_IMAGE_TYPE_2D && e->pub.levels == 1 &&
           e->pub.layers == 1 && e->pub.depth == 1 && nvn_tex_is_linear(&e->t.d) && b.bw == 1 &&
           b.bh == 1 && b.bytes >= 4 && b.bytes <= 16 && b.bytes % 4 == 0;
}

static uint64_t linear_pitch(const Tex *e)
{
    return e->t.d.stride ? e->t.d.stride : nvn_tex_linear_stride(&e->t.d);
}

// The row regions that copy src's texels into the rows of e they overlap in storage: regions is
// filled when not null; the count, which stops after STALE_REGIONS_MAX + 1.
static uint32_t stale_regions(const Tex *e, const Tex *src, uint32_t bpb,
                              VkBufferImageCopy *regions)
{
    uint64_t pn = linear_pitch(e), ps = linear_pitch(src);
    uint64_t an = e->pub.addr, as = src->pub.addr;
    uint64_t wn = (uint64_t)e->pub.width * bpb, ws = (uint64_t)src->pub.width * bpb;
    uint32_t n = 0;
    for (uint64_t y = 0; y < e->pub.height; y++) {
        uint64_t lo = an + y * pn, hi = lo + wn;
        // The source rows that range can touch, and two more each way.
        int64_t first = ((int64_t)lo - (int64_t)as) / (int64_t)ps - 2;
        int64_t last = ((int64_t)hi - (int64_t)as) / (int64_t)ps + 2;
        if (first < 0)
            first = 0;
        if (last > (int64_t)src->pub.height - 1)
            last = (int64_t)src->pub.height - 1;
        for (int64_t ys = first; ys <= last; ys++) {
            uint64_t slo = as + (uint64_t)ys * ps, shi = slo + ws;
            uint64_t ilo = lo > slo ? lo : slo, ihi = hi < shi ? hi : shi;
            // Rows whose texels do not line up are left to the storage bytes.
            if (ilo >= ihi || (ilo - lo) % bpb || (ilo - slo) % bpb)
                continue;
            if (n > STALE_REGIONS_MAX)
                return n;
            if (regions) {
                VkBufferImageCopy *r = &regions[n];
                memset(r, 0, sizeof *r);
                r->bufferOffset = bpb * ((uint64_t)ys * src->pub.width + (ilo - slo) / bpb);
                r->imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
                r->imageOffset = {(int32_t)((ilo - lo) / bpb), (int32_t)y, 0};
                r->imageExtent = {(uint32_t)((ihi - ilo) / bpb), 1, 1};
            }
            n++;
        }
    }
    return n;
}

// The region counts of the sources; 0 when the stale copy must be abandoned.
static int stale_plan(const Tex *e, Tex **src, int n, uint32_t bpb, uint32_t *counts)
{
    uint32_t total = 0;
    for (int i = 0; i < n; i++) {
        uint32_t sb;
        if (!stale_linear(src[i], &sb) || sb != bpb)
            return 0;
        counts[i] = stale_regions(e, src[i], bpb, NULL);
        uint64_t texels = (uint64_t)bpb * src[i]->pub.width * src[i]->pub.height;
        if (counts[i] > STALE_REGIONS_MAX || (counts[i] && texels > STALE_TEXELS_MAX))
            return 0;
        total += counts[i];
    }
    return total > 0;
}

static void stale_copy_one(VkCommandBuffer cb, Tex *e, Tex *src, uint32_t bpb, uint32_t count,
                           VkBuffer buf)
{
    VkBufferImageCopy whole = {};
    whole.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    whole.imageExtent = {src->pub.width, src->pub.height, 1};
    VkBufferImageCopy *regions = (VkBufferImageCopy *)calloc(count, sizeof *regions);
    if (!regions)
        rt_fatal("vk: out of memory for a stale copy");
    stale_regions(e, src, bpb, regions);
    barrier_to_copies(cb, VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT);
    rc_vkCmdCopyImageToBuffer(cb, src->pub.image, VK_IMAGE_LAYOUT_GENERAL, buf, 1, &whole);
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    rc_vkCmdCopyBufferToImage(cb, buf, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, count, regions);
    barrier_from_copies(cb);
    free(regions);
}

// 1 when the storage was uploaded and the stale rows copied over it; *inited tells whether the
// image was initialised on the way.
static int stale_copy_locked(Tex *e, Tex **src, int n, int *inited)
{
    uint32_t bpb, counts[STALE_MAX];
    VkBuffer bufs[STALE_MAX] = {};
    if (!stale_linear(e, &bpb))
        return 0;
    sort_by_gpu_seq(src, n);
    if (!stale_plan(e, src, n, bpb, counts))
        return 0;
    int reopen;
    VkCommandBuffer cb = vk_exec_inline_begin(&reopen);
    if (!cb)
        return 0;
    for (int i = 0; i < n; i++)
        if (counts[i] && !(bufs[i] = vk_exec_inline_buffer((VkDeviceSize)bpb * src[i]->pub.width *
                                                           src[i]->pub.height))) {
            vk_exec_inline_end(reopen);
            return 0;
        }
    uint64_t now;
    vk_mem_changed(e->pub.addr, tex_storage_size(e), 0, &now);
    e->wgen = now;
    init_image(e);
    *inited = 1;
    upload(e);
    if (!e->uploaded) {
        vk_exec_inline_end(reopen);
        return 0;
    }
    for (int i = 0; i < n; i++)
        if (counts[i])
            stale_copy_one(cb, e, src[i], bpb, counts[i], bufs[i]);
    vk_exec_inline_end(reopen);
    n_alias_stale_copied++;
    return 1;
}

// --- settling a new image ------------------------------------------------------------------------

void alias_settle(Tex *e)
{
    Walk w = {};
    walk_chain_locked(e, &w);
    // With aliases off the image was initialised when it was made.
    if (!tex_alias_on())
        return;
    int try_stale = 1;
    if (w.src) {
        int no_recording;
        if (alias_copy_locked(e, w.src, &no_recording))
            return;
        // Outside a recording nothing can be copied, stale rows neither.
        try_stale = !no_recording;
    }
    int inited = 0;
    if (try_stale && w.nstale && !w.overflow && stale_copy_locked(e, w.stale, w.nstale, &inited))
        return;
    if (!inited)
        init_image(e);
    if (!w.live)
        return;
    if (e->pub.mirrored)
        n_alias_upload++;
    else
        n_alias_uninit++;
    if (w.nstale || w.overflow) {
        n_alias_stale++;
        n_stale_total++;
        log_limited(&log_stale,
                    "texture %#llx (%ux%u, format %#x): its storage is shared with a "
                    "GPU-written texture of another shape that is not written back "
                    "yet; the new texture uploads the storage bytes, which may be "
                    "older than that render",
                    (unsigned long long)e->pub.addr, e->pub.width, e->pub.height,
                    (unsigned)e->t.d.format);
    }
}
