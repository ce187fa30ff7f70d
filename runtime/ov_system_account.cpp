// The console's account service (nn::account) for the one local user of the host. The user's
// 128-bit id is drawn once at random and kept in "account.uid" in the profile folder, so that the
// save data, which is keyed by it, stays bound to the same user from run to run. There is no user
// selection: the preselected user is always the local user.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/ov_system.h"
#include "runtime/ov_system_internal.h"
#include "runtime/platform/platform.h"

typedef struct Uid {
    uint64_t lo, hi;
} Uid;

// The guest's user handle: the user's id and the token of the open handle.
typedef struct UserHandle {
    Uid uid;
    uint64_t token;
} UserHandle;

enum { HANDLES_MAX = 64, UID_BYTES = 16, UID_PATH_CAP = 1100, NICKNAME_SIZE = 33 };

static const uint64_t ACCOUNT_REFUSED = 0x7C67; // module 103, description 62
static const uint64_t ACCOUNT_NO_NSA = 0x2307C; // module 124, description 280

static const char NICKNAME[] = "Local";

// Guards local, tokens and next_token.
static PlatMutex account_lock;
static Uid local;
// The tokens of the open handles, 0 in a free slot. Tokens only grow, so none is reused or 0.
static uint64_t tokens[HANDLES_MAX];
static uint64_t next_token = 1;

static int uid_is_zero(Uid u)
{
    return u.lo == 0 && u.hi == 0;
}

static int uid_equal(Uid a, Uid b)
{
    return a.lo == b.lo && a.hi == b.hi;
}

// An existing identity file is never replaced: the save data depends on it.
static void uid_read(const char *path)
{
    size_t size = 0;
    void *data = plat_file_read(path, &size);
    Uid u = {};
    if (data && size == UID_BYTES)
        memcpy(&u, data, UID_BYTES);
    free(data);
    if (uid_is_zero(u))
        rt_fatal("account: %s is not a local account identity (16 bytes)", path);
    local = u;
}

static void uid_make(const char *path)
{
    Uid u = {};
    while (uid_is_zero(u))
        if (!plat_random(&u, UID_BYTES))
            rt_fatal("account: random uid");
    if (!plat_file_write_atomic(path, &u, UID_BYTES))
        rt_fatal("account: persist the local account identity");
    rt_log("account: new local account in %s", path);
    local = u;
}

// Without a stable id the save data has no owner, so every failure here ends the process.
static void identity_load_locked(void)
{
    if (!uid_is_zero(local))
        return;
    const char *profile = rt_config()->profile;
    plat_file_mkdir_p(profile);
    if (!plat_dir_exists(profile))
        rt_fatal("account: cannot create %s", profile);
    char path[UID_PATH_CAP];
    int n = snprintf(path, sizeof path, "%s/account.uid", profile);
    if (n < 0 || (size_t)n >= sizeof path)
        rt_fatal("account: path too long");
    if (plat_file_size(path) > 0)
        uid_read(path);
    else
        uid_make(path);
}

// The local user, loaded first when needed. Once loaded it never changes.
static Uid local_user(void)
{
    plat_mutex_lock(&account_lock);
    identity_load_locked();
    Uid u = local;
    plat_mutex_unlock(&account_lock);
    return u;
}

void account_uid(uint64_t out[2])
{
    Uid u = local_user();
    out[0] = u.lo;
    out[1] = u.hi;
}

// --- handles -----------------------------------------------------------------------------------

// 1 with the handle written for the local user, 0 when all slots are taken.
static int handle_open_locked(UserHandle *h)
{
    identity_load_locked();
    for (uint64_t &slot : tokens)
        if (slot == 0) {
            slot = next_token++;
            *h = {local, slot};
            return 1;
        }
    return 0;
}

static int handle_open(UserHandle *h)
{
    plat_mutex_lock(&account_lock);
    int opened = handle_open_locked(h);
    plat_mutex_unlock(&account_lock);
    return opened;
}

static int handle_known_locked(const UserHandle *h)
{
    if (!h || !uid_equal(h->uid, local))
        return 0;
    for (uint64_t slot : tokens)
        if (slot != 0 && slot == h->token)
            return 1;
    return 0;
}

// --- overrides ---------------------------------------------------------------------------------

static void ov_account_initialize(Cpu *)
{
    local_user();
}

static void ov_open_user(Cpu *cpu)
{
    UserHandle *h = ov_arg_ptr<UserHandle>(cpu, 0);
    if (!h)
        rt_fatal("nn::account::TryOpenPreselectedUser: null handle");
    cpu->x[0] = (uint64_t)handle_open(h);
}

static void ov_open_preselected(Cpu *cpu)
{
    UserHandle *h = ov_arg_ptr<UserHandle>(cpu, 0);
    cpu->x[0] = h && handle_open(h) ? 0 : ACCOUNT_REFUSED;
}

static void ov_open_user_uid(Cpu *cpu)
{
    UserHandle *h = ov_arg_ptr<UserHandle>(cpu, 0);
    const Uid *uid = ov_arg_ptr<const Uid>(cpu, 1);
    plat_mutex_lock(&account_lock);
    identity_load_locked();
    int opened = h && uid && uid_equal(*uid, local) && handle_open_locked(h);
    plat_mutex_unlock(&account_lock);
    cpu->x[0] = opened ? 0 : ACCOUNT_REFUSED;
}

