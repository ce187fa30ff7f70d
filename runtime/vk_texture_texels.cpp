// Texel access: the NVN texel reads and writes (ReadTexels, WriteTexels through the back end) and
// the moves of checked boxes between the caller's rows, guest storage and the registry's images.
// A box is checked against the texture's layout before any size is taken from it, so no number
// the game passes reaches a buffer or a copy unchecked. Everything here runs under the registry
// lock; the image paths wait for the GPU while they hold it.
#include <stdlib.h>
#include <string.h>

#include "core/rt_core.h"
#include "runtime/platform/platform.h"
#include "runtime/tex.h"
#include "runtime/vk.h"
#include "runtime/vk_memory_internal.h"
#include "runtime/vk_rec.h"
#include "runtime/vk_texture_internal.h"

static int log_invalid_read, log_invalid_write, log_outside_level, log_astc_read, log_packed_ds,
    log_outside_texture, log_astc_write, log_storage;

static uint64_t round_up(uint64_t v, uint64_t to)
{
    return (v + to - 1) / to * to;
}

static uint32_t level_extent(uint32_t s, uint32_t level)
{
    uint32_t v = s >> level;
    return v ? v : 1;
}

// The layers, or slices of a 3D texture, that a box may reach at level 0.
static uint64_t depth_limit(const nvn_texdesc *d, const nvn_texlayout *L)
{
    uint64_t z = d->target == NVN_TEXTURE_TARGET_3D ? (d->depth ? d->depth : 1) : L->layers;
    return z ? z : 1;
}

int region_of(const tex_t *t, const view_t *v, const NVNcopyRegion *r, uint64_t row, uint64_t img,
              Region *g)
{
    nvn_texlayout L;
    nvn_tex_layout(&t->d, &L);
    int bw, bh;
    int bpb = nvn_fmt_bpb(t->d.format, &bw, &bh);
    // bpb 0 in the layout: an unknown format, or a texture beyond the console's limits.
    if (!L.bpb || !bpb || r->width <= 0 || r->height <= 0 || r->depth < 0 || r->xoffset < 0 ||
        r->yoffset < 0 || r->zoffset < 0 || r->xoffset % bw || r->yoffset % bh)
        return 0;
    // The box lies inside level 0's extent (whole blocks) and depth: every size below is then
    // bounded by the checked layout, whatever the game passed.
    uint64_t nz = r->depth > 1 ? (uint64_t)r->depth : 1;
    if ((uint64_t)r->xoffset + r->width > round_up(t->d.width, bw) ||
        (uint64_t)r->yoffset + r->height > round_up(t->d.height ? t->d.height : 1, bh) ||
        (uint64_t)r->zoffset + nz > depth_limit(&t->d, &L))
        return 0;
    g->level = v && v->set_levels ? v->base_level : 0;
    g->layer0 = v && v->set_layers ? v->min_layer : 0;
    g->nz = (int)nz;
    g->is3d = t->d.target == NVN_TEXTURE_TARGET_3D;
    g->bw = bw;
    g->bh = bh;
    g->bpb = bpb;
    g->wb = (size_t)(r->width + bw - 1) / bw * bpb;
    g->hb = (size_t)(r->height + bh - 1) / bh;
    g->row = row ? row : g->wb;
    g->img = img ? img : g->hb * g->row;
    g->x0 = (size_t)bpb * (r->xoffset / bw);
    g->y0 = r->yoffset / bh;
    return 1;
}

size_t vk_texture_texel_span(const tex_t *t, const view_t *v, const NVNcopyRegion *r, uint64_t row,
                             uint64_t img)
{
    Region g;
    if (!t || !r || !region_of(t, v, r, row, img, &g))
        return 0;
    return (size_t)(g.nz - 1) * g.img + (g.hb - 1) * g.row + g.wb;
}

void tex_level_box(const nvn_texdesc *d, uint32_t level, uint32_t layer, view_t *v,
                   NVNcopyRegion *r)
{
    memset(v, 0, sizeof *v);
    v->set_levels = v->set_layers = 1;
    v->base_level = (uint8_t)level;
    v->nlevels = 1;
    v->min_layer = (uint16_t)layer;
    v->nlayers = 1;
    int one_d = d->target == NVN_TEXTURE_TARGET_1D || d->target == NVN_TEXTURE_TARGET_1D_ARRAY;
    memset(r, 0, sizeof *r);
    r->width = (int32_t)level_extent(d->width, level);
    r->height = one_d ? 1 : (int32_t)level_extent(d->height ? d->height : 1, level);
    r->depth = d->target == NVN_TEXTURE_TARGET_3D
                   ? (int32_t)level_extent(d->depth ? d->depth : 1, level)
                   : 1;
}

