// What the runtime program calls of the resolution display, which runs beside it.
#pragma once

#include <stdint.h>

// Counts a frame for the resolution display.
void res_hud_frame(void);

// The sizes the display knows, as (width, height) pairs, the game's output size first: fills up
// to max pairs and returns how many it filled.
int res_sizes(uint32_t (*sizes)[2], int max);

// Test switch: the output size res_sizes reports from now on (0 x 0 returns to the console's).
void res_test_output(uint32_t width, uint32_t height);
