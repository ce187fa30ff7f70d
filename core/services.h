// What the frame pacing reads of the presentation and input layers.
#pragma once

#include <stdint.h>

// The display's refresh rate as the window measured it, 0 until it has.
double gfx_window_refresh_hz(void);
// The camera speed factor of the input layer (1 when nothing boosts it).
float input_camera_boost(void);
// Counts a frame for the resolution display.
void res_hud_frame(void);

// What the NVN present path calls of the presentation layer. Returns once the presentation's
// present thread has copied out the present of that number.
void gfx_present_wait_blit(uint64_t present_no);

// Stand-ins until those layers are linked: fixed answers that tests set.
void services_test_refresh_hz(double hz);
// The highest present number waited for (0 for none).
uint64_t services_test_blit_waited(void);
