#include "core/plat_rmutex.h"

#include "core/rt_core.h"

void plat_rmutex_lock(PlatRMutex *m)
{
    uint32_t self = (uint32_t)plat_thread_id();
    // Only the holder itself can find its own id here, so a plain read is enough to tell.
    if (__atomic_load_n(&m->owner, __ATOMIC_RELAXED) == self) {
        m->depth++;
        return;
    }
    plat_mutex_lock(&m->lock);
    __atomic_store_n(&m->owner, self, __ATOMIC_RELAXED);
    m->depth = 1;
}

void plat_rmutex_unlock(PlatRMutex *m)
{
    if (__atomic_load_n(&m->owner, __ATOMIC_RELAXED) != (uint32_t)plat_thread_id())
        rt_fatal("plat: a recursive mutex was released by a thread that does not hold it");
    if (--m->depth)
        return;
    __atomic_store_n(&m->owner, 0, __ATOMIC_RELAXED);
    plat_mutex_unlock(&m->lock);
}
