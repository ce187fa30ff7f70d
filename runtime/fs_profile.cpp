// The profile folder: the choice between the build-time folder and the portable one beside the
// executable (moving the build-time folder's contents over when that is safe), and the storage
// start that lays the folder out on first use.
#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/plat_once.h"
#include "core/rt_core.h"
#include "runtime/fs_host.h"
#include "runtime/fs_internal.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/ov_system.h"
#include "runtime/platform/platform.h"

enum : uint32_t {
    CHOICE_PATH_CAP = 2200, // longer paths are compared as they are given
    STAGING_CAP = 2264,     // the staging folder's name beside the portable folder
    STAGING_TRIES = 16,
};

static const char MARKER[] = ".zyq-profile-migrated-from";

// --- the choice ----------------------------------------------------------------------------------

// The path with "/" for "\" and no trailing "/" (a lone "/" and the "/" of "X:/" stay); 0 when
// it does not fit.
static int path_normal(const char *path, char *out)
{
    size_t n = strlen(path);
    if (n >= CHOICE_PATH_CAP)
        return 0;
    for (size_t i = 0; i <= n; i++)
        out[i] = path[i] == '\\' ? '/' : path[i];
    while (n > 1 && out[n - 1] == '/' && !(n == 3 && out[1] == ':'))
        out[--n] = 0;
    return 1;
}

static int same_folder(const char *baked, const char *portable)
{
    char a[CHOICE_PATH_CAP], b[CHOICE_PATH_CAP];
    return path_normal(baked, a) && path_normal(portable, b) && !strcmp(a, b);
}

// 1 when the portable folder holds the marker of a migration from exactly this build-time path.
static int migrated_from(const char *portable, const char *baked)
{
    char marker[STAGING_CAP + sizeof MARKER];
    int n = snprintf(marker, sizeof marker, "%s/%s", portable, MARKER);
    if (n < 0 || (size_t)n >= sizeof marker || !plat_dir_exists(portable))
        return 0;
    size_t size = 0;
    char *text = (char *)plat_file_read(marker, &size);
    int same = text && size == strlen(baked) && !memcmp(text, baked, size);
    free(text);
    return same;
}

// 1 when every folder of the tree can be listed and nothing in it is a link.
static int tree_copyable(const char *dir)
{
    Listing l;
    if (listing_read(dir, &l) != PLAT_FS_OK)
        return 0;
    int ok = 1;
    for (int i = 0; i < l.n && ok; i++) {
        if (l.e[i].kind == PLAT_FS_LINK) {
            ok = 0;
        } else if (l.e[i].kind == PLAT_FS_DIR) {
            size_t n = strlen(dir) + strlen(l.e[i].name) + 2;
            char *sub = (char *)malloc(n);
            if (!sub)
                rt_fatal("fs: %s", "path allocation");
            snprintf(sub, n, "%s/%s", dir, l.e[i].name);
            ok = tree_copyable(sub);
            free(sub);
        }
    }
    listing_free(&l);
    return ok;
}

// A free name beside the portable folder to build the copy in; 0 when none could be made.
static int staging_name(const char *portable, char *out)
{
    for (uint32_t i = 0; i < STAGING_TRIES; i++) {
        uint32_t r;
        if (!plat_random(&r, sizeof r))
            return 0;
        int n = snprintf(out, STAGING_CAP, "%s.zyq-migrate-%08x", portable, r);
        if (n < 0 || n >= (int)STAGING_CAP)
            return 0;
        if (plat_fs_kind(out) == PLAT_FS_MISSING)
            return 1;
    }
    return 0;
}

// 1 when the path is a folder without entries.
static int folder_empty(const char *path)
{
    Listing l;
    int empty = plat_fs_kind(path) == PLAT_FS_DIR && listing_read(path, &l) == PLAT_FS_OK;
    if (empty) {
        empty = l.n == 0;
        listing_free(&l);
    }
    return empty;
}

// Copies the build-time folder beside the portable path, marks the copy and moves it into place.
// The build-time folder is never changed. 1 migrated, -1 the portable path is no longer an empty
// folder, 0 any other failure (nothing left behind).
static int profile_migrate(const char *baked, const char *portable)
{
    char staging[STAGING_CAP], marker[STAGING_CAP + sizeof MARKER];
    if (!staging_name(portable, staging) ||
        snprintf(marker, sizeof marker, "%s/%s", staging, MARKER) >= (int)sizeof marker) {
        rt_log("profile: cannot make a staging path beside %s", portable);
        return 0;
    }
    TreeCount count;
    if (copy_tree(baked, staging, NULL, 1, NULL, &count)) {
        remove_tree(staging);
        rt_log("profile: could not copy %s to %s; keeping the build-time profile", baked, portable);
        return 0;
    }
    if (!plat_file_write_atomic(marker, baked, strlen(baked))) {
        remove_tree(staging);
        rt_log("profile: could not mark the migrated profile at %s", portable);
        return 0;
    }
    if (plat_fs_kind(portable) != PLAT_FS_MISSING &&
        (!folder_empty(portable) || plat_fs_rmdir(portable) != PLAT_FS_OK)) {
        remove_tree(staging);
        return -1;
    }
    if (move_dir(staging, portable, 1)) {
        remove_tree(staging);
        rt_log("profile: could not install the migrated profile at %s", portable);
        return 0;
    }
    rt_log("profile: migrated %d files (%.1f MiB) from %s to %s", count.files,
           (double)count.bytes / (1 << 20), baked, portable);
    return 1;
}

