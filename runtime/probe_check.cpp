// The tally of a probe mode's checks (runtime/probe_check.h).
#include "runtime/probe_check.h"

#include <stdarg.h>
#include <stdio.h>

int probe_check(ProbeTally *t, bool holds, const char *fmt, ...)
{
    t->checks++;
    if (holds)
        return 1;
    t->failures++;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    return 0;
}
