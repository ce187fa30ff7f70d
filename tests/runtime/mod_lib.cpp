// A mod library as the builder would make one: one patch set and no functions.
#include "runtime/modcode.h"

static const ModSet sets[] = {{"testmod", "ZYQ_TESTMOD", 1}};
static ModRt rt;
static const ModLib lib = {MOD_LIB_VERSION, "test-abi", 0, 1, sets, nullptr, 0, &rt};

extern "C" __attribute__((visibility("default"))) const ModLib *zyq_mod_lib(void)
{
    return &lib;
}
