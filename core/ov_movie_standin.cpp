// A stand-in for movie playback (runtime/ov_movie), which is not built yet: no movie plays, so a
// movie tick has nothing to release; ticks are counted. This file goes away with the issue that
// builds movie playback.
#include "core/ov_movie_standin.h"

#include "runtime/movie.h"

static int playing;
static uint64_t ticks;

int movie_playing(void)
{
    return __atomic_load_n(&playing, __ATOMIC_RELAXED);
}

void movie_tick(Cpu *)
{
    __atomic_fetch_add(&ticks, 1, __ATOMIC_RELAXED);
}

void ov_movie_standin_set_playing(int on)
{
    __atomic_store_n(&playing, on ? 1 : 0, __ATOMIC_RELAXED);
}

uint64_t ov_movie_standin_ticks(void)
{
    return __atomic_load_n(&ticks, __ATOMIC_RELAXED);
}
