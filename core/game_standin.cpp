// The stand-in for the lifted game's modules, which this build does not have: a module "main"
// of the game's own code and a module "sdk" of the console SDK's code it imports, so that the
// loader, its import stubs and the probes that call the game's functions meet lifted modules of
// the game's shape. The lifted game's images replace this file.
#include "core/ldr.h"
#include "core/mem_window.h"
#include "runtime/ticks.h"

enum : uint64_t {
    MAIN_BASE = MEM_MODULE_BASE + 0x1000000,
    MAIN_SIZE = 0x100000,
    MAIN_PLT = MAIN_BASE + 0x80000,
    SDK_BASE = MEM_MODULE_BASE + 0x2000000,
    SDK_SIZE = 0x100000,
    SDK_PLT = SDK_BASE + 0x80000,
};

static const char GET_SYSTEM_TICK[] = "_ZN2nn2os13GetSystemTickEv";

// --- main ----------------------------------------------------------------------------------------

// nnMain: the game returns at once.
static void main_nn_main(Cpu *cpu)
{
    cpu->x[0] = 0;
}

static const uint64_t main_addrs[] = {MAIN_BASE + 0x1000};
static const GuestFn main_fns[] = {main_nn_main};
static const LdrExport main_exports[] = {{"nnMain", MAIN_BASE + 0x1000}};
static const char *const main_imports[] = {GET_SYSTEM_TICK};

// --- sdk -----------------------------------------------------------------------------------------

// nn::os::GetSystemTick: the counter register, as the lifted read of CNTPCT_EL0 gives it.
static void sdk_get_system_tick(Cpu *cpu)
{
    cpu->x[0] = rt_ticks();
}

static const uint64_t sdk_addrs[] = {SDK_BASE + 0x1000};
static const GuestFn sdk_fns[] = {sdk_get_system_tick};
static const LdrExport sdk_exports[] = {{GET_SYSTEM_TICK, SDK_BASE + 0x1000}};

#define COUNT(a) (int)(sizeof(a) / sizeof(a)[0])

static const LdrImage images[] = {
    {{"main", MAIN_BASE, MAIN_SIZE, main_addrs, main_fns, (uint64_t)COUNT(main_addrs)},
     main_exports,
     COUNT(main_exports),
     main_imports,
     COUNT(main_imports),
     MAIN_PLT},
    {{"sdk", SDK_BASE, SDK_SIZE, sdk_addrs, sdk_fns, (uint64_t)COUNT(sdk_addrs)},
     sdk_exports,
     COUNT(sdk_exports),
     NULL,
     0,
     SDK_PLT},
};

const LdrImage *ldr_game_images(int *n)
{
    *n = COUNT(images);
    return images;
}
