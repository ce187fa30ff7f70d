// A stand-in for the part control of the deferred command recorder (runtime/vk_rec), which is
// not built yet: no part is ever recorded through a ring, so every wrapper calls Vulkan at once,
// a part's end writes its breadcrumb here and leaves the buffer to the caller, and there is
// nothing to drain or to count. The recorder replaces this file.
#include "runtime/vk.h"
#include "runtime/vk_rec.h"

void rec_begin(VkCommandBuffer) {}

int rec_end_cb(VkCommandBuffer cb, int crumb, uint64_t n)
{
    if (crumb)
        vk_crumb(cb, crumb, n);
    return 0;
}

void rec_drain(void) {}

void rec_stats_log(void) {}