// Steps 5 on, with the build-time path a folder: what the two folders hold decides.
static int profile_choose(const char *baked, const char *portable)
{
    Listing l;
    if (listing_read(baked, &l) != PLAT_FS_OK) {
        rt_log("profile: cannot inspect the build-time profile %s", baked);
        return -1;
    }
    int baked_empty = l.n == 0;
    listing_free(&l);
    int kind = plat_fs_kind(portable);
    if (kind == PLAT_FS_FILE || kind == PLAT_FS_LINK) {
        rt_log("profile: portable profile path %s is not a directory", portable);
        return baked_empty ? 0 : -1;
    }
    if (kind == PLAT_FS_DIR) {
        if (listing_read(portable, &l) != PLAT_FS_OK) {
            rt_log("profile: cannot inspect the portable profile %s", portable);
            return -1;
        }
        int portable_empty = l.n == 0;
        listing_free(&l);
        if (baked_empty)
            return 1;
        if (!portable_empty) {
            rt_log("profile: both %s and %s contain data; refusing to switch profiles", baked,
                   portable);
            return -1;
        }
    } else if (baked_empty) {
        return 1;
    }
    if (!tree_copyable(baked)) {
        rt_log("profile: cannot safely copy links or unreadable entries from %s", baked);
        return -1;
    }
    return profile_migrate(baked, portable);
}

int fs_profile_select(const char *baked, const char *portable)
{
    if (!baked || !*baked || !portable || !*portable)
        return 0;
    if (same_folder(baked, portable) || migrated_from(portable, baked))
        return 1;
    if (!plat_dir_exists(baked)) {
        int kind = plat_fs_kind(portable);
        return kind == PLAT_FS_MISSING || kind == PLAT_FS_DIR ? 1 : -1;
    }
    return profile_choose(baked, portable);
}

// --- the storage start ---------------------------------------------------------------------------

// The profile is set before the storage's first use, on one thread; from the start on it is
// only read.
static char profile[FS_PROFILE_CAP];
static std::atomic<int> storage_ready;
static PlatOnce storage_once;

static void profile_set(const char *dir)
{
    if (!dir || strlen(dir) >= sizeof profile)
        rt_fatal("fs: %s", "profile path");
    memcpy(profile, dir, strlen(dir) + 1);
}

void fs_host_set_profile(const char *dir)
{
    if (storage_ready.load())
        rt_fatal("fs_host_set_profile after the first storage use");
    profile_set(dir);
}

static void dir_make(const char *fmt, const char *arg, const char *what)
{
    char path[FS_PATH_CAP];
    if (!fs_path(path, fmt, arg))
        rt_fatal("fs: %s", what);
    make_dirs(path);
}

static void temp_empty(void)
{
    char path[FS_PATH_CAP];
    if (!fs_path(path, "%s/temp", profile))
        rt_fatal("fs: %s", "profile path");
    if (remove_tree(path))
        rt_log("fs: temporary storage %s could not be emptied", path);
    make_dirs(path);
}

// One process at a time: a second one's recovery would take apart the commit the first one is
// making. The lock is taken before anything in the profile changes and held until the process
// ends. Programs this one runs (its own executable included) do not inherit it, and nothing waits
// for it, so a child on the same profile is never stuck behind its parent.
static void profile_lock(void)
{
    char path[FS_PATH_CAP];
    if (!fs_path(path, "%s/profile.lock", profile))
        rt_fatal("fs: %s", "profile path");
    int holder = 0;
    int got = plat_file_lock(path, &holder);
    if (got < 0)
        rt_fatal("fs: cannot lock the profile %s: %s", profile, plat_fs_why());
    if (got == 0 && holder)
        rt_fatal("fs: the profile %s is in use by process %d; it was not changed", profile, holder);
    if (got == 0)
        rt_fatal("fs: the profile %s is in use by another process; it was not changed", profile);
}

static void storage_init(void)
{
    if (!profile[0])
        profile_set(rt_config()->profile);
    make_dirs(profile);
    profile_lock();
    uint64_t uid[2];
    account_uid(uid);
    dir_make("%s/save", profile, "profile path");
    save_paths_init(profile, uid);
    save_recover();
    make_dirs(save_root_path());
    temp_empty();
    dir_make("%s/cache", profile, "profile path");
    storage_ready.store(1);
    rt_log("host save storage: %s", save_root_path());
}

void storage_start(void)
{
    plat_once(&storage_once, storage_init);
}

const char *fs_profile_dir(void)
{
    return profile;
}
