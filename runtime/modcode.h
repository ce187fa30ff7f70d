// Mod code: an outside builder turns the mods' patch files and cheats into a shared library of
// host functions, cached under "build-cache/mods" beside the executable; it is loaded at
// start-up, checked against the digest recorded when it was built, and bound to the runtime.
#pragma once

#include <stdint.h>

#include "core/patch.h"
#include "runtime/cpu.h"

// A function of the library and the guest function it replaces; sets are the patch sets it
// belongs to (none: always used).
typedef struct ModFn {
    uint64_t addr;
    GuestFn fn;
    const uint16_t *sets;
    int nsets;
} ModFn;

typedef struct ModPart {
    const ModFn *fns; // sorted by addr
    int nfns;
    const uint64_t *import_addrs; // guest functions the part calls
    GuestFn *imports;             // filled by the runtime
    int nimports;
} ModPart;

// What the runtime lends the library's code.
typedef struct ModRt {
    void (*dispatch)(Cpu *cpu);
    void (*spin_gate)(Cpu *cpu);
    void (*svc)(Cpu *cpu, uint32_t imm);
    void (*brk)(Cpu *cpu, uint32_t imm, uint64_t pc);
    void (*udf)(Cpu *cpu, uint64_t pc);
    uint64_t (*ticks)(void);
    uint8_t *patch_on;
} ModRt;

enum { MOD_LIB_VERSION = 1 };

// Returned by the library's entry "zyq_mod_lib".
typedef struct ModLib {
    int version;     // MOD_LIB_VERSION
    const char *key; // rt_mod_abi of the build it was made for
    int first_set;
    int nsets;
    const ModSet *sets;
    ModPart *const *parts;
    int nparts;
    ModRt *rt;
} ModLib;

typedef const ModLib *(*ModEntry)(void);

// Builds when needed (may start the program again once, when a mod changes the game's memory
// size).
void modcode_prepare(void);
// Loads and checks the cached library.
void modcode_load(void);
// Marks patch set index as used, when it is one of the library's.
void modcode_use(int index);
// Disables the library's patch sets nobody marked used, binds the library to the runtime and
// replaces the guest functions of its used functions (installed with the other hooks).
void modcode_hook(void);
// 1 when a cached build that matches this program exists and was not discarded.
int modcode_current(void);
// Records why and deletes the cached library and "current.txt".
void modcode_discard(const char *why);
// 1 in a build with mod code when ZYQ_MODS_BUILD is "off".
int modcode_off(void);
// Patch files and cheats of mods that are not built yet.
int modcode_unbuilt(void);
// Why the mods' code is missing, for the overlay.
const char *modcode_error(void);
// The loaded library's description, or NULL.
const ModLib *modcode_lib(void);
