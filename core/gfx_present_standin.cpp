// A stand-in for the presentation start-up (runtime/gfx_present), which is not built yet, so
// that the Vulkan device links: nothing presents, so there are no Vulkan objects of
// presentation to release. This file goes away with the issue that builds presentation start-up.
#include "runtime/vk.h"

void gfx_window_release_vk(void) {}