void tex_level_span(const Tex *e, uint32_t *levels, uint32_t *layers)
{
    *levels = e->pub.levels;
    *layers = e->pub.type == VK_IMAGE_TYPE_3D ? 1 : e->pub.layers;
    if (nvn_tex_is_linear(&e->t.d))
        *levels = *layers = 1;
}

void zero_rows(const Region *g, uint8_t *dst)
{
    for (int i = 0; i < g->nz; i++)
        for (size_t j = 0; j < g->hb; j++)
            memset(dst + (size_t)i * g->img + j * g->row, 0, g->wb);
}

// --- guest storage -------------------------------------------------------------------------------

// Slice i of the box: a slice of a 3D level, else a layer.
static void slice_at(const Region *g, const NVNcopyRegion *r, int i, uint32_t *layer, uint32_t *z)
{
    if (g->is3d) {
        *layer = g->layer0;
        *z = (uint32_t)(r->zoffset + i);
    } else {
        *layer = g->layer0 + (uint32_t)(r->zoffset + i);
        *z = 0;
    }
}

int tex_storage_readable(const tex_t *t)
{
    nvn_texlayout L;
    nvn_tex_layout(&t->d, &L);
    return t->mem && L.size && t->mem < PLAT_GUEST_LIMIT && L.size <= PLAT_GUEST_LIMIT - t->mem &&
           plat_mem_readable(t->mem, (size_t)L.size);
}

int storage_texels(const tex_t *t, const Region *g, const NVNcopyRegion *r, uint8_t *mem, int write)
{
    // Every page of the storage, not only its ends: a hole in the middle would fault.
    if (!tex_storage_readable(t)) {
        log_limited(&log_storage,
                    "texels of texture %#llx (format %#x): its storage is not "
                    "readable; not copied",
                    (unsigned long long)t->mem, (unsigned)t->d.format);
        return 0;
    }
    void *storage = (void *)(uintptr_t)t->mem;
    for (int i = 0; i < g->nz; i++) {
        uint32_t layer, z;
        slice_at(g, r, i, &layer, &z);
        if (nvn_texels_box(&t->d, g->level, layer, (uint32_t)g->x0, (uint32_t)g->y0, z,
                           (uint32_t)g->wb, (uint32_t)g->hb, storage, mem + (size_t)i * g->img,
                           g->row, !write) != 0)
            return 0;
    }
    return 1;
}

// --- images --------------------------------------------------------------------------------------

void shrink_rgb(const uint8_t *src, uint8_t *dst, size_t texels, int bpb)
{
    size_t comp = (size_t)bpb / 3;
    for (size_t i = 0; i < texels; i++)
        memcpy(dst + i * bpb, src + i * comp * 4, (size_t)bpb);
}

// How a box moves between the caller's rows and the image.
typedef struct Move {
    Tex *e;
    const Region *g;
    VkImageAspectFlags aspect;
    uint32_t x, y, z;   // texel offset of the box in the level
    uint32_t w, h;      // texel extent of the box, clipped to the level
    int astc_cpu;       // an ASTC texture decoded on the CPU
    int astc_gpu;       // an ASTC texture the compute decoder writes
    int widened;        // three components held as four
    size_t slice_bytes; // staging bytes of one slice
} Move;

static int image_aspect(const Tex *e, int write, VkImageAspectFlags *aspect)
{
    int format = e->t.d.format;
    if (e->f.astc_bw && !write) {
        log_limited(&log_astc_read,
                    "ReadTexels of ASTC texture %#llx: the image holds decoded RGBA8; "
                    "zeros returned",
                    (unsigned long long)e->pub.addr);
        return 0;
    }
    if (format == NVN_FORMAT_STENCIL8) {
        *aspect = VK_IMAGE_ASPECT_STENCIL_BIT;
    } else if (format == NVN_FORMAT_DEPTH16 || format == NVN_FORMAT_DEPTH32F) {
        *aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
    } else if (e->f.depth || e->f.stencil) {
        log_limited(&log_packed_ds, "texels of packed depth-stencil format %#x are not copied",
                    (unsigned)format);
        return 0;
    } else {
        *aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    }
    return 1;
}

// A block-compressed box covers whole blocks, except where it reaches the level's edge: the copy
// then ends at the edge, as Vulkan requires.
static uint64_t clip_to_blocks(uint64_t at, uint64_t n, uint32_t edge, uint32_t block)
{
    uint64_t whole = round_up(n, block);
    if (at >= edge || at + whole > round_up(edge, block))
        return n;
    return at + whole > edge ? edge - at : whole;
}

