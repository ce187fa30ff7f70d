// A stand-in for the command replay (runtime/vk_exec), which is not built yet: without the replay
// no 3D block-compressed target is ever drawn through a 2D substitute, so there is none to drop.
// The replay replaces this file.
#include "runtime/vk.h"

void vk_exec_bc_gone(VkImage) {}
