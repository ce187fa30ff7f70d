// Test switches of the SDL window's stand-in (core/gfx_window_sdl_standin.cpp), which go away
// with it.
#pragma once

// The pixel density gfx_window_sdl_density answers.
void gfx_window_test_density(double d);
