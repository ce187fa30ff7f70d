// The mods and cheats stores as the mod code builder uses them: what patch files and cheats the
// installed mods have, which of them are new since the last build, and the mods folder.
#pragma once

// The key of the lifted code's binary interface that mod libraries are built against; NULL in a
// build without mod code.
extern const char *rt_mod_abi;

void mods_scan(void);
void mods_rescan(void);
void mods_probe_cache(void);
int mods_exefs_files(void);
int mods_exefs_pending(void);
int cheats_files(void);
int cheats_pending(void);
// 1 when a mod replaces the named status item (such as "zyqsize", the game's memory size).
int mods_status_replaces(const char *name);
// The folder the mods are installed in.
const char *mods_dir(void);

// Stand-in switch until the stores are linked: the counts the scan reports.
void mods_test_counts(int files, int pending, int cheats, int cheats_new);

// An installed mod as the store lists it: its folder name and the folder it lays over the
// game's RomFS ("" when it has none).
typedef struct ModInfo {
    char name[256];
    char romfs[2048];
} ModInfo;

// The mods the store lists, in its order; mods_at gives NULL past the end.
int mods_count(void);
const ModInfo *mods_at(int index);
// Nonzero when the index-th mod was in effect when the game started.
int mods_started(int index);

// Stand-in switch until the store is linked: lists one more mod (the record is copied).
void mods_test_add(const ModInfo *mod, int started);
