// The graphics start-up overrides: what the game handed to the console's graphics layer before
// it obtained the NVN entries.
#pragma once

#include <stdint.h>

// Callbacks the game gives an allocator-setting function, as guest addresses in that order.
typedef struct OvNvAllocator {
    uint64_t alloc;
    uint64_t free;
    uint64_t realloc;
    uint64_t user;
} OvNvAllocator;

typedef struct OvNvState {
    OvNvAllocator graphics;
    OvNvAllocator devtools;
    uint64_t memory; // guest address of the graphics work memory
    uint64_t memory_size;
    int initialized; // 1 once the work memory is recorded
} OvNvState;

// The record as the overrides last left it; the overrides probe reads it.
const OvNvState *ov_nv_state(void);
