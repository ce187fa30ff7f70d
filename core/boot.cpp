// The boot: the game's modules are loaded, the host functions they bind to are registered and the
// registry is sealed; then the game's nnMain runs on the guest main thread until the game ends it
// or the run's time is over. The milestones the game reaches are logged.
#include <stdint.h>

#include "core/kern.h"
#include "core/ldr.h"
#include "core/rt_core.h"
#include "runtime/host.h"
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

void rt_boot_prepare(void)
{
    boot_register(0);
    boot_register(1);
    hostfn_seal();
}

// The end of a run bounded by --seconds on the kernel clock; 0 while unbounded.
static uint64_t run_end_ns;

int rt_run_over(void)
{
    uint64_t end = __atomic_load_n(&run_end_ns, __ATOMIC_RELAXED);
    return end && kern_now_ns() >= end;
}

static void game_main(Cpu *cpu)
{
    uint64_t entry = ldr_symbol("nnMain");
    if (!entry)
        rt_fatal("boot: the game's modules define no nnMain");
    rt_call(cpu, entry, 0);
}

void rt_boot(void)
{
    const RtConfig *config = rt_config();
    rt_log("boot: game run (exefs %s, romfs %s, profile %s, boot %d)", config->exefs, config->romfs,
           config->profile, config->boot);
    // The loader binds the modules' imports to their overrides and observers, which must precede
    // the seal; observers are registered with the symbols the modules define.
    ldr_load(config->exefs);
    rt_boot_prepare();
    if (config->seconds > 0)
        __atomic_store_n(&run_end_ns, kern_now_ns() + (uint64_t)(config->seconds * 1e9),
                         __ATOMIC_RELAXED);
    kern_run_on_guest_main(game_main);
    rt_log("boot: the game's nnMain returned");
}

void rt_boot_event(const char *milestone, Cpu *cpu, const char *detail)
{
    (void)cpu;
    rt_log("boot: %s reached (%s)", milestone, detail);
}
