// A stand-in for the render-target half of the command replay (runtime/vk_exec: targets,
// passes, barriers and clears), which is not built yet: no pass is ever opened, so there is
// none to open again or to close, and no 3D block-compressed target is ever drawn through a 2D
// substitute, so there is none to drop. The render-target unit replaces this file.
#include "runtime/vk.h"
#include "runtime/vk_exec.h"

void vk_exec_bc_gone(VkImage) {}

void vk_exec_pass_begin(VkExec *) {}

void vk_exec_pass_end(VkExec *) {}
