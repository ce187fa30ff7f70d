// A stand-in for the profile-folder decision of the file-system layer (runtime/fs_host), which
// is not built yet. Without that layer's copy, only the choices that move no data are made: the
// same folder, or a default folder that is missing or empty. This file goes away with the issue
// that builds the file-system layer.
#include <string.h>

#include "core/entry.h"
#include "runtime/host.h"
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
