// Once-flags: a function that runs exactly once however many threads ask for it, every caller
// returning only after it has finished.
#pragma once

#include <stdint.h>

#include "runtime/platform/platform.h"

// A zero-filled record is a flag whose function has not run, so static flags need no set-up.
typedef struct PlatOnce {
    uint32_t done;
    PlatMutex lock;
} PlatOnce;

// Runs fn unless the flag's function has run; a caller that comes while it runs waits for it.
void plat_once(PlatOnce *once, void (*fn)(void));
