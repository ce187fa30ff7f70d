// The command line of the runtime program (runtime/main/main.h): the folders, the run length,
// the screenshot and at most one mode, and the usage line.
#include <stdlib.h>
#include <string.h>

#include "runtime/log.h"
#include "runtime/main/main.h"

static const char USAGE[] =
    "usage: %s [--exefs DIR] [--romfs DIR] [--profile DIR] [--selftest | --probe-loader | "
    "--probe-cfg | --probe-kernel | --probe-ipc | --probe-services | --probe-fs | "
    "--probe-gfx-abi | --probe-nvn | --probe-nvn-tex | --probe-window | --probe-shader | "
    "--probe-vkmem | --probe-vkexec | --probe-astc | --probe-fsr | --probe-movie | --probe-mods | "
    "--prepare-shaders | --warm-shaders | --boot |--seconds S [--shot PNG]]\n";

static const char *argv0 = "zyq";

void options_program_name(const char *name)
{
    argv0 = name;
}

int options_usage(void)
{
    rt_logf(USAGE, argv0);
    return 2;
}

// The text as a run length: a decimal number as a double is written (digits, a point, an
// exponent) with 0 < S <= 1000000. strtod alone would also take leading blanks, hexadecimal
// numbers and the words inf and nan.
static int parse_seconds(const char *text, double *out)
{
    if (!text[0] || text[strspn(text, "0123456789.eE+-")])
        return 0;
    char *end;
    double s = strtod(text, &end);
    if (*end || !(s > 0 && s <= 1000000))
        return 0;
    *out = s;
    return 1;
}

int options_parse(int argc, char **argv, RtConfig *config, Options *o)
{
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        const char **field = !strcmp(arg, "--exefs")     ? &config->exefs
                             : !strcmp(arg, "--romfs")   ? &config->romfs
                             : !strcmp(arg, "--profile") ? &config->profile
                             : !strcmp(arg, "--shot")    ? &config->shot
                                                         : NULL;
        int takes_value = field || !strcmp(arg, "--seconds") || !strcmp(arg, "--replay");
        if (takes_value && i + 1 >= argc)
            return 0;
        if (field) {
            *field = argv[++i];
        } else if (!strcmp(arg, "--seconds")) {
            if (!parse_seconds(argv[++i], &config->seconds))
                return 0;
        } else if (strncmp(arg, "--", 2) || o->mode) {
            return 0;
        } else {
            o->mode = arg;
            if (!strcmp(arg, "--replay"))
                o->replay = argv[++i];
        }
    }
    if (config->shot && config->seconds == 0)
        return 0;
    return !(config->seconds > 0 && o->mode);
}
