// A stand-in for the program resolution of the draw replay (vk_prog_resolve and
// vk_prog_between_ops), which is not built yet: released programs are never copied, since the
// back end's program release waits until no queued submission binds the program any more, so
// the replay uses each program as it is bound. The draw unit replaces this file.
#include "runtime/vk_exec.h"

const prog_t *vk_prog_resolve(const prog_t *p)
{
    return p;
}

void vk_prog_between_ops(const prog_t **) {}
