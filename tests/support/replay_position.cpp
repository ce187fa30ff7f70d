/*
 * Answers gfx_replayed_submits from a held position or, when none is held, from the current submit
 * count.
 */
#include "tests/support/replay_position.h"

#include "runtime/gfx.h"
#include "runtime/nvn_api.h"

// The largest value marks no hold, so position 0 can be held.
enum : uint64_t { NOT_HELD = ~0ull };

static uint64_t held = NOT_HELD;

void replay_position_hold(uint64_t replayed)
{
    __atomic_store_n(&held, replayed, __ATOMIC_RELEASE);
}

void replay_position_release(void)
{
    __atomic_store_n(&held, NOT_HELD, __ATOMIC_RELEASE);
}

uint64_t gfx_replayed_submits(void)
{
    uint64_t replayed = __atomic_load_n(&held, __ATOMIC_ACQUIRE);
    return replayed == NOT_HELD ? nvn_submit_count() : replayed;
}
