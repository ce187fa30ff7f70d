// A stand-in for the texture registry's side of guest memory (runtime/vk_texture), which is not
// built yet: there are no textures, so a pool that goes away takes none with it, no de-swizzle
// job is ever queued, the census counts nothing and shutdown has nothing to release. Without a
// registry no submission starts a new texture epoch, so the whole run is one epoch (1; 0 would
// stand for none). The texture registry unit replaces this file.
#include "runtime/vk.h"

void vk_texture_range_gone(uint64_t, uint64_t, VmaAllocation) {}

void vk_texture_jobs_wait(void) {}

uint32_t vk_texture_epoch(void)
{
    return 1;
}

void vk_texture_shutdown(void) {}

void vk_texture_census(VkTexCensus *s)
{
    *s = VkTexCensus{};
}
