// The overlay menu core's layer: whether the menu is open, the performance overlay's mode, and
// the window's input for the menu. The window thread hands the input over as Dear ImGui keys and
// buttons; it waits in a queue until the thread that draws the menu passes it to its ImGui
// context, between two frames. Every function may be called from any thread, except
// menu_input_apply, which belongs to the drawing thread.
#pragma once

// 1 while the menu is open.
int menu_is_open(void);
// Opens or closes the menu. The cursor is free while it is open: the mouse capture is forbidden
// then, and a cursor release that Escape made ends when it closes.
void menu_toggle(void);
// Moves the performance overlay (ZYQ_PERF_OVERLAY) to its next mode: off, fps, full, off.
void menu_perf_cycle(void);

// Input for the menu: an ImGuiKey pressed or released, the mouse position in pixels, an ImGui
// mouse button (0 left, 1 right, 2 middle) pressed or released, wheel steps, and the window
// gaining or losing the focus.
void menu_event_key(int imgui_key, int down);
void menu_event_mouse_pos(float x, float y);
void menu_event_mouse_button(int imgui_button, int down);
void menu_event_wheel(float x, float y);
void menu_event_focus(int focused);

// On the drawing thread, before ImGui's NewFrame: passes the waiting input to the current ImGui
// context, in the order it came. Ctrl and Shift also set ImGui's modifier keys.
void menu_input_apply(void);
