// A stand-in for the draw code of the command replay (runtime/vk_exec_draw), which is not built
// yet: no draw is replayed, so nothing is bound that a new command buffer of a split submission
// would have to bind again. The draw unit replaces this file.
#include "runtime/vk_exec.h"

void vk_exec_draw_new_cb(VkExec *) {}
