// The replay's position for tests of code that waits for the asynchronous replay, which is not
// built yet: this definition of gfx_replayed_submits stands in for the back end's, and a case can
// hold the position to play a replay that lags behind the submissions.
#pragma once

#include <stdint.h>

// From now on gfx_replayed_submits answers replayed.
void replay_position_hold(uint64_t replayed);
// From now on gfx_replayed_submits answers nvn_submit_count(), as the synchronous replay does.
void replay_position_release(void);
