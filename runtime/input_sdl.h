// Keyboard and mouse input from the SDL window: which binding-map keys are held, the mouse motion
// since the last take, whether the window has focus, and the cursor capture (relative mouse
// mode: the cursor hidden and locked to the window). Escape or a focus loss releases the cursor,
// a click recaptures it, and other threads may suspend the capture.
//
// The window thread feeds every event and owns the capture; any thread reads the state.
#pragma once

#include <stdint.h>

#include <SDL3/SDL_events.h>
#include <SDL3/SDL_video.h>

// --- window thread -----------------------------------------------------------------------------

// Once, when the window is open: takes the window, its focus and applies the capture.
void input_sdl_window(SDL_Window *w);
// Every event, before the overlay's own handling.
void input_sdl_event(const SDL_Event *e);
// After waiting for events timed out: applies a capture change that waits.
void input_sdl_idle(void);

// --- any thread --------------------------------------------------------------------------------

// Suspends (non-zero) or resumes the capture, for instance around a fullscreen switch.
void input_cursor_suspend(int on);
// Asks the window thread to apply the capture rules again (input_cursor_allowed changed).
void ikb_cursor_update(void);
// The overlay menu closed: ends a release that Escape made.
void ikb_menu_closed(void);
// 1 while the cursor is released.
int input_cursor_released(void);
// 1 while the window has focus.
int ikb_foreground(void);
// 1 while the binding-map key (1..95) is held.
int ikb_down(int key);
// 1 while Escape is held.
int ikb_escape(void);
// 1 while the mouse is captured.
int ikb_captured(void);
// The whole pixels of mouse motion since the last take, taken.
void ikb_mouse_take(int32_t *dx, int32_t *dy);
// 1 while F8 is held and the window has focus.
int input_flight_key(void);
// The character a punctuation key (85..95) types in the current keyboard layout without
// modifiers; 0 when it types none, and for every other key.
uint32_t input_key_char(int key);
