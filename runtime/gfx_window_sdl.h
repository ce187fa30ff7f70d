// The game window: one SDL3 window owned by the "window" thread, which starts SDL's video part,
// creates the window, pumps its events and hands them to input, the settings overlay and
// presentation. Other threads reach the window through the read-only accessors here or by
// having a function run on the window thread (each request waits until it has run).
//
// The Vulkan side (gfx_window_vk_extensions, gfx_window_vk_presentable) is declared in
// runtime/vk.h; the refresh rate the window measures is kept by presentation (runtime/gfx.h).
#pragma once

#include <SDL3/SDL_video.h>

#include "runtime/gfx.h"
#include "runtime/vk.h"

// The window system of presentation (wsys_open, wsys_surface, wsys_client_size, wsys_minimized,
// wsys_resize) is declared in runtime/vk.h, gfx_window_sdl and gfx_window_apply_settings in
// runtime/gfx.h.

// --- event injection for the window probe --------------------------------------------------
//
// Each event takes SDL's queue, as the display's events do, and each call returns once the window
// thread has handled it (called from any other thread).

// A focus-gained (in != 0) or focus-lost event.
void wsys_probe_focus(int in);
// An Escape key press and its release.
void wsys_probe_escape(void);
// A left-button press and release at 0, 0: where 0 or 1 (the client area) injects it and
// answers 1; where 2 (the title bar) cannot be injected and answers 0.
int wsys_probe_click(int where);

// --- for other modules -------------------------------------------------------------------------

// The window's current display mode in pixels: 1 and its size, 0 without a window or a mode.
int gfx_window_monitor_size(int *w, int *h);
// Asks the window thread to close the window, which ends the program; nothing without a window.
void gfx_window_request_close(void);

// Takes a pixel density as SDL reports it for the window (a value not above 0 counts as 1): what
// the window thread does on every density change, for displays this machine cannot show.
void gfx_window_density_reported(float density);
