// A stand-in for the file-system layer (runtime/fs_host), which is not built yet: its
// profile-folder decision and its listing of the add-on content packs. This file goes away with
// the issue that builds that layer.
//
// Without the layer's copy, the profile choice makes only the choices that move no data: the same
// folder, or a default folder that is missing or empty. The add-on packs are the folders
// "../aoc/<index>" beside the RomFS folder, and the port's own pack is never offered.
#include <stdio.h>
#include <string.h>

#include "core/entry.h"
#include "runtime/fs_host.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

static int dir_is_empty_cb(const char *name, int kind, uint64_t size, void *ctx)
{
    (void)name, (void)kind, (void)size;
    *(int *)ctx = 0;
    return 0;
}

int fs_profile_select(const char *def, const char *portable)
{
    if (!def || !*def || !portable || !*portable)
        return 0;
    char a[RT_PATH_CAP], b[RT_PATH_CAP];
    if (!plat_full_path(def, a, sizeof a) || !plat_full_path(portable, b, sizeof b)) {
        rt_log("profile: cannot inspect %s or %s", def, portable);
        return -1;
    }
    if (strcmp(a, b) == 0 || !plat_dir_exists(def))
        return 1;
    int empty = 1;
    if (plat_fs_list(def, dir_is_empty_cb, &empty) == PLAT_FS_OK && empty)
        return 1;
    rt_log("profile: %s holds data and moving it to %s is not built; refusing to switch "
           "profiles",
           def, portable);
    return -1;
}

// --- add-on content ---------------------------------------------------------------------------

enum { AOC_INDEX_MAX = 255, AOC_PATH_CAP = 1100 };

static int aoc_pack_present(int index)
{
    const char *romfs = rt_config()->romfs;
    if (!romfs)
        return 0;
    char path[AOC_PATH_CAP];
    int n = snprintf(path, sizeof path, "%s/../aoc/%d", romfs, index);
    return n > 0 && (size_t)n < sizeof path && plat_dir_exists(path);
}

int fs_aoc_port_pack(void)
{
    return 0;
}

int fs_aoc_list(int32_t *out, int offset, int count)
{
    int listed = 0, skipped = 0;
    for (int index = 1; index <= AOC_INDEX_MAX && (!out || listed < count); index++) {
        if (!aoc_pack_present(index))
            continue;
        if (skipped < offset) {
            skipped++;
            continue;
        }
        if (out)
            out[listed] = index;
        listed++;
    }
    return listed;
}
