// The host-function registry: the host-function window through which lifted code calls host
// functions, the override and observer tables, and calls of guest code from the host.
#pragma once

#include <stdint.h>

#include "runtime/cpu.h"

// The window: slot i at HOSTFN_BASE + 16 * i, and the address rt_call returns to.
enum : uint64_t {
    HOSTFN_BASE = 0x7020000000,
    HOSTFN_STRIDE = 16,
    HOSTFN_SLOTS = 4096,
    HOSTFN_SENTINEL = 0x70200FF000,
};

enum { HOSTFN_ADDED_MAX = 64 };

// Gives a host function its window address; the same name with the same function gets its first
// address back. The name is kept, not copied. Names beginning "_ZN2nn2fs" run with the guest core
// released. Fatal after hostfn_seal, for a NULL name or function, and beyond 4096 slots.
uint64_t hostfn_register(const char *name, GuestFn fn);
// Registers like hostfn_register and records the guest function the observer observes, which
// rt_original runs.
uint64_t hostfn_register_observer(const char *name, GuestFn fn, uint64_t original);
// Closes registration, binds the return sentinel and builds the dispatch table of the linked
// modules; later calls do nothing.
void hostfn_seal(void);

// The override of a mangled guest name (run-time additions first, then the "zyq_ovr" records of
// any game build or the running one), or NULL.
GuestFn hostfn_override(const char *name);
// The observer of a mangled guest name from the "zyq_obs" records, or NULL.
GuestFn hostfn_observer(const char *name);
// Adds an override at run time, before the loader has loaded a module; at most 64.
void hostfn_add_override(const char *name, GuestFn fn);
// The named records of the override (observers 0) or observer table and the index-th name
// (NULL past the end).
int hostfn_table_size(int observers);
const char *hostfn_table_name(int observers, int index);
// "<return to host>" for the sentinel, the slot's name for a registered slot address, else NULL.
// Async-signal-safe.
const char *hostfn_name(uint64_t addr);

// The one host entry point of every slot: runs the slot's function for cpu->pc.
void hostfn_entry(Cpu *cpu);
// The host calls of all threads so far.
uint64_t hostfn_calls(void);
// Logs the slots by the calls counted while host-call tracing was on, most called first.
void hostfn_report(void);

// Calls the guest function at fn with n (at most 8) arguments, each a 64-bit integer (cast
// narrower values), in x0 upwards; returns x0. Seals the registry on first use.
uint64_t rt_call(Cpu *cpu, uint64_t fn, int n, ...);
// From inside an observer: runs the observed guest function on the current registers and
// returns x0.
uint64_t rt_original(Cpu *cpu);
// Sets the host's floating-point mode from the guest's FPCR: round to nearest, and flush to zero
// with denormals as zero exactly when FPCR.FZ is set.
void rt_fpcr_sync(const Cpu *cpu);
