/*
 * Registers the generated functions with the loader during static initialisation, treating a full
 * module table as fatal.
 */
#include "core/lifted_standin.h"

#include "core/lifted_code.h"
#include "core/rt_core.h"

__attribute__((constructor)) static void lifted_standin_link(void)
{
    // A local record suffices because linking copies it; the tables it points to are static.
    RtModule m = {"standin",           LIFTED_STANDIN_BASE,
                  LIFTED_STANDIN_SIZE, lifted_standin_addrs,
                  lifted_standin_fns,  LIFTED_STANDIN_FUNCTIONS};
    if (!rt_layout_add(m.name, m.base, m.size) || !rt_link_module(&m))
        rt_fatal("standin: the loader's module table is full");
}
