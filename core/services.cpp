// Stand-ins for the presentation, movie and input layers until they are linked: no window has
// measured a rate, no movie plays and nothing boosts the camera. Weak, so that the real layers
// replace them.
#include "core/services.h"

#include <atomic>

static std::atomic<double> refresh_hz;
static std::atomic<int> movies;

__attribute__((weak)) double gfx_window_refresh_hz(void)
{
    return refresh_hz.load();
}

__attribute__((weak)) int movie_playing(void)
{
    return movies.load() > 0;
}

__attribute__((weak)) float input_camera_boost(void)
{
    return 1.0f;
}

__attribute__((weak)) void res_hud_frame(void) {}

void services_test_refresh_hz(double hz)
{
    refresh_hz.store(hz);
}

void services_test_movie_playing(int on)
{
    movies.store(on ? 1 : 0);
}
