// Test hooks of the stand-in for movie playback (core/ov_movie_standin.cpp); they go away with it.
#pragma once

#include <stdint.h>

// From now on movie_playing answers on.
void ov_movie_standin_set_playing(int on);
// The movie ticks so far.
uint64_t ov_movie_standin_ticks(void);