// The box in texels of the level, clipped where a block-compressed box runs past the level's edge
// but not past that edge rounded up to whole blocks; 0 (logged) when it is not inside the level.
static int place_box(Move *m, const NVNcopyRegion *r)
{
    const Tex *e = m->e;
    const Region *g = m->g;
    uint32_t lw = level_extent(e->pub.width, g->level), lh = level_extent(e->pub.height, g->level);
    uint32_t ld = g->is3d ? level_extent(e->pub.depth, g->level) : 1;
    uint64_t w = (uint64_t)r->width, h = (uint64_t)r->height;
    uint64_t x = (uint64_t)r->xoffset, y = (uint64_t)r->yoffset;
    if ((g->bw > 1 || g->bh > 1) && !m->astc_cpu && !m->astc_gpu && !m->widened) {
        w = clip_to_blocks(x, w, lw, (uint32_t)g->bw);
        h = clip_to_blocks(y, h, lh, (uint32_t)g->bh);
    }
    uint64_t slices_end = (uint64_t)(g->is3d ? 0 : g->layer0) + r->zoffset + g->nz;
    int inside = g->level < e->pub.levels && x + w <= lw && y + h <= lh &&
                 slices_end <= (g->is3d ? ld : e->pub.layers) && e->pub.samples == 1;
    if (!inside) {
        log_limited(&log_outside_texture,
                    "texels %d,%d,%d %ux%ux%d of level %u are outside texture %#llx "
                    "(%ux%u, %u samples): not copied",
                    r->xoffset, r->yoffset, r->zoffset, (unsigned)r->width, (unsigned)r->height,
                    g->nz, g->level, (unsigned long long)e->pub.addr, e->pub.width, e->pub.height,
                    e->pub.samples);
        return 0;
    }
    m->x = (uint32_t)x;
    m->y = (uint32_t)y;
    m->z = (uint32_t)r->zoffset;
    m->w = (uint32_t)w;
    m->h = (uint32_t)h;
    return 1;
}

static VkBufferImageCopy slice_copy(const Move *m, int i)
{
    const Region *g = m->g;
    VkBufferImageCopy c = {};
    c.bufferOffset = (VkDeviceSize)i * m->slice_bytes;
    c.imageSubresource.aspectMask = m->aspect;
    c.imageSubresource.mipLevel = g->level;
    c.imageSubresource.baseArrayLayer = g->is3d ? 0 : g->layer0 + m->z + (uint32_t)i;
    c.imageSubresource.layerCount = 1;
    c.imageOffset = {(int32_t)m->x, (int32_t)m->y, g->is3d ? (int32_t)(m->z + i) : 0};
    c.imageExtent = {m->w, m->h, 1};
    return c;
}

// The caller's slice i into staging, in the form the image holds.
static void fill_slice(const Move *m, const uint8_t *mem, int i, uint8_t *stage, uint8_t *blocks)
{
    const Region *g = m->g;
    const uint8_t *src = mem + (size_t)i * g->img;
    uint8_t *raw = m->astc_cpu || m->widened ? blocks : stage;
    for (size_t j = 0; j < g->hb; j++)
        memcpy(raw + j * g->wb, src + j * g->row, g->wb);
    if (m->astc_cpu)
        astc_decode_ldr_mt(blocks, m->w, m->h, g->bw, g->bh, m->e->f.astc_srgb != 0, stage);
    else if (m->widened)
        expand_rgb(blocks, stage, (size_t)m->w * m->h, m->e->t.d.format);
}

// Staging slice i out to the caller's rows.
static void drain_slice(const Move *m, const uint8_t *stage, int i, uint8_t *mem)
{
    const Region *g = m->g;
    uint8_t *dst = mem + (size_t)i * g->img;
    size_t tight = m->widened ? (size_t)m->w * g->bpb : g->wb;
    for (size_t j = 0; j < g->hb; j++) {
        const uint8_t *row = stage + j * (m->widened ? (size_t)m->w * (g->bpb / 3) * 4 : g->wb);
        if (m->widened)
            shrink_rgb(row, dst + j * g->row, m->w, g->bpb);
        else
            memcpy(dst + j * g->row, row, tight);
    }
}

