// A stand-in for the texture registry's side of guest memory (runtime/vk_texture), which is not
// built yet: there are no textures, so a pool that goes away takes none with it, no de-swizzle
// job is ever queued, the census counts nothing and shutdown releases only the samplers. Without a
// registry no submission starts a new texture epoch, so the whole run is one epoch (1; 0 would
// stand for none). The registry lock is real, since the replay's view caches live under it. The
// texture registry unit replaces this file.
#include "core/plat_rmutex.h"
#include "runtime/vk.h"
#include "runtime/vk_texture_internal.h"

static PlatRMutex tex_lock;

void vk_texture_lock(void)
{
    plat_rmutex_lock(&tex_lock);
}

void vk_texture_unlock(void)
{
    plat_rmutex_unlock(&tex_lock);
}

void vk_texture_range_gone(uint64_t, uint64_t, VmaAllocation) {}

void vk_texture_jobs_wait(void) {}

uint32_t vk_texture_epoch(void)
{
    return 1;
}

void vk_texture_shutdown(void)
{
    vk_texture_lock();
    vk_sampler_shutdown_locked();
    vk_texture_unlock();
}

void vk_texture_census(VkTexCensus *s)
{
    *s = VkTexCensus{};
}
