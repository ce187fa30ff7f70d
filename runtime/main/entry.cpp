// The entry of the runtime program: the process comes up in a fixed order, fixes its
// configuration, and runs the game or one mode. Only the runtime program links this file; the
// test and benchmark programs bring their own entry.
#include <stdio.h>
#include <string.h>

#include "core/cfg.h"
#include "core/entry.h"
#include "core/mem.h"
#include "runtime/cpu_level.h"
#include "runtime/crash.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/main/main.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"

// The steps run in this order: later ones rely on the earlier ones (guest memory before
// anything, the crash report before any work, the trace bits before the first traced line).
int main(int argc, char **argv)
{
    mem_init();
    if (argc > 0)
        options_program_name(argv[0]);
    setvbuf(stdout, NULL, _IONBF, 0);
    setvbuf(stderr, NULL, _IONBF, 0);
    rt_crash_install();
    rt_trace_parse(cfg_get("ZYQ_TRACE"));
    prof_start();
    if (cfg_bool("ZYQ_TIMER_1MS"))
        plat_timer_1ms();
    if (!cfg_bool("ZYQ_POWER_THROTTLING") && plat_no_power_throttling() == 0)
        rt_log("cpu: power throttling opt-out refused");
    rt_log("cpu: build x86-64-v%d, processor x86-64-v%d%s", rt_cpu_level_v3, cpu_level_host(), "");

    RtConfig *config = rt_config_edit();
    *config = RtConfig{rt_default_exefs,  rt_default_romfs, rt_default_profile, 0, 0, NULL,
                       cfg_get("ZYQ_GPU")};
    folders_portable(config);
    if (config->gpu && strcmp(config->gpu, "null") && strcmp(config->gpu, "vulkan")) {
        rt_logf("ZYQ_GPU must be null or vulkan, not '%s'\n", config->gpu);
        return 2;
    }
    Options o = {};
    if (!options_parse(argc, argv, config, &o))
        return options_usage();
    if (o.mode)
        return modes_run(&o);

    log_open();
    folders_profile_fallback(config);
    config->boot = config->seconds > 0;
    return modes_boot_game();
}
