// A stand-in for the FSR 3 integration (runtime/vk_fsr3), which is not built yet: AMD's
// FidelityFX API library is never used, so start-up enables none of the extensions it needs,
// the scene hooks never arm the resolve replacement, the temporal upscaler is never usable and
// it holds no Vulkan objects. The FSR 3 unit replaces this file.
#include "runtime/vk.h"
#include "runtime/vk_exec_rt.h"

int vk_fsr3_libraries(void)
{
    return 0;
}

void vk_fsr3_resolve(VkExec *) {}

int vk_fsr3_state(void)
{
    return 1;
}

void vk_fsr3_release(void) {}
