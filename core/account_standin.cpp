// A stand-in for the local user's identity of the system service overrides (runtime/ov_system),
// which are not built yet, so that the save data is bound to one user from run to run. It loads
// and makes "account.uid" as that unit does; this file goes away once that unit exists.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/ov_system.h"
#include "runtime/platform/platform.h"

enum { UID_BYTES = 16, UID_PATH_CAP = 1100 };

static PlatMutex lock;
static uint64_t local[2];

static int uid_zero(const uint64_t uid[2])
{
    return uid[0] == 0 && uid[1] == 0;
}

static void uid_load_locked(void)
{
    if (!uid_zero(local))
        return;
    const char *profile = rt_config()->profile;
    plat_file_mkdir_p(profile);
    if (!plat_dir_exists(profile))
        rt_fatal("account: cannot create %s", profile);
    char path[UID_PATH_CAP];
    int n = snprintf(path, sizeof path, "%s/account.uid", profile);
    if (n < 0 || (size_t)n >= sizeof path)
        rt_fatal("account: path too long");
    if (plat_file_size(path) > 0) {
        size_t size = 0;
        void *data = plat_file_read(path, &size);
        uint64_t uid[2] = {};
        if (data && size == UID_BYTES)
            memcpy(uid, data, UID_BYTES);
        free(data);
        if (uid_zero(uid))
            rt_fatal("account: %s is not a local account identity (16 bytes)", path);
        memcpy(local, uid, UID_BYTES);
        return;
    }
    uint64_t uid[2] = {};
    while (uid_zero(uid))
        if (!plat_random(uid, UID_BYTES))
            rt_fatal("account: random uid");
    if (!plat_file_write_atomic(path, uid, UID_BYTES))
        rt_fatal("account: persist the local account identity");
    rt_log("account: new local account in %s", path);
    memcpy(local, uid, UID_BYTES);
}

void account_uid(uint64_t out[2])
{
    plat_mutex_lock(&lock);
    uid_load_locked();
    out[0] = local[0];
    out[1] = local[1];
    plat_mutex_unlock(&lock);
}
