// The loader's module table: the lifted modules linked into the program with their function
// tables, the guest layout of the loaded modules, their symbols, and descriptions of guest
// addresses for logs.
// Tests and probes fill the table; the loader fills it when it loads the game.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/cpu.h"

enum { RT_MODULES_MAX = 16 };

// A lifted module: count guest function addresses (ascending) and their host functions.
typedef struct RtModule {
    const char *name;
    uint64_t base;
    uint64_t size;
    const uint64_t *addrs;
    const GuestFn *fns;
    uint64_t count;
} RtModule;

// A loaded module in the guest layout.
typedef struct RtLayoutEntry {
    const char *name;
    uint64_t base;
    uint64_t size;
} RtLayoutEntry;

typedef RtLayoutEntry RtLoaded;

// Adds a lifted module (the record is copied, its tables are not); 0 when 16 are linked.
int rt_link_module(const RtModule *m);
// Copies up to cap linked modules to out and returns how many it copied.
int rt_linked_modules(RtModule *out, int cap);

// Adds a loaded module to the layout; 0 when 16 are loaded.
int rt_layout_add(const char *name, uint64_t base, uint64_t size);
const RtLayoutEntry *rt_layout(void);
int rt_layout_count(void);

int ldr_count(void);

enum { LDR_SYMBOLS_MAX = 4096 };

// Adds a symbol that a loaded module defines (the name is kept, not copied); 0 when 4096 are
// known.
int ldr_symbol_add(const char *name, uint64_t addr);
// The guest address of the symbol of that mangled name (the first one added), or 0.
uint64_t ldr_symbol(const char *name);
// The loaded module of that index, or NULL.
const RtLoaded *ldr_module(int index);
// The first loaded module of that name (the game's own is "main"), or NULL.
const RtLoaded *ldr_module_named(const char *name);

// Writes "name+0x..." for an address inside a loaded module (the last one that holds it), else
// "0x...", into buf, cut to cap - 1 characters; returns buf. Async-signal-safe.
const char *ldr_describe(uint64_t addr, char *buf, size_t cap);

// --- loading the game ----------------------------------------------------------------------------

// A symbol a module defines.
typedef struct LdrExport {
    const char *name;
    uint64_t addr;
} LdrExport;

// A module of the game as the lifted build hands it to the loader: its lifted functions, the
// symbols it defines, and the symbols it imports, import i through the 16-byte stub at
// plt + 16 * i, which lies above every lifted function and inside the module.
typedef struct LdrImage {
    RtModule code;
    const LdrExport *exports;
    int exports_n;
    const char *const *imports;
    int imports_n;
    uint64_t plt;
} LdrImage;

// The game's modules as the lifted build links them (count to *n); the images are kept.
const LdrImage *ldr_game_images(int *n);

// How the loader bound an import.
typedef enum LdrBinding {
    LDR_TO_OVERRIDE, // a host override, through the host-function window
    LDR_TO_OBSERVER, // a host observer of the module symbol of that name
    LDR_TO_MODULE,   // the symbol another module (or the same one) defines
    LDR_UNRESOLVED,  // nothing defines it: calling its stub is fatal
} LdrBinding;

// Loads every module of the game of the exefs folder (the lifted build's images, which were made
// from that folder's files): adds each to the layout and the linked modules with its import stubs,
// records its symbols, and binds each import, in module then import order, to the override of its
// name, else to the observer of its name, else to the symbol. Overrides and observers get their
// host-function window slots here. Must come before hostfn_seal; returns the number of modules
// loaded. Later calls load nothing and return the same number.
int ldr_load(const char *exefs);
// ldr_load of the given images in place of the game's; the images are kept.
int ldr_load_images(const char *exefs, const LdrImage *images, int n);
// The exefs folder of the load, NULL before it.
const char *ldr_exefs(void);
// The guest address of the import stub for symbol in the loaded module of that name, or 0.
uint64_t ldr_plt_stub(const char *module, const char *symbol);
// The n-th module ldr_load loaded, or NULL.
const LdrImage *ldr_loaded(int n);
// Import i of the n-th module ldr_load loaded (the order of its images): the name (NULL past the
// end), the binding and the address the stub jumps to (0 when unresolved).
const char *ldr_import(int loaded, int i, LdrBinding *how, uint64_t *target);

// The loader's probe (--probe-loader, core/ldr_probe.cpp): loads the game's modules and checks
// their symbols, imports and import stubs; 0 when every check held, else 1.
int probe_loader(void);

// The main module's build id as hexadecimal digits, "" until the loader records one; the text
// is copied, cut to 64 digits.
const char *ldr_main_build_id(void);
void ldr_main_build_id_set(const char *hex);
