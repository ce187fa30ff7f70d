// The overlay menu's hooks into the replay-capture recorder (runtime/replay_rec).
#pragma once

#include <stddef.h>

enum { REC_MENU_FRAME = 1, REC_MENU_CLIP = 2, REC_MENU_STOP = 3 };

// The kind of the running capture (REC_MENU_FRAME or REC_MENU_CLIP) while one is being written,
// else 0.
int rec_menu_state(void);
// Asks for a frame capture, a clip or a stop at the next present.
void rec_menu_request(int kind);
// Copies the capture root into out: 1, or 0 when cap is 0 or there is no root.
int rec_menu_folder(char *out, size_t cap);
