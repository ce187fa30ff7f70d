// Whether the game may hold the mouse cursor captured: the game's own screens that need a free
// cursor say so here, then ask the window thread to apply the change (ikb_cursor_update). The
// overlay menu needs no call: while it is open the cursor is free.
#pragma once

// 0 while the overlay menu is open or a caller has forbidden the capture, else 1.
int input_cursor_allowed(void);
// Allows (non-zero) or forbids the capture; the menu's state is not a caller's to override.
void input_cursor_allow(int on);
