// Snapshots of the images whose texels guest memory does not hold (GPU-rendered textures and
// textures without CPU-visible storage), for the replay recorder when a capture starts, and their
// restore when a capture is replayed.
#include <stdlib.h>

#include "core/rt_core.h"
#include "runtime/vk.h"
#include "runtime/vk_texture_internal.h"

// Hands one level and layer of e to fn, with its texels when they could be read.
static void snapshot_level_locked(Tex *e, uint32_t level, uint32_t layer, VkTexSnapFn fn, void *ctx)
{
    view_t v;
    NVNcopyRegion r;
    tex_level_box(&e->t.d, level, layer, &v, &r);
    Region g;
    uint8_t *texels = NULL;
    size_t n = 0;
    if (e->pub.samples == 1 && region_of(&e->t, &v, &r, 0, 0, &g)) {
        n = (size_t)g.nz * g.img;
        texels = (uint8_t *)malloc(n);
        if (!texels)
            rt_fatal("vk: out of memory for an image snapshot of %zu bytes", n);
        if (!image_texels(e, &g, &r, texels, 0)) {
            free(texels);
            texels = NULL;
            n = 0;
        }
    }
    fn(ctx, &e->t, &v, &r, texels, n, e->pub.gpu_owned);
    free(texels);
}

typedef struct SnapTo {
    VkTexSnapFn fn;
    void *ctx;
} SnapTo;

static void snapshot_entry_locked(Tex *e, const SnapTo *to)
{
    if (e->released || (e->pub.mirrored && !e->pub.gpu_owned))
        return;
    uint32_t levels, layers;
    tex_level_span(e, &levels, &layers);
    for (uint32_t lv = 0; lv < levels; lv++)
        for (uint32_t ly = 0; ly < layers; ly++)
            snapshot_level_locked(e, lv, ly, to->fn, to->ctx);
}

void vk_texture_snapshot(VkTexSnapFn fn, void *ctx)
{
    SnapTo to = {fn, ctx};
    vk_texture_lock();
    for (uint32_t i = 0; i < by_key.cap; i++)
        if (by_key.vals[i])
            snapshot_entry_locked((Tex *)by_key.vals[i], &to);
    vk_texture_unlock();
}

int vk_texture_restore(const tex_t *t, const view_t *v, const NVNcopyRegion *r, const uint8_t *src,
                       int owned)
{
    Region g;
    if (!region_of(t, v, r, 0, 0, &g) || !t->mem)
        return 0;
    vk_texture_lock();
    Tex *e = entry_of(t);
    int ok = 0;
    if (e) {
        if (owned && !e->pub.gpu_owned) {
            make_fresh(e);
            e->pub.gpu_owned = 1;
            if (e->pub.mirrored)
                mark_gpu_written_as(e, 0, ++gpu_writes);
        }
        ok = image_texels(e, &g, r, (uint8_t *)src, 1);
    }
    vk_texture_unlock();
    return ok;
}
