// The stand-in for the lifted game's modules, which this build does not have: a module "main"
// of the game's own code and a module "sdk" of the console SDK's code it imports, so that the
// loader, its import stubs and the probes that call the game's functions meet lifted modules of
// the game's shape. The lifted game's images replace this file.
#include "core/kern.h"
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
static const char TRY_WAIT_SYSTEM_EVENT[] = "_ZN2nn2os18TryWaitSystemEventEPNS0_15SystemEventTypeE";
static const char ALLOCATE_ADDRESS_REGION[] = "_ZN2nn2os21AllocateAddressRegionEPmm";
static const char ALLOCATE_MEMORY_PAGES[] = "_ZN2nn2os19AllocateMemoryPagesEmm";
static const char OS_INITIALIZE[] = "nnosInitialize";
static const char INIT_SDK_MODULE[] = "nninitInitializeSdkModule";
static const char INIT_STARTUP[] = "nninitStartup";
static const char NN_MAIN[] = "nnMain";

// --- main ----------------------------------------------------------------------------------------

// nnMain: the game returns at once.
static void main_nn_main(Cpu *cpu)
{
    cpu->x[0] = 0;
}

static const uint64_t main_addrs[] = {MAIN_BASE + 0x1000};
static const GuestFn main_fns[] = {main_nn_main};
static const LdrExport main_exports[] = {{NN_MAIN, MAIN_BASE + 0x1000}};
static const char *const main_imports[] = {
    GET_SYSTEM_TICK,       TRY_WAIT_SYSTEM_EVENT, ALLOCATE_ADDRESS_REGION,
    ALLOCATE_MEMORY_PAGES, OS_INITIALIZE,         INIT_SDK_MODULE,
    INIT_STARTUP,
};

// --- sdk -----------------------------------------------------------------------------------------

// nn::os::GetSystemTick: the counter register, as the lifted read of CNTPCT_EL0 gives it.
static void sdk_get_system_tick(Cpu *cpu)
{
    cpu->x[0] = rt_ticks();
}

// nn::os::TryWaitSystemEvent: the event's wait with no time to wait.
static void sdk_try_wait_system_event(Cpu *cpu)
{
    cpu->x[0] = (uint64_t)kern_wait_system_event(cpu->x[0], 0);
}

// The start-up and memory functions the runtime observes: here they have nothing to do.
static void sdk_nothing(Cpu *cpu)
{
    cpu->x[0] = 0;
}

enum : uint64_t {
    SDK_TICK = SDK_BASE + 0x1000,
    SDK_TRY_WAIT = SDK_BASE + 0x1100,
    SDK_ADDRESS_REGION = SDK_BASE + 0x1200,
    SDK_MEMORY_PAGES = SDK_BASE + 0x1300,
    SDK_OS_INIT = SDK_BASE + 0x1400,
    SDK_INIT_MODULE = SDK_BASE + 0x1500,
    SDK_INIT_STARTUP = SDK_BASE + 0x1600,
};

static const uint64_t sdk_addrs[] = {SDK_TICK,         SDK_TRY_WAIT, SDK_ADDRESS_REGION,
                                     SDK_MEMORY_PAGES, SDK_OS_INIT,  SDK_INIT_MODULE,
                                     SDK_INIT_STARTUP};
static const GuestFn sdk_fns[] = {sdk_get_system_tick, sdk_try_wait_system_event,
                                  sdk_nothing,         sdk_nothing,
                                  sdk_nothing,         sdk_nothing,
                                  sdk_nothing};
static const LdrExport sdk_exports[] = {
    {GET_SYSTEM_TICK, SDK_TICK},
    {TRY_WAIT_SYSTEM_EVENT, SDK_TRY_WAIT},
    {ALLOCATE_ADDRESS_REGION, SDK_ADDRESS_REGION},
    {ALLOCATE_MEMORY_PAGES, SDK_MEMORY_PAGES},
    {OS_INITIALIZE, SDK_OS_INIT},
    {INIT_SDK_MODULE, SDK_INIT_MODULE},
    {INIT_STARTUP, SDK_INIT_STARTUP},
};
// The SDK's start calls the game's entry.
static const char *const sdk_imports[] = {NN_MAIN};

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
     sdk_imports,
     COUNT(sdk_imports),
     SDK_PLT},
};

const LdrImage *ldr_game_images(int *n)
{
    *n = COUNT(images);
    return images;
}
