/*
 * Answers gfx_replay_async from an atomic flag, so other threads see a case's change.
 */
#include "tests/support/replay_async.h"

#include "runtime/gfx.h"

static int async_on;

void replay_async_set(int on)
{
    __atomic_store_n(&async_on, on, __ATOMIC_RELEASE);
}

int gfx_replay_async(void)
{
    return __atomic_load_n(&async_on, __ATOMIC_ACQUIRE);
}
