// What the mods store's files share: the listed mods with the patch files found in them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/mods.h"
#include "runtime/platform/platform.h"

enum { MODS_LISTED_MAX = 64, MODS_PATCHES_MAX = 16 };

// A patch file for the main module, by the hashes the mod-code build names it with.
typedef struct ModPatch {
    uint32_t file_hash;    // FNV-1a of its path relative to the mods folder
    uint32_t content_hash; // FNV-1a of its bytes
    int made;              // the build's status names it
} ModPatch;

typedef struct Mod {
    ModInfo info;
    int started;
    int npatches;
    ModPatch patches[MODS_PATCHES_MAX];
} Mod;

// The list (scanned mods, then the ones tests add), under mods_lock.
extern PlatMutex mods_lock;
extern Mod mods_listed[MODS_LISTED_MAX];
extern int mods_listed_n;

// 32-bit FNV-1a.
uint32_t mods_fnv1a(const void *data, size_t n);
// Reads the build's status into the listed mods' patches (made, nsets, ndata, data_bytes).
void mods_status_read_locked(void);
