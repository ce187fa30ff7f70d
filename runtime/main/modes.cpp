// The mode table of the runtime program (runtime/main/main.h): each mode option and the function
// that runs it, and the boot of a game run.
#include <string.h>

#include "core/ldr.h"
#include "core/replay_player.h"
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/main/main.h"
#include "runtime/modes.h"
#include "runtime/vk.h"

// The game's end takes the exit road of a closed window: the graphics threads may still be at
// work, so the process ends without running the exit handlers under them.
int modes_boot_game(void)
{
    rt_boot();
    gfx_exit_saved("the game ended");
}

static int boot_mode(void)
{
    rt_config_edit()->boot = 1;
    return modes_boot_game();
}

typedef int (*ModeFn)(void);

// The pipeline cache's shader warm-up modes.
constexpr ModeFn prepare = vk_pipeline_prepare_shaders, warm = vk_pipeline_warm_shaders;

// The modes that take no value.
static const struct {
    const char *option;
    ModeFn run;
} modes[] = {
    {"--selftest", selftest},         {"--probe-loader", probe_loader},
    {"--probe-cfg", probe_cfg},       {"--probe-kernel", probe_kernel},
    {"--probe-ipc", probe_ipc},       {"--probe-services", probe_services},
    {"--probe-fs", probe_fs},         {"--probe-gfx-abi", probe_gfx_abi},
    {"--probe-nvn", probe_nvn},       {"--probe-nvn-tex", probe_nvn_tex},
    {"--probe-window", probe_window}, {"--probe-shader", probe_shader},
    {"--probe-vkmem", probe_vkmem},   {"--probe-vkexec", probe_vkexec},
    {"--probe-astc", probe_astc},     {"--probe-vkdevice", probe_vkdevice},
    {"--probe-fsr", probe_fsr},       {"--probe-movie", probe_movie},
    {"--probe-mods", probe_mods},     {"--prepare-shaders", prepare},
    {"--warm-shaders", warm},         {"--boot", boot_mode},
};

int modes_run(const Options *o)
{
    if (!strcmp(o->mode, "--replay")) // the one mode that takes a value
        return replay_main(o->replay);
    for (const auto &row : modes) {
        if (!strcmp(row.option, o->mode))
            return row.run();
    }
    return options_usage();
}
