// Whether the game may hold the mouse cursor captured: the overlay menu and the game's own
// screens that need a free cursor say so here, then ask the window thread to apply the change
// (ikb_cursor_update).
#pragma once

// 1 unless a caller has forbidden the capture; 1 from the start.
int input_cursor_allowed(void);
// Allows (non-zero) or forbids the capture.
void input_cursor_allow(int on);
