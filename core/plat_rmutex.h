// Recursive mutexes: locks that their holder may take again, on the platform layer's futex
// locks.
#pragma once

#include <stdint.h>

#include "runtime/platform/platform.h"

// A lock that its holder may take again; it is free once released as often as taken. Zero is
// unlocked, so a zero-initialised static is a ready lock.
typedef struct PlatRMutex {
    PlatMutex lock;
    uint32_t owner; // kernel thread id of the holder, 0 when free
    uint32_t depth; // times the holder has taken it
} PlatRMutex;

void plat_rmutex_lock(PlatRMutex *m);
// Only its holder may release it.
void plat_rmutex_unlock(PlatRMutex *m);
