// The guest-function profiler: the calls of up to eight chosen guest functions per frame, by
// first argument, by caller, by guest thread and, for functions whose first argument points to a
// console lock word, by lock owner, with how often the lock was held by another thread and had
// waiters. The functions are hooked at their entry.
#pragma once

#include <stdint.h>

// Reads ZYQ_FNPROF, a comma list of at most 8 hexadecimal guest addresses ('*' before one whose
// first argument points to a lock word), and marks the functions for counting.
void fnprof_init(void);
// One call of a hooked function, with its return address and first argument.
void fnprof_hit(uint64_t addr, uint64_t lr, uint64_t x0);
// Counts one frame while counting is on.
void fnprof_frame(uint64_t frame);
// Stops counting and logs the report, once.
void fnprof_report(void);
