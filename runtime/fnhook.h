// Function-entry hooks of lifted code: a table of hooked guest functions (a replacement, an
// observer, a profiling mark) and the patch of exactly their entry sites.
//
// Every lifted function begins with an entry site, a 5-byte no-op, and has a cold path that
// calls rt_fn_hook. A patched site jumps to the cold path, which goes on with the function's own
// body when rt_fn_hook answers 0, and otherwise runs rt_fn_run and returns with the
// replacement's register state.
#pragma once

#include <stdint.h>

#include "runtime/cpu.h"

// One record of the link-time section "fnkey", emitted with the lifted code per function.
typedef struct FnKey {
    int32_t site;  // the entry site's address minus the address of this field
    int32_t cold;  // the cold path's address minus the address of this field
    uint64_t addr; // the function's guest address
} FnKey;

// Create the function's entry if needed and set its replacement, observer or profiling mark.
// They take effect at the next fnhook_install.
void fnhook_replace(uint64_t addr, GuestFn fn);
void fnhook_observe(uint64_t addr, GuestFn fn);
void fnhook_count(uint64_t addr);
// Patches the entry sites of the hooked functions; returns how many sites were written.
int fnhook_install(void);
// The number of "fnkey" records.
long fnhook_sites(void);
// 1 when every record's site holds the no-op and has a nonzero guest address, else 0.
int fnhook_probe(void);
// The hook table's number of slots (0 before the first hook).
uint32_t fnhook_capacity(void);

// The cold path's calls: rt_fn_hook profiles and observes the call and answers 1 when the
// replacement runs instead of the body (with cpu->pc set to addr); rt_fn_run runs the
// replacement of the function at cpu->pc.
extern "C" int rt_fn_hook(Cpu *cpu, uint64_t addr);
extern "C" void rt_fn_run(Cpu *cpu);
