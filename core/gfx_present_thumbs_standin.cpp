// A stand-in for the flight recorder's thumbnails of presentation (runtime/gfx_present), which
// are not built yet: no thumbnail is taken. This file goes away with the unit that builds them.
#include "runtime/vk.h"

void vk_thumbs_frame(uint64_t) {}
