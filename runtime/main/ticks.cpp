// The console's system tick clock (runtime/ticks.h): 19.2 MHz from the platform's counter.
#include "runtime/ticks.h"

#include "runtime/platform/platform.h"

static const uint64_t GUEST_TICK_HZ = 19200000;
static PlatScale tick_scale;

// Ahead of the constructors without a priority, which may read the clock (the game's active
// time counts from one of them).
__attribute__((constructor(101))) static void tick_scale_init(void)
{
    tick_scale = plat_scale(GUEST_TICK_HZ, plat_counter_hz());
}

uint64_t rt_ticks(void)
{
    return plat_scaled(tick_scale, plat_counter());
}
