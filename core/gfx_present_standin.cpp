// A stand-in for the release of presentation's Vulkan objects (runtime/gfx_present), whose
// presentation side is not built yet: nothing presents, so there is nothing to release. The
// presentation unit's own definition replaces this file.
#include "runtime/vk.h"

void gfx_window_release_vk(void) {}
