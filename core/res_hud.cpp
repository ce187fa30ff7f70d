// Our layer of the resolution display: there is no display to count frames for, and the game's
// output is the console's 1280 x 720 unless a test sets another.
#include "core/res_hud.h"

static uint32_t test_w, test_h;

void res_hud_frame(void) {}

int res_sizes(uint32_t (*sizes)[2], int max)
{
    if (max < 1)
        return 0;
    uint32_t w = __atomic_load_n(&test_w, __ATOMIC_RELAXED);
    uint32_t h = __atomic_load_n(&test_h, __ATOMIC_RELAXED);
    sizes[0][0] = w && h ? w : 1280;
    sizes[0][1] = w && h ? h : 720;
    return 1;
}

void res_test_output(uint32_t width, uint32_t height)
{
    __atomic_store_n(&test_w, width, __ATOMIC_RELAXED);
    __atomic_store_n(&test_h, height, __ATOMIC_RELAXED);
}
