// The platform layer's own messages: each line goes to standard error as it is, and to the sink
// the runtime's log installs. Lines written before there is a sink are held (up to 4 KiB) and
// handed to it when it comes, so that a message of the process's start reaches the log file too.
// The sink is called under the message lock, so lines reach it in the order they were written.
#include "runtime/platform/platform.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "runtime/platform/linux/fd.h"

enum : size_t { LINE_CAP = 512, HELD_CAP = 4096 };

static PlatMutex lock;
static PlatMessageSink sink;
static char held[HELD_CAP];
static size_t held_n;

void plat_message(const char *fmt, ...)
{
    char line[LINE_CAP];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t len = (size_t)n < sizeof line - 1 ? (size_t)n : sizeof line - 2;
    line[len++] = '\n';
    plat_fd_write_all(2, line, len);
    plat_mutex_lock(&lock);
    if (sink) {
        sink(line, len);
    } else if (held_n + len <= sizeof held) {
        memcpy(held + held_n, line, len);
        held_n += len;
    }
    plat_mutex_unlock(&lock);
}

void plat_message_sink(PlatMessageSink fn)
{
    plat_mutex_lock(&lock);
    sink = fn;
    if (fn && held_n)
        fn(held, held_n);
    held_n = 0;
    plat_mutex_unlock(&lock);
}
