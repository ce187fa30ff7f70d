// A stand-in for RenderDoc captures (runtime/rdoc), which are not built yet: a capture asked for
// is told to be ignored. The RenderDoc unit replaces this file.
#include "core/cfg.h"
#include "runtime/gfx.h"
#include "runtime/log.h"

void rdoc_init(void)
{
    const char *frames = cfg_get("ZYQ_RDOC");
    if (frames)
        rt_log("rdoc: RenderDoc captures are not part of this build; ZYQ_RDOC=%s is ignored",
               frames);
}
