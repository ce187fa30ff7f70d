// A stand-in for the operation mode and the local user's identity of the system service
// overrides (runtime/ov_system), which are not built yet, so that the pad overrides can ask for
// the one and the save data is bound to one user from run to run; the identity is loaded and made
// as that unit does. It goes away with that unit.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/ov_system.h"
#include "runtime/platform/platform.h"

static int handheld = -1;

int ov_handheld(void)
{
    int mode = __atomic_load_n(&handheld, __ATOMIC_ACQUIRE);
    if (mode >= 0)
        return mode;
    const char *value = cfg_value("ZYQ_OPERATION_MODE");
    if (value && strcmp(value, "docked") == 0)
        mode = 0;
    else if (value && strcmp(value, "handheld") == 0)
        mode = 1;
    else
        rt_fatal("ZYQ_OPERATION_MODE must be docked or handheld, not '%s'", value ? value : "");
    int unset = -1;
    if (__atomic_compare_exchange_n(&handheld, &unset, mode, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        rt_log("oe: operation mode reported to the game: %s",
               mode ? "handheld (performance normal)" : "docked (performance boost)");
    return __atomic_load_n(&handheld, __ATOMIC_ACQUIRE);
}

// --- the local user ------------------------------------------------------------------------------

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
