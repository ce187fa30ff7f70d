// A stand-in for the operation mode of the system service overrides (runtime/ov_system), which
// are not built yet, so that the pad overrides can ask for it. It goes away with that unit.
#include <string.h>

#include "core/cfg.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/ov_system.h"

static int handheld = -1;

int ov_handheld(void)
{
    int mode = __atomic_load_n(&handheld, __ATOMIC_ACQUIRE);
    if (mode >= 0)
        return mode;
    const char *value = cfg_value("ZYQ_OPERATION_MODE");
    if (value && strcmp(value, "docked") == 0)
        mode = 0;
    else if (value && strcmp(value, "handheld") == 0)
        mode = 1;
    else
        rt_fatal("ZYQ_OPERATION_MODE must be docked or handheld, not '%s'", value ? value : "");
    int unset = -1;
    if (__atomic_compare_exchange_n(&handheld, &unset, mode, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        rt_log("oe: operation mode reported to the game: %s",
               mode ? "handheld (performance normal)" : "docked (performance boost)");
    return __atomic_load_n(&handheld, __ATOMIC_ACQUIRE);
}
