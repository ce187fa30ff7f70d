// The tally of a probe mode's checks: each check counts, and a failed one prints its line.
#pragma once

#include <stdint.h>

typedef struct ProbeTally {
    uint32_t checks;
    uint32_t failures;
} ProbeTally;

// Counts one check in t; when it does not hold, counts the failure and prints the formatted
// line (which begins "  FAIL: ") and a newline on standard output. Returns whether it held.
int probe_check(ProbeTally *t, bool holds, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
