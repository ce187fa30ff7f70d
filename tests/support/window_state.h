// Window states that only a window manager sets, which the test display has none of: the tests
// set them on their own windows the way a window manager does.
#pragma once

#include <SDL3/SDL_video.h>

// Marks the window minimized (hidden) or not, and waits until SDL reports it so; 0 when the
// display is no X server or SDL did not follow within a second.
int window_minimized_set(SDL_Window *w, bool on);
