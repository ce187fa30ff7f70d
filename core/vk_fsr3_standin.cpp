// A stand-in for the FSR 3 integration (runtime/vk_fsr3), which is not built yet: the scene hooks
// never arm the resolve replacement, the game's TAA is never bypassed, the module's state stays
// empty and it holds no Vulkan objects. The FSR 3 unit replaces this file.
#include "runtime/vk.h"
#include "runtime/vk_exec_rt.h"
#include "runtime/vk_fsr3_internal.h"

FsrState F;

void vk_fsr3_resolve(VkExec *) {}

void vk_fsr3_release(void) {}

int vk_scene_aa_off(void)
{
    return 0;
}
