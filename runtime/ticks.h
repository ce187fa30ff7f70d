// The console's system tick clock (runtime/main/ticks.cpp).
#pragma once

#include <stdint.h>

// The console's system tick count at 19.2 MHz.
uint64_t rt_ticks(void);
