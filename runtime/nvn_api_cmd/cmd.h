// What the units of the command buffers share (runtime/nvn_api_cmd): how the entries reach the
// game's memory, and the most handles one bind names.
#pragma once

#include <stdint.h>

#include "core/rt_core.h"

enum { HANDLES_PER_BIND = 32 };

// The game's memory at a guest address (guest addresses below the GPU window are host addresses).
inline const void *cmd_guest_ptr(uint64_t addr)
{
    return (const void *)(uintptr_t)addr;
}

// The game's array of n entries the entry copies: null with n above 0 ends the process.
inline const void *cmd_guest_array(const char *entry, const char *what, uint64_t addr, int64_t n)
{
    if (!addr && n > 0)
        rt_fatal("nvn: %s: %lld %s at a null pointer", entry, (long long)n, what);
    return cmd_guest_ptr(addr);
}
