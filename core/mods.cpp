// Stand-ins for the mods and cheats stores until they are linked: no mods are installed unless a
// test says so, and the mods folder is "mods" beside the executable.
#include "core/mods.h"

#include <stdio.h>
#include <string.h>

#include "core/entry.h"
#include "runtime/platform/platform.h"

const char *rt_mod_abi;

static int files, pending, cheats, cheats_new;
static char dir[RT_PATH_CAP];

void mods_scan(void) {}

void mods_rescan(void) {}

void mods_probe_cache(void) {}

int mods_exefs_files(void)
{
    return files;
}

int mods_exefs_pending(void)
{
    return pending;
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
    if (!dir[0]) {
        char exe_dir[RT_PATH_CAP - 8];
        snprintf(dir, sizeof dir, "%s/mods", plat_exe_dir(exe_dir, sizeof exe_dir) ? exe_dir : ".");
    }
    return dir;
}

void mods_test_counts(int f, int p, int c, int cn)
{
    files = f, pending = p, cheats = c, cheats_new = cn;
}
