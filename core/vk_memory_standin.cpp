// A stand-in for guest memory on Vulkan buffers (runtime/vk_memory), which is not built yet:
// there is no memory mirror to learn of CPU writes to a pool, and without one no buffer read is
// a submit-time copy. This file goes away with the issue that builds the memory mirror.
#include "runtime/gfx.h"

void nvn_pool_flushed(pool_t *, uint64_t, uint64_t) {}

int nvn_reads_snapshot(void)
{
    return 0;
}