static void record_write(const Move *m, VkCommandBuffer cb, VkBuffer buf, VkDeviceSize size,
                         const VkBufferImageCopy *copies)
{
    const Tex *e = m->e;
    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_SHADER_WRITE_BIT);
    if (m->astc_gpu) {
        VkAstcRegion *regions = (VkAstcRegion *)calloc((size_t)m->g->nz, sizeof *regions);
        if (!regions)
            rt_fatal("vk: out of memory for a texel copy");
        for (int i = 0; i < m->g->nz; i++) {
            VkBufferImageCopy c = copies[i];
            regions[i] = {c.bufferOffset,
                          m->w,
                          m->h,
                          1,
                          c.imageSubresource.mipLevel,
                          c.imageSubresource.baseArrayLayer,
                          c.imageOffset};
        }
        if (!vk_astc_record(cb, buf, size, regions, m->g->nz, (uint32_t)m->g->bw,
                            (uint32_t)m->g->bh, e->f.astc_srgb, e->pub.image, m->aspect,
                            VK_NULL_HANDLE))
            log_limited(&log_astc_write,
                        "WriteTexels of ASTC texture %#llx not decoded on the GPU: left "
                        "as it was",
                        (unsigned long long)e->pub.addr);
        free(regions);
    } else {
        rc_vkCmdCopyBufferToImage(cb, buf, e->pub.image, VK_IMAGE_LAYOUT_GENERAL,
                                  (uint32_t)m->g->nz, copies);
    }
    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_SHADER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

static void record_read(const Move *m, VkCommandBuffer cb, VkBuffer buf,
                        const VkBufferImageCopy *copies)
{
    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    rc_vkCmdCopyImageToBuffer(cb, m->e->pub.image, VK_IMAGE_LAYOUT_GENERAL, buf, (uint32_t)m->g->nz,
                              copies);
    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
}

static int plan_move(Move *m, const NVNcopyRegion *r, int write)
{
    Tex *e = m->e;
    if (!image_aspect(e, write, &m->aspect))
        return 0;
    m->astc_cpu = e->f.astc_bw && !vk_astc_gpu();
    m->astc_gpu = e->f.astc_bw && !m->astc_cpu;
    m->widened = e->f.expand_rgb;
    if (!place_box(m, r))
        return 0;
    const Region *g = m->g;
    if (m->astc_cpu)
        m->slice_bytes = (size_t)m->w * m->h * 4;
    else if (m->widened)
        m->slice_bytes = (size_t)m->w * m->h * (g->bpb / 3) * 4;
    else
        m->slice_bytes = g->hb * g->wb;
    m->slice_bytes = round_up(m->slice_bytes, 16);
    return 1;
}

// A move of a box between staging and the image, recorded into the upload batch and waiting for
// it to complete.
struct TexelCopy {
    Region g;
    Move m;
    VkBuffer buf;
    VmaAllocation alloc;
    uint8_t *stage;
};

TexelCopy *image_copy_record(Tex *e, const Region *g, const NVNcopyRegion *r, const uint8_t *src)
{
    TexelCopy *c = (TexelCopy *)calloc(1, sizeof *c);
    if (!c)
        rt_fatal("vk: out of memory for a texel copy");
    c->g = *g;
    c->m.e = e;
    c->m.g = &c->g;
    int write = src != NULL;
    if (!plan_move(&c->m, r, write)) {
        free(c);
        return NULL;
    }
    VkDeviceSize size = (VkDeviceSize)g->nz * c->m.slice_bytes;
    c->stage = (uint8_t *)vk_staging(size, &c->buf, &c->alloc);
    int convert = write && (c->m.astc_cpu || c->m.widened);
    VkBufferImageCopy *copies = (VkBufferImageCopy *)calloc((size_t)g->nz, sizeof *copies);
    uint8_t *blocks = convert ? (uint8_t *)malloc(g->hb * g->wb) : NULL;
    if (!copies || (convert && !blocks))
        rt_fatal("vk: out of memory for a texel copy");
    for (int i = 0; i < g->nz; i++)
        copies[i] = slice_copy(&c->m, i);
    if (write) {
        for (int i = 0; i < g->nz; i++)
            fill_slice(&c->m, src, i, c->stage + (size_t)i * c->m.slice_bytes, blocks);
        vmaFlushAllocation(vk_ctx()->vma, c->alloc, 0, VK_WHOLE_SIZE);
    }
    VkCommandBuffer cb = vk_upload_begin();
    if (write)
        record_write(&c->m, cb, c->buf, size, copies);
    else
        record_read(&c->m, cb, c->buf, copies);
    vk_upload_end();
    free(copies);
    free(blocks);
    return c;
}

