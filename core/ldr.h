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

// The main module's build id as hexadecimal digits, "" until the loader records one; the text
// is copied, cut to 64 digits.
const char *ldr_main_build_id(void);
void ldr_main_build_id_set(const char *hex);
