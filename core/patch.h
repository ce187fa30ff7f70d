// The runtime core's guest patches: named families of changes to the game's code, each on or
// off, and the page of shared words that patched code reads. Also when the game's guest code
// started.
#pragma once

#include <stdint.h>

enum { RT_PATCH_SETS_MAX = 256 };

// A patch set as a mod library declares it: its name, the setting that switches it and whether
// it starts on.
typedef struct ModSet {
    const char *name;
    const char *env;
    int on;
} ModSet;

// One byte per family: 1 while it is on. Patched code reads it.
extern uint8_t rt_patch_on[RT_PATCH_SETS_MAX];

// The family's index in the patch table, or -1 when the table has none of that name.
int rt_patch_set(const char *name);
int rt_patch_enabled(int set);
void rt_patch_switch(int set, int on);
void rt_patch_disable(int set);
// The page of shared words (host address of guest-visible memory, 4096 bytes, zeroed at start).
uint8_t *rt_patch_page(void);

// Takes a mod library's patch sets as the families first_set and on; 0 (nothing taken) unless
// first_set is the next free index and all of them fit.
int rt_patches_add(int first_set, const ModSet *sets, int n);
// Adds a family to the table (the loader's step when it applies the game's patches); its
// index, or -1 when the table is full.
int rt_patch_add(const char *name, int on);

// When the game's guest code started (kern_now_ns), 0 until it has.
uint64_t rt_guest_start_ns(void);
void rt_guest_set_start_ns(uint64_t ns);
