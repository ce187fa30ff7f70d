// The flight recorder's side that the runtime's worker threads use: a thread tells it who it is.
// This layer keeps the kind and name per thread for what the recorder writes on it; it records
// nothing else, so it never runs.
#pragma once

// Registers the calling thread under kind (0 for a plain worker) and name (kept, not copied).
void flight_thread_self(int kind, const char *name);
// 1 while the flight recorder runs; this layer never runs it.
int flight_on(void);
