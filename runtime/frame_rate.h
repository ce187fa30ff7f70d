// Frame pacing: lets the game, written for whole vsyncs at 30 fps, run at a higher limited rate
// through the patched code's shared words, chooses the frame-time cap the presenter waits for,
// falls back to 30 fps in cutscenes and movies, and keeps a game clock and a world clock.
// Every entry runs on the presenting thread; the clocks may be read from any thread.
#pragma once

#include <stdint.h>

// Chooses the mode from the patch families at start-up.
void frame_step_init(void);
// The frame-time cap for the next frame in ns: round(10^9 / rate).
uint64_t frame_step_cap_ns(void);
// At each present: the display time (monotonic ns) and the vsyncs the frame was shown.
void frame_step_present(uint64_t display_ns, uint32_t interval);
// The effective limit: 0 before it was read; else the limit or the refresh rate, clamped.
double frame_step_limit_hz(void);
// 1 when the real-time step words are in use.
int frame_step_realtime(void);
// 1 when a per-game family is in use.
int frame_rate_paced(void);
// The world clock in us, -1 before the first present.
int64_t frame_step_world_us(void);
// Game time in 1/60 s ticks.
uint64_t frame_step_ticks(void);
// -1 unless the game of this build paces; 1 on the title screen; 2 in a cutscene or while a
// movie plays; else 0.
int frame_menu_kind(void);
