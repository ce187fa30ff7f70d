// The game window: one SDL3 window owned by the "window" thread, which starts SDL's video part,
// creates the window, pumps its events and hands them to input, the settings overlay and
// presentation. Other threads reach the window through the read-only accessors here or by
// having a function run on the window thread (each request waits until it has run).
//
// The Vulkan side (gfx_window_vk_extensions, gfx_window_vk_presentable) is declared in
// runtime/vk.h; the refresh rate the window measures is kept by presentation (runtime/gfx.h).
#pragma once

#include <SDL3/SDL_video.h>
#include <vulkan/vulkan.h>

// --- the window system of presentation ---------------------------------------------------------

// Starts the window thread once and has the window created on it (once); 1 when it exists.
int wsys_open(void);
// A Vulkan surface of the window, made on the window thread; null when SDL refuses.
VkSurfaceKHR wsys_surface(VkInstance instance);
// The window's size in pixels; 0 x 0 without a window. Any thread.
void wsys_client_size(int *w, int *h);
// 1 when a window exists and it is hidden or minimized. Any thread.
int wsys_minimized(void);
// Gives the window a size of w x h pixels and waits until SDL has applied it.
void wsys_resize(int w, int h);

// --- event injection for the window probe (each returns once the window thread handled it) --

// A focus-gained (in != 0) or focus-lost event.
void wsys_probe_focus(int in);
// An Escape key press and its release.
void wsys_probe_escape(void);
// A left-button press and release at 0, 0: where 0 or 1 (the client area) injects it and
// answers 1; where 2 (the title bar) cannot be injected and answers 0.
int wsys_probe_click(int where);

// --- for other modules -------------------------------------------------------------------------

// The window, null until it is created.
SDL_Window *gfx_window_sdl(void);
// The window's current display mode in pixels: 1 and its size, 0 without a window or a mode.
int gfx_window_monitor_size(int *w, int *h);
// Asks the window thread to apply ZYQ_WINDOW_SIZE and ZYQ_FULLSCREEN again; nothing without a
// window.
void gfx_window_apply_settings(void);
// Asks the window thread to close the window, which ends the program; nothing without a window.
void gfx_window_request_close(void);

// Takes a pixel density as SDL reports it for the window (a value not above 0 counts as 1): what
// the window thread does on every density change, for displays this machine cannot show.
void gfx_window_density_reported(float density);
