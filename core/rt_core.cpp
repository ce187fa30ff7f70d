// Fatal errors of the runtime core.
#include "core/rt_core.h"

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include "runtime/host.h"

void rt_fatal(const char *fmt, ...)
{
    char msg[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    rt_logf("FATAL: %s\n", msg);
    _exit(RT_FATAL_STATUS);
}
