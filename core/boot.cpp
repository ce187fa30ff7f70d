// The boot: the host functions the game's modules bind to are registered before the registry is
// sealed; the milestones the game reaches are logged.
#include "core/ldr.h"
#include "core/rt_core.h"
#include "runtime/hostfn.h"
#include "runtime/log.h"

// Each name is registered with the function the registry's lookup answers for it, so that of
// several records of one name the one the lookup chooses is the one the game calls; names without
// a record for the running build are left out. Registering a name again gives its first slot.
static void boot_register(int observers)
{
    for (int i = 0, n = hostfn_table_size(observers); i < n; i++) {
        const char *name = hostfn_table_name(observers, i);
        GuestFn fn = observers ? hostfn_observer(name) : hostfn_override(name);
        if (fn && observers)
            hostfn_register_observer(name, fn, ldr_symbol(name));
        else if (fn)
            hostfn_register(name, fn);
    }
}

int rt_boot(void)
{
    boot_register(0);
    boot_register(1);
    hostfn_seal();
    return 0;
}

void rt_boot_event(const char *milestone, Cpu *cpu, const char *detail)
{
    (void)cpu;
    rt_log("boot: %s reached (%s)", milestone, detail);
}
