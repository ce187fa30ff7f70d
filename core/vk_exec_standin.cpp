// A stand-in for the command replay (runtime/vk_exec), which is not built yet: without the replay
// no 3D block-compressed target is ever drawn through a 2D substitute, so there is none to drop;
// no recording is ever open, so there is no recording fence (0); and no frame's GPU writes are
// listed. The replay replaces this file.
#include "runtime/vk.h"

void vk_exec_bc_gone(VkImage) {}

uint64_t vk_exec_recording_fence(void)
{
    return 0;
}

void vk_exec_frame_written(const tex_t *) {}
