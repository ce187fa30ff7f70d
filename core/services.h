// What the frame pacing reads of the presentation, movie and input layers.
#pragma once

// The display's refresh rate as the window measured it, 0 until it has.
double gfx_window_refresh_hz(void);
// 1 while one of the game's movies plays.
int movie_playing(void);
// The camera speed factor of the input layer (1 when nothing boosts it).
float input_camera_boost(void);
// Counts a frame for the resolution display.
void res_hud_frame(void);

// Stand-ins until those layers are linked: fixed answers that tests set.
void services_test_refresh_hz(double hz);
void services_test_movie_playing(int on);
