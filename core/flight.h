// The flight recorder's side that the runtime's worker threads use: a thread tells it who it is,
// so that what it records on the thread carries the thread's kind and name.
#pragma once

// Registers the calling thread under kind (0 for a plain worker) and name (kept, not copied).
void flight_thread_self(int kind, const char *name);
// The name the calling thread registered, or NULL.
const char *flight_thread_name(void);
