// A stand-in for the draw code of the command replay (runtime/vk_exec_draw), which is not built
// yet: a new command buffer of a split submission forgets what the binding side bound, and the
// once-only warnings are logged by key. The draw unit replaces this file.
#include <stdarg.h>
#include <stdio.h>

#include "runtime/log.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_exec_bind.h"

void vk_exec_draw_new_cb(VkExec *)
{
    bind_state_clear();
}

void warn_once(int key, const char *fmt, ...)
{
    static int flags[13];
    if (key < 0 || key >= 13 || __atomic_exchange_n(&flags[key], 1, __ATOMIC_RELAXED))
        return;
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    rt_log("vk: %s (logged once)", text);
}
