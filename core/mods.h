// The mods and cheats stores as the mod code builder and the file-system layers use them: what
// patch files and cheats the installed mods have, which of them are new since the last build,
// the mods folder, and the files mods supply for add-on content and the RomFS.
#pragma once

#include <stddef.h>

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

// The host file or folder a mod supplies for the relative path of add-on content pack index,
// written to out (cap bytes) with *is_folder set; 0 when no mod supplies it.
int mods_aoc_file(int index, const char *relative, char *out, size_t cap, int *is_folder);
// The files the listed mods lay over the game's RomFS (from each mod's RomFS folder, the first
// mod's file winning): the index-th file's RomFS path (relative, "/"-separated) with its host path
// in *host; NULL past the end. The list is read once.
const char *mods_romfs_file(int index, const char **host);

// Stand-in switches until the stores are linked: the counts the scan reports, and the mods
// folder (NULL for the one beside the executable).
void mods_test_counts(int files, int pending, int cheats, int cheats_new);
void mods_test_dir(const char *dir);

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
