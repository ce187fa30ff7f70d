// Whether the back end replays on its own thread, for tests of the submission path that hands
// such a replay its own handle arrays; the asynchronous replay is not built yet, so this
// definition of gfx_replay_async stands in for the back end's. It answers 0 until a case sets it.
#pragma once

// From now on gfx_replay_async answers on.
void replay_async_set(int on);