static void ov_close_user(Cpu *cpu)
{
    const UserHandle *h = ov_arg_ptr<const UserHandle>(cpu, 0);
    plat_mutex_lock(&account_lock);
    int known = handle_known_locked(h);
    if (known)
        for (uint64_t &slot : tokens)
            if (slot == h->token)
                slot = 0;
    plat_mutex_unlock(&account_lock);
    if (!known)
        rt_fatal("nn::account::CloseUser: not an open user handle");
}

// Shared: a handle can only be open once the identity was loaded by its open.
static void ov_user_id(Cpu *cpu)
{
    Uid *out = ov_arg_ptr<Uid>(cpu, 0);
    const UserHandle *h = ov_arg_ptr<const UserHandle>(cpu, 1);
    plat_mutex_lock_shared(&account_lock);
    int known = out && handle_known_locked(h);
    if (known)
        *out = local;
    plat_mutex_unlock_shared(&account_lock);
    cpu->x[0] = known ? 0 : ACCOUNT_REFUSED;
}

static void ov_user_existence(Cpu *cpu)
{
    uint8_t *exists = ov_arg_ptr<uint8_t>(cpu, 0);
    const Uid *uid = ov_arg_ptr<const Uid>(cpu, 1);
    if (!exists || !uid) {
        cpu->x[0] = ACCOUNT_REFUSED;
        return;
    }
    *exists = (uint8_t)uid_equal(*uid, local_user());
    cpu->x[0] = 0;
}

static void ov_nickname(Cpu *cpu)
{
    char *out = ov_arg_ptr<char>(cpu, 0);
    const Uid *uid = ov_arg_ptr<const Uid>(cpu, 1);
    Uid user = local_user();
    if (!out || !uid || !uid_equal(*uid, user)) {
        cpu->x[0] = ACCOUNT_REFUSED;
        return;
    }
    strncpy(out, NICKNAME, NICKNAME_SIZE);
    cpu->x[0] = 0;
}

static void ov_list_users(Cpu *cpu)
{
    int32_t *count = ov_arg_ptr<int32_t>(cpu, 0);
    Uid *users = ov_arg_ptr<Uid>(cpu, 1);
    if (!count) {
        cpu->x[0] = ACCOUNT_REFUSED;
        return;
    }
    Uid user = local_user();
    *count = 1;
    if (users && (int32_t)cpu->x[2] > 0)
        users[0] = user;
    cpu->x[0] = 0;
}

// The local user, whether or not a handle was ever opened.
static void ov_last_user(Cpu *cpu)
{
    Uid *out = ov_arg_ptr<Uid>(cpu, 0);
    if (!out) {
        cpu->x[0] = ACCOUNT_REFUSED;
        return;
    }
    *out = local_user();
    cpu->x[0] = 0;
}

// The host has no network service account.
static void ov_no_nsa(Cpu *cpu)
{
    cpu->x[0] = ACCOUNT_NO_NSA;
}

RT_OVERRIDE_TABLE(ov_account_records) = {
    {"_ZN2nn7account10InitializeEv", ov_account_initialize, 0},
    {"_ZN2nn7account22TryOpenPreselectedUserEPNS0_10UserHandleE", ov_open_user, 0},
    {"_ZN2nn7account19OpenPreselectedUserEPNS0_10UserHandleE", ov_open_preselected, 0},
    {"_ZN2nn7account8OpenUserEPNS0_10UserHandleERKNS0_3UidE", ov_open_user_uid, 0},
    {"_ZN2nn7account9CloseUserERKNS0_10UserHandleE", ov_close_user, 0},
    {"_ZN2nn7account9GetUserIdEPNS0_3UidERKNS0_10UserHandleE", ov_user_id, 0},
    {"_ZN2nn7account16GetUserExistenceEPbRKNS0_3UidE", ov_user_existence, 0},
    {"_ZN2nn7account11GetNicknameEPNS0_8NicknameERKNS0_3UidE", ov_nickname, 0},
    {"_ZN2nn7account12ListAllUsersEPiPNS0_3UidEi", ov_list_users, 0},
    {"_ZN2nn7account17GetLastOpenedUserEPNS0_3UidE", ov_last_user, 0},
    {"_ZN2nn7account36EnsureNetworkServiceAccountAvailableERKNS0_10UserHandleE", ov_no_nsa, 0},
    {"_ZN2nn7account44EnsureNetworkServiceAccountIdTokenCacheAsyncEPNS0_12AsyncContextERKNS0_"
     "10UserHandleE",
     ov_no_nsa, 0},
    {"_ZN2nn7account26GetNetworkServiceAccountIdEPNS0_23NetworkServiceAccountIdERKNS0_"
     "10UserHandleE",
     ov_no_nsa, 0},
    {"_ZN2nn7account37LoadNetworkServiceAccountIdTokenCacheEPmPcmRKNS0_10UserHandleE", ov_no_nsa,
     0},
};
