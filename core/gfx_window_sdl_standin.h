// Test hook of the stand-in for the SDL window (core/gfx_window_sdl_standin.cpp); it goes away
// with it.
#pragma once

// From now on gfx_window_refresh_hz answers hz, as a window that measured that rate would.
void gfx_window_sdl_standin_set_refresh_hz(double hz);
