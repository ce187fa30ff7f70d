#include "core/plat_once.h"

void plat_once(PlatOnce *once, void (*fn)(void))
{
    if (__atomic_load_n(&once->done, __ATOMIC_ACQUIRE))
        return;
    // The lock is the flag's own, so a function that starts another once-flag cannot deadlock
    // on this one.
    plat_mutex_lock(&once->lock);
    if (!once->done) {
        fn();
        __atomic_store_n(&once->done, 1, __ATOMIC_RELEASE);
    }
    plat_mutex_unlock(&once->lock);
}
