// The default folders, and our layer of the outside profiler.
#include "core/entry.h"

#include <stdio.h>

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
