// A stand-in for the add-on content listing of the file-system overrides (runtime/fs_host), which
// are not built yet: the packs are the folders "../aoc/<index>" beside the RomFS folder, and the
// port's own pack is never offered. This file goes away once that unit exists.
#include <stdio.h>

#include "runtime/fs_host.h"
#include "runtime/host.h"
#include "runtime/platform/platform.h"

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
