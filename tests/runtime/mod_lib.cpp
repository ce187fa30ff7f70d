// A mod library as the builder would make one: one patch set, a function that replaces the
// lifted fixture's LIFTED_ADD, one in the patch set that replaces LIFTED_TWICE, and imports of
// a lifted function and of one of its own.
#include "runtime/modcode.h"
#include "tests/support/lifted.h"

static void mod_add(Cpu *cpu)
{
    cpu->x[0] = 1000;
}

static void mod_twice(Cpu *cpu)
{
    cpu->x[0] = 2000;
}

static const uint16_t in_testmod[] = {0};
static const ModFn fns[] = {{LIFTED_ADD, mod_add, nullptr, 0},
                            {LIFTED_TWICE, mod_twice, in_testmod, 1}};
static const uint64_t import_addrs[] = {LIFTED_CALL_X8, LIFTED_ADD};
static GuestFn imports[2];
static ModPart part = {fns, 2, import_addrs, imports, 2};
static ModPart *const parts[] = {&part};
static const ModSet sets[] = {{"testmod", "ZYQ_TESTMOD", 1}};
static ModRt rt;
static const ModLib lib = {MOD_LIB_VERSION, "test-abi", 0, 1, sets, parts, 1, &rt};

extern "C" __attribute__((visibility("default"))) const ModLib *zyq_mod_lib(void)
{
    return &lib;
}
