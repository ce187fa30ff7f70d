// The process configuration (runtime/host.h): one record, filled by main before the game or the
// mode starts.
#include "runtime/host.h"

#include "core/entry.h"

// The runtime core's defaults until main has resolved the folders.
static RtConfig config = {rt_default_exefs, rt_default_romfs, rt_default_profile, 0, 0, NULL, NULL};

const RtConfig *rt_config(void)
{
    return &config;
}

RtConfig *rt_config_edit(void)
{
    return &config;
}
