// Stand-ins for the presentation and input layers until they are linked: no window has measured a
// rate, nothing boosts the camera, and every present is copied out as it is made. Weak, so that
// the real layers replace them.
#include "core/services.h"

#include <atomic>

static std::atomic<double> refresh_hz;

__attribute__((weak)) double gfx_window_refresh_hz(void)
{
    return refresh_hz.load();
}

__attribute__((weak)) float input_camera_boost(void)
{
    return 1.0f;
}

__attribute__((weak)) void res_hud_frame(void) {}

// Without a present thread every present is copied out when it is made.
static std::atomic<uint64_t> blit_waited;

__attribute__((weak)) void gfx_present_wait_blit(uint64_t present_no)
{
    uint64_t seen = blit_waited.load();
    while (seen < present_no && !blit_waited.compare_exchange_weak(seen, present_no)) {
    }
}

void services_test_refresh_hz(double hz)
{
    refresh_hz.store(hz);
}

uint64_t services_test_blit_waited(void)
{
    return blit_waited.load();
}
