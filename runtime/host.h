// The process configuration (runtime/main/config.cpp), the guest address-space layout, and the
// records of the override and observer tables.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/cpu.h"

// --- process configuration ----------------------------------------------------------------------

typedef struct RtConfig {
    const char *exefs;   // folder of the game's executable file system (holds "main.npdm")
    const char *romfs;   // folder holding "romfs.bin"
    const char *profile; // profile folder: save data, settings, caches, captures
    int boot;            // 1 when the run is bounded by --seconds or started with --boot
    double seconds;      // run length; 0 = unbounded
    const char *shot;    // PNG path from --shot, or NULL
    const char *gpu;     // ZYQ_GPU: NULL (Vulkan), "null" or "vulkan"
} RtConfig;

// The process configuration, fixed by main before the game or a mode starts; callers may keep
// the pointer.
const RtConfig *rt_config(void);
// The same record to change: for main, and for a mode (or a test) before its own work starts,
// such as the NVN probe choosing the null back end.
RtConfig *rt_config_edit(void);

// --- guest address-space layout ----------------------------------------------------------------

typedef struct RtRange {
    uint64_t base;
    uint64_t size;
} RtRange;

// The guest regions as the runtime core lays them out (mem_layout).
typedef struct RtGuestLayout {
    RtRange aslr;   // the whole guest address space
    RtRange stack;  // where stacks are mapped (MapMemory destinations)
    RtRange heap;   // the heap, grown and shrunk in 2 MiB steps
    RtRange alias;  // where physical memory is mapped
    RtRange kernel; // guest-reachable kernel memory
    RtRange hostfn; // the host-function window
    uint64_t pool;  // bytes of memory that the heap and mapped physical memory draw from
} RtGuestLayout;

// --- override and observer records -------------------------------------------------------------

typedef struct RtHostEntry {
    const char *name; // mangled guest symbol; NULL entries are skipped
    GuestFn fn;
    int game; // the game build the entry applies to; 0 for any
} RtHostEntry;

// Places a record in the link-time section of overrides or observers. The records must survive
// linking even though nothing refers to them by name: the registry walks the section.
#define RT_HOST_RECORD(sect, ident, sym, fn, game)                                                 \
    __attribute__((used, retain, section(sect), aligned(8))) static const RtHostEntry ident = {    \
        sym, fn, game}
#define RT_OVERRIDE(ident, name, fn, game) RT_HOST_RECORD("zyq_ovr", ident, name, fn, game)
#define RT_OBSERVER(ident, name, fn, game) RT_HOST_RECORD("zyq_obs", ident, name, fn, game)
// Places a table of records, in its order, in one of the sections: RT_OVERRIDE_TABLE(name) = {...};
#define RT_HOST_TABLE(sect, ident)                                                                 \
    __attribute__((used, retain, section(sect), aligned(8))) static const RtHostEntry ident[]
#define RT_OVERRIDE_TABLE(ident) RT_HOST_TABLE("zyq_ovr", ident)
#define RT_OBSERVER_TABLE(ident) RT_HOST_TABLE("zyq_obs", ident)

extern "C" const RtHostEntry __start_zyq_ovr[], __stop_zyq_ovr[];
extern "C" const RtHostEntry __start_zyq_obs[], __stop_zyq_obs[];
