// Spies on two questions the NVN front end asks the back end, wrapped at link time
// (-Wl,--wrap): tests that run on the null or the recording back end make the front end see an
// asynchronous replay, and see which present copy-out it waited for. Both pass through to the
// back end unless a test says otherwise.
#pragma once

#include <stdint.h>

// From now on gfx_replay_async answers on (1), off (0), or the back end's answer (-1).
void backend_spy_replay_async(int answer);
// The highest present number gfx_present_wait_blit was asked to wait for, 0 for none.
uint64_t backend_spy_blit_waited(void);
