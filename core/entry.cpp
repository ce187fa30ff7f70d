// The default folders, and stand-ins for the profiler and the profile-folder decision until those
// layers are linked.
#include "core/entry.h"

#include <stdio.h>
#include <string.h>

#include "runtime/host.h"
#include "runtime/platform/platform.h"

char rt_default_exefs[RT_PATH_CAP] = "exefs";
char rt_default_romfs[RT_PATH_CAP] = "romfs";
char rt_default_profile[RT_PATH_CAP] = "profile";

// The profile lives in the user's data folder: $XDG_DATA_HOME/zyq/profile, else
// $HOME/.local/share/zyq/profile; with neither, "profile" in the working folder.
__attribute__((constructor)) static void default_profile_init(void)
{
    char base[RT_PATH_CAP - 32];
    if (plat_getenv("XDG_DATA_HOME", base, sizeof base) && base[0] == '/')
        snprintf(rt_default_profile, sizeof rt_default_profile, "%s/zyq/profile", base);
    else if (plat_getenv("HOME", base, sizeof base))
        snprintf(rt_default_profile, sizeof rt_default_profile, "%s/.local/share/zyq/profile",
                 base);
}

// The outside profiler is not part of this build; nothing to start.
void prof_start(void) {}

static int dir_is_empty_cb(const char *name, int kind, uint64_t size, void *ctx)
{
    (void)name, (void)kind, (void)size;
    *(int *)ctx = 0;
    return 0;
}

// Without the file-system layer's copy, only the choices that move no data are made: the same
// folder, or a default folder that is missing or empty.
__attribute__((weak)) int fs_profile_select(const char *def, const char *portable)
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
