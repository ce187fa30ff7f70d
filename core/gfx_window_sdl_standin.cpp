// A stand-in for the SDL window (runtime/gfx_window_sdl), which is not built yet: no window has
// measured the display's refresh rate. This file goes away with the issue that builds the window.
#include "core/gfx_window_sdl_standin.h"

#include <atomic>

#include "runtime/gfx.h"

static std::atomic<double> refresh_hz;

double gfx_window_refresh_hz(void)
{
    return refresh_hz.load(std::memory_order_relaxed);
}

void gfx_window_sdl_standin_set_refresh_hz(double hz)
{
    refresh_hz.store(hz, std::memory_order_relaxed);
}
