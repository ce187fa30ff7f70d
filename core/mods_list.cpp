// A stand-in for the mods store's list of installed mods until the store is linked: the list
// holds what tests add, and nothing otherwise.
#include "core/mods.h"

#include "core/rt_core.h"
#include "runtime/platform/platform.h"

enum { LISTED_MAX = 64 };

typedef struct Listed {
    ModInfo info;
    int started;
} Listed;

static PlatMutex lock;
static Listed listed[LISTED_MAX];
static int listed_n;

int mods_count(void)
{
    plat_mutex_lock_shared(&lock);
    int n = listed_n;
    plat_mutex_unlock_shared(&lock);
    return n;
}

// Records are only ever added, so a pointer handed out stays valid.
const ModInfo *mods_at(int index)
{
    plat_mutex_lock_shared(&lock);
    const ModInfo *m = index >= 0 && index < listed_n ? &listed[index].info : NULL;
    plat_mutex_unlock_shared(&lock);
    return m;
}

int mods_started(int index)
{
    plat_mutex_lock_shared(&lock);
    int started = index >= 0 && index < listed_n && listed[index].started;
    plat_mutex_unlock_shared(&lock);
    return started;
}

void mods_test_add(const ModInfo *mod, int started)
{
    plat_mutex_lock(&lock);
    if (listed_n == LISTED_MAX)
        rt_fatal("mods: more than %d listed mods", LISTED_MAX);
    listed[listed_n++] = {*mod, started};
    plat_mutex_unlock(&lock);
}
