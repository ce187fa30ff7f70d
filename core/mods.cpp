// The mods store's folder and counts, and the files the mods in effect lay over the game's RomFS
// (from their RomFS folders). The list itself is core/mods_list.cpp; the cheats store stays a
// stand-in whose counts tests set.
#include "core/mods.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/entry.h"
#include "core/rt_core.h"
#include "runtime/platform/platform.h"

const char *rt_mod_abi;

static int files, pending, cheats, cheats_new;
static char test_dir[RT_PATH_CAP], default_dir[RT_PATH_CAP];

// What the mods in effect hold: patch files for main, and those not made yet.
static int count_patches(int only_pending)
{
    int n = 0;
    for (int i = 0; const ModInfo *m = mods_at(i); i++)
        if (mods_started(i) || (only_pending && m->enabled && m->problem == MOD_EXEFS_LATER))
            n += only_pending ? (int)m->pending : (int)(m->pending + m->nsets + m->ndata);
    return n;
}

int mods_exefs_files(void)
{
    return files + count_patches(0);
}

int mods_exefs_pending(void)
{
    return pending + count_patches(1);
}

int cheats_files(void)
{
    return cheats;
}

int cheats_pending(void)
{
    return cheats_new;
}

// A mod replaces a status item when the mods folder holds a file of the item's name.
int mods_status_replaces(const char *name)
{
    char path[RT_PATH_CAP + 64];
    snprintf(path, sizeof path, "%s/%s", mods_dir(), name);
    return plat_file_exists(path);
}

const char *mods_dir(void)
{
    if (test_dir[0])
        return test_dir;
    if (const char *set = cfg_get("ZYQ_MODS_DIR"))
        return set;
    if (!default_dir[0]) {
        char exe_dir[RT_PATH_CAP - 8];
        snprintf(default_dir, sizeof default_dir, "%s/mods",
                 plat_exe_dir(exe_dir, sizeof exe_dir) ? exe_dir : ".");
    }
    return default_dir;
}

void mods_test_counts(int f, int p, int c, int cn)
{
    files = f, pending = p, cheats = c, cheats_new = cn;
}

// --- files over the RomFS ----------------------------------------------------------------------

enum { ROMFS_PATH_CAP = 1100 };

typedef struct RomfsFile {
    char *name; // the RomFS path, relative
    char *host;
} RomfsFile;

static PlatMutex romfs_lock;
static int romfs_read;
static RomfsFile *romfs_files;
static int romfs_n, romfs_cap;

static char *text_copy(const char *text)
{
    char *copy = strdup(text);
    if (!copy)
        rt_fatal("mods: %s", "out of memory");
    return copy;
}

// A path that an earlier mod already lays over the RomFS keeps that mod's file.
static void romfs_add(const char *name, const char *host)
{
    for (int i = 0; i < romfs_n; i++)
        if (!strcmp(romfs_files[i].name, name))
            return;
    if (romfs_n == romfs_cap) {
        romfs_cap = romfs_cap ? romfs_cap * 2 : 16;
        romfs_files = (RomfsFile *)realloc(romfs_files, (size_t)romfs_cap * sizeof *romfs_files);
        if (!romfs_files)
            rt_fatal("mods: %s", "out of memory");
    }
    romfs_files[romfs_n++] = {text_copy(name), text_copy(host)};
}

typedef struct RomfsWalk {
    const char *host; // the folder listed
    const char *name; // its RomFS path, "" for the root
} RomfsWalk;

static void romfs_walk(const char *host, const char *name);

static int romfs_entry(const char *entry, int kind, uint64_t, void *ctx)
{
    const RomfsWalk *w = (const RomfsWalk *)ctx;
    char host[ROMFS_PATH_CAP], name[ROMFS_PATH_CAP];
    int h = snprintf(host, sizeof host, "%s/%s", w->host, entry);
    int n = snprintf(name, sizeof name, "%s%s%s", w->name, w->name[0] ? "/" : "", entry);
    if (h < 0 || (size_t)h >= sizeof host || n < 0 || (size_t)n >= sizeof name)
        return 1;
    if (kind == PLAT_FS_DIR)
        romfs_walk(host, name);
    else if (kind == PLAT_FS_FILE)
        romfs_add(name, host);
    return 1;
}

static void romfs_walk(const char *host, const char *name)
{
    RomfsWalk w = {host, name};
    plat_fs_list(host, romfs_entry, &w);
}

const char *mods_romfs_file(int index, const char **host)
{
    plat_mutex_lock(&romfs_lock);
    if (!romfs_read) {
        for (int i = 0; const ModInfo *m = mods_at(i); i++)
            if (m->romfs[0] && mods_started(i))
                romfs_walk(m->romfs, "");
        romfs_read = 1;
    }
    const char *name = NULL;
    if (index >= 0 && index < romfs_n) {
        name = romfs_files[index].name;
        *host = romfs_files[index].host;
    }
    plat_mutex_unlock(&romfs_lock);
    return name;
}

void mods_test_dir(const char *path)
{
    snprintf(test_dir, sizeof test_dir, "%s", path ? path : "");
}
