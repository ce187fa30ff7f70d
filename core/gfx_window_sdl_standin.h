// Test hooks of the stand-in for the SDL window (core/gfx_window_sdl_standin.cpp); they go away
// with it.
#pragma once

// From now on gfx_window_refresh_hz answers hz, as a window that measured that rate would.
void gfx_window_sdl_standin_set_refresh_hz(double hz);
// The pixel density gfx_window_sdl_density answers.
void gfx_window_test_density(double d);
