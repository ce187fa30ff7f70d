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
// The files the mods lay over the game's RomFS: the index-th file's RomFS path (relative,
// "/"-separated) with its host path in *host; NULL past the end. The list is read once.
const char *mods_romfs_file(int index, const char **host);

// Stand-in switches until the stores are linked: the counts the scan reports, and the mods
// folder (NULL for the one beside the executable), which also forgets the RomFS files read.
void mods_test_counts(int files, int pending, int cheats, int cheats_new);
void mods_test_dir(const char *dir);
