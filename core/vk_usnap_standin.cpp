// A stand-in for the submit-time uniform snapshots (runtime/vk_usnap), which are not built yet:
// no submission takes a snapshot, so the replay binds uniform buffers from live memory and no
// submission knows its programs. The snapshot unit replaces this file.
#include "runtime/vk_usnap.h"

void *vk_usnap_capture(const uint64_t *, int)
{
    return nullptr;
}

int vk_usnap_programs(void *, const prog_t *const **list)
{
    *list = nullptr;
    return -1;
}

void vk_usnap_capture_drop(void *) {}

void vk_usnap_begin(void *, uint64_t) {}

void vk_usnap_end(uint64_t) {}
