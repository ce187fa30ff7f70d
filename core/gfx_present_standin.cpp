// A stand-in for presentation (runtime/gfx_present), which is not built yet, so that the graphics
// start-up overrides and the Vulkan device link: binding a vsync event is only logged, and
// nothing signals the event; nothing presents, so there are no Vulkan objects to release. This
// file goes away with the issue that builds presentation.
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/vk.h"

void gfx_vsync_bind(uint64_t event)
{
    rt_log("gfx: vsync event %#llx bound; nothing signals it until presentation is built",
           (unsigned long long)event);
}

void gfx_window_release_vk(void) {}
