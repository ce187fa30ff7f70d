// A stand-in for the texture registry's write-back (runtime/vk_texture_writeback) and aliases
// (runtime/vk_texture_alias), which are not built yet. A GPU write is marked on the entry (dirty,
// its fence and sequence) but no owned list is kept, so nothing is ever written back. A new
// entry never takes the content of an older one over its storage: the released entries there are
// destroyed, and with aliases on the image is initialised as created and counted as filled from
// storage or left uninitialised. The write-back and alias units replace this file.
#include "core/perf.h"
#include "runtime/vk_texture_internal.h"

uint64_t gpu_writes;
uint64_t n_alias_copied, n_alias_upload, n_alias_uninit, n_alias_stale, n_alias_stale_copied,
    n_stale_total;

void mark_gpu_written_as(Tex *e, uint64_t fence, uint64_t seq)
{
    e->gpu_dirty = 1;
    e->gpu_fence = fence;
    e->gpu_seq = seq;
}

void own_remove(Tex *e)
{
    e->listed = 0;
}

void alias_settle(Tex *e)
{
    int live = 0;
    Tex *p = (Tex *)nvn_hm_get(&by_addr, &e->key.addr);
    while (p) {
        Tex *next = p->next_at;
        if (p->released)
            destroy_tex(p);
        else
            live = 1;
        p = next;
    }
    if (live)
        perf_count(PERF_CNT_TEX_ALIAS);
    if (!tex_alias_on())
        return;
    init_image(e);
    if (live)
        (e->pub.mirrored ? n_alias_upload : n_alias_uninit)++;
}
