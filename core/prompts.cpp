// The layer of the button-prompts module: the prompt files it has made are served from the
// folder "prompts" beside the executable, each under its path in the pack.
#include "core/prompts.h"

#include <stdio.h>
#include <string.h>

#include "core/entry.h"
#include "runtime/platform/platform.h"

static char test_dir[RT_PATH_CAP];

// Worked out on every call, so that no thread sees a half-filled cache.
static void prompts_dir(char *out, size_t cap)
{
    if (test_dir[0]) {
        snprintf(out, cap, "%s", test_dir);
        return;
    }
    if (!plat_exe_beside("prompts", out, cap))
        snprintf(out, cap, "./prompts");
}

int prompts_possible(void)
{
    char dir[RT_PATH_CAP];
    prompts_dir(dir, sizeof dir);
    return plat_dir_exists(dir);
}

int prompts_file(const char *relative, char *out, size_t cap)
{
    char dir[RT_PATH_CAP];
    prompts_dir(dir, sizeof dir);
    int n = snprintf(out, cap, "%s/%s", dir, relative);
    return n > 0 && (size_t)n < cap && plat_fs_kind(out) == PLAT_FS_FILE;
}

void prompts_test_dir(const char *path)
{
    snprintf(test_dir, sizeof test_dir, "%s", path ? path : "");
}
