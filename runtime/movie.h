// What the rest of the runtime program calls of movie playback (runtime/ov_movie).
#pragma once

#include "runtime/cpu.h"

// 1 while one of the game's movies plays.
int movie_playing(void);
// Advances the movie clock once per presented frame, on the presenting guest thread's state.
void movie_tick(Cpu *cpu);
