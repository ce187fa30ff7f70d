// A stand-in for the frame generation (runtime/vk_fg), which is not built yet: AMD's library
// frame generation never runs. The frame-generation unit replaces this file.
#include "runtime/vk.h"

int vk_fg_active(void)
{
    return 0;
}
