// The mods and cheats stores as the mod code builder and the file-system layers use them: what
// patch files and cheats the installed mods have, which of them are new since the last build,
// the mods folder, and the files mods supply for add-on content and the RomFS.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The key of the lifted code's binary interface that mod libraries are built against; NULL in a
// build without mod code.
extern const char *rt_mod_abi;

// Reads the mods folder (ZYQ_MODS_DIR, else "mods" beside the executable) once: every folder in
// it is a mod, listed in the order of ZYQ_MODS_ORDER (names joined by "|") and then by name, and
// switched off by ZYQ_MODS_DISABLED. The mods in effect are fixed by the scan; later changes
// through mods_move and mods_set_enabled are written to the settings for the next start.
void mods_scan(void);
// The next mods_scan reads the folder again.
void mods_rescan(void);
// Reads the mod-code build's status and data files again at the next scan.
void mods_probe_cache(void);
// Test hook: the next scans read these texts in place of the mod-code build's status and data
// files (copied); two NULL texts clear the hook.
void mods_probe_cache(const char *status, const char *data);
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

// Test switches: counts added to what the scan reports, and the mods folder (NULL for the
// setting or the one beside the executable).
void mods_test_counts(int files, int pending, int cheats, int cheats_new);
void mods_test_dir(const char *dir);

enum {
    MOD_ROMFS = 1,  // replaces files of the game's RomFS
    MOD_EXEFS = 2,  // patches the game's code (IPS or IPS text files)
    MOD_SUBSDK = 4, // brings code of its own (a subsdk library or a replaced main)
    MOD_CHEATS = 8, // brings cheat files
    MOD_AOC = 16,   // brings files of add-on content packs
};

enum { MODS_AOC_MAX = 8, MODS_PATH_CAP = 2048, MODS_NAME_CAP = 256 };

// Why a mod is not used, or is used only in part.
typedef enum ModProblem {
    MOD_OK,
    MOD_EMPTY,             // nothing the runtime can use
    MOD_PLUGIN,            // code of its own, which this runtime cannot run
    MOD_EXEFS_LATER,       // patches for this build that the mod-code build has not made (yet)
    MOD_EXEFS_UNSUPPORTED, // ExeFS files that are neither patches nor code
    MOD_EXEFS_OTHER,       // patches for another version of the game only
    MOD_BAD_NAME,          // a folder name the order setting cannot hold ("|")
} ModProblem;

typedef struct ModAoc {
    int index;                // the pack number, 1..255
    char root[MODS_PATH_CAP]; // the pack's files
} ModAoc;

// An installed mod as the store lists it: its folder name, the folders of its parts ("" for a
// part it lacks), what it brings and why it is not (wholly) used.
typedef struct ModInfo {
    char name[MODS_NAME_CAP];
    char romfs[MODS_PATH_CAP];
    char exefs[MODS_PATH_CAP];
    char cheats[MODS_PATH_CAP];
    int naoc;
    ModAoc aoc[MODS_AOC_MAX];
    int kind; // MOD_ROMFS | MOD_EXEFS | ...
    int enabled;
    ModProblem problem;
    uint32_t overridden;               // files of it that a mod higher in the order replaces
    char overridden_by[MODS_NAME_CAP]; // the first such mod
    uint32_t other_version;            // patch files for another version of the game
    uint32_t pending;                  // patch files for this build not made yet
    int nsets;                         // patch files the build made into code
    int ndata;                         // patch files the build made into data writes
    uint32_t data_bytes;               // bytes of those data writes
} ModInfo;

// The mods the store lists, in its order; mods_at gives NULL past the end.
int mods_count(void);
const ModInfo *mods_at(int index);
// Nonzero when the index-th mod was in effect when the game started.
int mods_started(int index);
// Nonzero when the order or a switch changed since the scan.
int mods_changed(void);
// Moves the index-th mod by delta places (nothing at the ends) and writes ZYQ_MODS_ORDER.
void mods_move(int index, int delta);
// Switches the index-th mod on or off and writes ZYQ_MODS_DISABLED.
void mods_set_enabled(int index, int on);

// The main module's build id as lower-case hexadecimal digits; "" when the loader has none.
const char *mods_main_build_id(void);

// Stores n bytes at guest address dest; 1 when stored.
typedef int (*ModsStoreFn)(uint64_t dest, const void *src, size_t n);
// The data writes the mod-code build made of the index-th mod's patches, for main loaded at base
// with size bytes whose data starts at offset data_start: stored through store (words marked
// "base" rebased by base), returning the bytes stored; -1, with nothing stored, when a write
// falls outside main's data or the build's data is shorter than its status counts.
int mods_exefs_data(int index, uint64_t base, uint64_t size, uint64_t data_start,
                    ModsStoreFn store);
// The data writes of every mod in effect, the one highest in the order last so that its bytes
// win; a mod whose writes cannot be stored is switched off as a whole (MOD_EXEFS_LATER). Returns
// how many mods wrote.
int mods_exefs_apply(uint64_t base, uint64_t size, uint64_t data_start, ModsStoreFn store);

// Test switch: lists one more mod after the scanned ones (the record is copied).
void mods_test_add(const ModInfo *mod, int started);
