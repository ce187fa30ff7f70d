// Stand-ins for the presentation, movie and input layers until they are linked: no window has
// measured a rate, no movie plays (so a movie tick has nothing to do), nothing boosts the camera,
// and every present is copied out as it is made. Weak, so that the real layers replace them.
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

// No movie is open, so a tick has nothing to release.
static std::atomic<uint64_t> movie_ticks;

__attribute__((weak)) void movie_tick(Cpu *)
{
    movie_ticks.fetch_add(1);
}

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

void services_test_movie_playing(int on)
{
    movies.store(on ? 1 : 0);
}

uint64_t services_test_movie_ticks(void)
{
    return movie_ticks.load();
}

uint64_t services_test_blit_waited(void)
{
    return blit_waited.load();
}
