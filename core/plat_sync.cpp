// Events and recursive mutexes on the platform layer's futex locks and conditions.
#include "core/plat_sync.h"

#include "core/rt_core.h"

void plat_event_init(PlatEvent *e, int manual, int initially_set)
{
    plat_mutex_init(&e->lock);
    plat_cond_init(&e->cond);
    e->set = initially_set != 0;
    e->manual = manual != 0;
}

void plat_event_set(PlatEvent *e)
{
    plat_mutex_lock(&e->lock);
    e->set = 1;
    if (e->manual)
        plat_cond_broadcast(&e->cond);
    else
        plat_cond_signal(&e->cond);
    plat_mutex_unlock(&e->lock);
}

void plat_event_reset(PlatEvent *e)
{
    plat_mutex_lock(&e->lock);
    e->set = 0;
    plat_mutex_unlock(&e->lock);
}

// Takes the set state for the waiter that saw it; the caller holds the event's lock.
static int event_take_locked(PlatEvent *e)
{
    if (!e->set)
        return 0;
    if (!e->manual)
        e->set = 0;
    return 1;
}

void plat_event_wait(PlatEvent *e)
{
    plat_mutex_lock(&e->lock);
    while (!event_take_locked(e))
        plat_cond_wait(&e->cond, &e->lock);
    plat_mutex_unlock(&e->lock);
}

int plat_event_wait_ns(PlatEvent *e, uint64_t ns)
{
    uint64_t start = plat_now_ns();
    uint64_t deadline = ns > UINT64_MAX - start ? UINT64_MAX : start + ns;
    plat_mutex_lock(&e->lock);
    int got = event_take_locked(e);
    while (!got) {
        uint64_t now = plat_now_ns();
        if (now >= deadline)
            break;
        plat_cond_wait_ns(&e->cond, &e->lock, deadline - now);
        got = event_take_locked(e);
    }
    plat_mutex_unlock(&e->lock);
    return got;
}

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