void image_copy_finish(TexelCopy *c, uint8_t *dst)
{
    if (dst) {
        vmaInvalidateAllocation(vk_ctx()->vma, c->alloc, 0, VK_WHOLE_SIZE);
        for (int i = 0; i < c->g.nz; i++)
            drain_slice(&c->m, c->stage + (size_t)i * c->m.slice_bytes, i, dst);
    }
    vmaDestroyBuffer(vk_ctx()->vma, c->buf, c->alloc);
    free(c);
}

int image_texels(Tex *e, const Region *g, const NVNcopyRegion *r, uint8_t *mem, int write)
{
    TexelCopy *c = image_copy_record(e, g, r, write ? mem : NULL);
    if (!c)
        return 0;
    vk_upload_flush(1);
    image_copy_finish(c, write ? NULL : mem);
    return 1;
}

// --- ReadTexels, WriteTexels ---------------------------------------------------------------------

// A storage read sees what the GPU rendered over it first.
static int read_storage_locked(const tex_t *t, const Region *g, const NVNcopyRegion *r,
                               uint8_t *dst)
{
    nvn_texlayout L;
    nvn_tex_layout(&t->d, &L);
    if (vk_texture_cpu_stale(t->mem, L.size))
        vk_texture_write_back(t->mem, L.size);
    return storage_texels(t, g, r, dst, 0);
}

void vk_read_texels(const tex_t *t, const view_t *v, const NVNcopyRegion *r, uint8_t *dst,
                    uint64_t row, uint64_t img)
{
    Region g;
    if (!region_of(t, v, r, row, img, &g)) {
        log_limited(&log_invalid_read, "ReadTexels: invalid region %d,%d,%d %dx%dx%d (format %#x)",
                    r->xoffset, r->yoffset, r->zoffset, r->width, r->height, r->depth,
                    (unsigned)t->d.format);
        return;
    }
    vk_texture_lock();
    Tex *e = entry_of(t);
    int ok = 0;
    if (e && (!e->pub.mirrored || e->pub.gpu_owned)) {
        make_fresh(e);
        ok = image_texels(e, &g, r, dst, 0);
    } else if (t->mem) {
        ok = read_storage_locked(t, &g, r, dst);
    }
    vk_texture_unlock();
    if (!ok)
        zero_rows(&g, dst);
}

// The box into guest storage; the whole storage counts as written by the host.
static void write_storage_locked(const tex_t *t, const Region *g, const NVNcopyRegion *r,
                                 const uint8_t *src)
{
    if (!storage_texels(t, g, r, (uint8_t *)src, 1))
        log_limited(&log_outside_level, "WriteTexels: region outside level %u of texture %#llx",
                    g->level, (unsigned long long)t->mem);
    nvn_texlayout L;
    nvn_tex_layout(&t->d, &L);
    vk_guest_written(t->mem, L.size);
}

void vk_write_texels(const tex_t *t, const view_t *v, const NVNcopyRegion *r, const uint8_t *src,
                     uint64_t row, uint64_t img)
{
    Region g;
    if (!region_of(t, v, r, row, img, &g) || (v && v->set_format && v->format != t->d.format)) {
        log_limited(&log_invalid_write,
                    "WriteTexels: invalid region %d,%d,%d %dx%dx%d or view format "
                    "(format %#x)",
                    r->xoffset, r->yoffset, r->zoffset, r->width, r->height, r->depth,
                    (unsigned)t->d.format);
        return;
    }
    vk_texture_lock();
    Tex *e = entry_of(t);
    if (!e || e->pub.mirrored) {
        // What the GPU rendered outside the box reaches storage before the box does; written
        // after it, the box would mark the storage as rewritten by the CPU and the render would
        // never be written back.
        if (e && e->gpu_dirty)
            write_back(e);
        if (t->mem)
            write_storage_locked(t, &g, r, src);
        if (!e || !e->pub.gpu_owned) {
            if (e && e->uploaded)
                e->wt_n++;
            vk_texture_unlock();
            return;
        }
    }
    make_fresh(e);
    image_texels(e, &g, r, (uint8_t *)src, 1);
    vk_texture_unlock();
}

int vk_texture_read_image(const tex_t *t, const view_t *v, const NVNcopyRegion *r, uint8_t *dst,
                          uint64_t row, uint64_t img)
{
    Region g;
    if (!region_of(t, v, r, row, img, &g))
        return 0;
    vk_texture_lock();
    Tex *e = entry_of(t);
    int ok = 0;
    if (e) {
        make_fresh(e);
        ok = image_texels(e, &g, r, dst, 0);
    }
    vk_texture_unlock();
    if (!ok)
        zero_rows(&g, dst);
    return ok;
}
