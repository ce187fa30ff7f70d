// Events: set-or-clear flags that threads wait for, on the platform layer's futex locks.
#pragma once

#include <stdint.h>

#include "runtime/platform/platform.h"

// A set-or-clear flag that threads wait for. An automatic-reset event wakes one waiter and is
// clear again once that waiter returns; a manual-reset event stays set until it is reset.
// A zero-filled record is a clear automatic-reset event, so static events need no set-up.
typedef struct PlatEvent {
    PlatMutex lock;
    PlatCond cond;
    int set;
    int manual;
} PlatEvent;

// Makes the event ready, manual- or automatic-reset, set or clear; before any other use.
void plat_event_init(PlatEvent *e, int manual, int initially_set);
// Sets the event and wakes its waiters (one for an automatic-reset event); any thread.
void plat_event_set(PlatEvent *e);
void plat_event_reset(PlatEvent *e);
// Waits until the event is set; an automatic-reset event is cleared by the wait that sees it.
void plat_event_wait(PlatEvent *e);
// The same for at most ns nanoseconds: 1 when the event was set, 0 when the time ran out.
int plat_event_wait_ns(PlatEvent *e, uint64_t ns);
