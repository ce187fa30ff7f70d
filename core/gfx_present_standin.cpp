// A stand-in for the presentation start-up (runtime/gfx_present), which is not built yet, so
// that the Vulkan device links: nothing presents yet, so of presentation's Vulkan objects only
// FSR 1's (made by whoever recorded an upscale) are released before the device goes. This file
// goes away with the issue that builds presentation start-up.
#include "runtime/vk.h"
#include "runtime/vk_fsr.h"

void gfx_window_release_vk(void)
{
    VkCtx *c = vk_ctx();
    if (!c)
        return;
    vk_queue_lock();
    vkDeviceWaitIdle(c->device);
    vk_queue_unlock();
    vk_fsr_release();
}
