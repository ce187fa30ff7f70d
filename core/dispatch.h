// The dispatcher of lifted code: which host function runs for a guest address.
//
// Lifted functions and host entry points are found by their exact guest address; no other
// address dispatches. A function that returns has returned to the guest address in x30, so
// dispatching goes on there until it reaches the host-function window's return sentinel.
#pragma once

#include <stdint.h>

#include "core/ldr.h"
#include "runtime/cpu.h"

typedef struct RtDispatchStats {
    uint64_t lo;          // the lowest lifted function address
    uint64_t hi;          // the end of the direct table's range (past the highest address)
    uint64_t slots;       // entries of the direct table, one per 4-byte guest instruction
    uint64_t table_bytes; // address space reserved for the direct table
    uint64_t functions;   // lifted functions entered in the table
    uint64_t host_fns;    // guest addresses bound to host entry points
} RtDispatchStats;

// Binds a guest address to a host entry point; a later binding of the same address replaces the
// earlier one. Works from static constructors, before guest memory is set up.
void rt_register_host(uint64_t addr, GuestFn fn);
// Builds the direct table of the lifted functions of the modules (their addresses ascending).
// Host bindings inside the table's range win over lifted functions.
void rt_dispatch_init(const RtModule *mods, int n);
// Lifted code calls these two by their plain names.
extern "C" {
// The host function bound to exactly this guest address, or NULL.
GuestFn rt_dispatch_lookup(uint64_t addr);
// Runs guest code from cpu->pc until control returns to the return sentinel through x30; an
// address without a function is fatal.
void rt_dispatch(Cpu *cpu);
}
RtDispatchStats rt_dispatch_stats(void);
