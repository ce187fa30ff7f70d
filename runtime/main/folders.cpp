// The folders of a run (runtime/main/main.h): the exefs, romfs and profile folders from the
// settings or the portable layout beside the executable, and the profile folder of a game run.
#include <stdio.h>
#include <string.h>

#include "core/cfg.h"
#include "core/entry.h"
#include "core/rt_core.h"
#include "runtime/fs_host.h"
#include "runtime/log.h"
#include "runtime/main/main.h"
#include "runtime/platform/platform.h"

static char pp_exefs[RT_PATH_CAP], pp_romfs[RT_PATH_CAP], pp_profile[RT_PATH_CAP];
static int pp_exefs_portable;   // the exefs was found beside the executable without ZYQ_EXEFS
static int pp_profile_explicit; // ZYQ_PROFILE_DIR names the profile

static int is_absolute(const char *path)
{
    return path[0] == '/' || path[0] == '\\' || (path[0] && path[1] == ':');
}

// Fills buf with the folder the key names (relative to the executable's folder) or with the
// portable candidate beside the executable; returns buf when that folder is the one to use,
// else def. need is the file the candidate must hold, NULL when the folder itself must exist.
static const char *portable_path(const char *exe_dir, const char *key, const char *sub,
                                 const char *need, const char *def, char *buf)
{
    const char *value = cfg_get(key);
    if (value) {
        if (is_absolute(value))
            snprintf(buf, RT_PATH_CAP, "%s", value);
        else
            snprintf(buf, RT_PATH_CAP, "%s/%s", exe_dir, value);
        return buf;
    }
    snprintf(buf, RT_PATH_CAP, "%s/%s", exe_dir, sub);
    int found;
    if (need) {
        char file[RT_PATH_CAP + 64];
        snprintf(file, sizeof file, "%s/%s", buf, need);
        found = plat_file_exists(file);
    } else {
        found = plat_dir_exists(buf);
    }
    return found ? buf : def;
}

void folders_portable(RtConfig *config)
{
    char exe[RT_PATH_CAP];
    if (!plat_exe_dir(exe, sizeof exe))
        return;
    pp_profile_explicit = cfg_get("ZYQ_PROFILE_DIR") != NULL;
    config->exefs = portable_path(exe, "ZYQ_EXEFS", "exefs", "main.npdm", config->exefs, pp_exefs);
    config->romfs = portable_path(exe, "ZYQ_ROMFS", "romfs", "romfs.bin", config->romfs, pp_romfs);
    const char *profile =
        portable_path(exe, "ZYQ_PROFILE_DIR", "profile", NULL, config->profile, pp_profile);
    pp_exefs_portable = !cfg_get("ZYQ_EXEFS") && config->exefs == pp_exefs;
    // A profile folder beside an executable without its game belongs to some other layout.
    if (profile != pp_profile || pp_exefs_portable || pp_profile_explicit)
        config->profile = profile;
}

void folders_profile_fallback(RtConfig *config)
{
    const char *def = rt_default_profile, *portable = pp_profile;
    if (pp_profile_explicit || (config->profile != def && config->profile != portable) ||
        !portable[0])
        return;
    if (pp_exefs_portable && config->exefs == pp_exefs) {
        int take = fs_profile_select(def, portable);
        if (take < 0)
            rt_fatal("cannot safely choose between profile folders %s and %s; choose one with "
                     "--profile DIR or ZYQ_PROFILE_DIR. Neither folder was overwritten.",
                     def, portable);
        if (take) {
            config->profile = portable;
            return;
        }
        config->profile = def;
    }
    if (config->profile == portable)
        config->profile = def;
    plat_file_mkdir_p(config->profile);
    if (!plat_dir_exists(config->profile)) {
        rt_log("cfg: cannot use the profile folder %s: using %s", config->profile, portable);
        config->profile = portable;
    }
}
