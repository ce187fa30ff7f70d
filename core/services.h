// What the frame pacing reads of the presentation, movie and input layers.
#pragma once

#include <stdint.h>

#include "runtime/cpu.h"

// The display's refresh rate as the window measured it, 0 until it has.
double gfx_window_refresh_hz(void);
// 1 while one of the game's movies plays.
int movie_playing(void);
// The camera speed factor of the input layer (1 when nothing boosts it).
float input_camera_boost(void);
// Counts a frame for the resolution display.
void res_hud_frame(void);

// What the NVN present path calls of the movie and presentation layers. Advances the movie
// clock once per presented frame, on the presenting guest thread's state.
void movie_tick(Cpu *cpu);
// Returns once the presentation's present thread has copied out the present of that number.
void gfx_present_wait_blit(uint64_t present_no);

// Stand-ins until those layers are linked: fixed answers that tests set.
void services_test_refresh_hz(double hz);
void services_test_movie_playing(int on);
// The movie ticks so far, and the highest present number waited for (0 for none).
uint64_t services_test_movie_ticks(void);
uint64_t services_test_blit_waited(void);
