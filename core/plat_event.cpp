#include "core/plat_event.h"

void plat_event_init(PlatEvent *e, int manual, int initially_set)
{
    plat_mutex_init(&e->lock);
    plat_cond_init(&e->cond);
    e->set = initially_set != 0;
    e->manual = manual != 0;
}

// An event already set has woken its waiters when it was set, so setting it again wakes no one:
// no system call, which matters to a producer that sets the event of a sleeping consumer after
// each item until the consumer is awake.
void plat_event_set(PlatEvent *e)
{
    plat_mutex_lock(&e->lock);
    int was_set = e->set;
    e->set = 1;
    if (!was_set && e->manual)
        plat_cond_broadcast(&e->cond);
    else if (!was_set)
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
