// The stand-in for the lifted game's modules, which this build does not have: a module "main"
// of the game's own code and a module "sdk" of the console SDK's code it imports, so that the
// loader, its import stubs and the probes that call the game's functions meet lifted modules of
// the game's shape, and a game run draws: the module's nnMain is the stand-in game of
// core/standin_game.cpp. The lifted game's images replace this file.
#include <string.h>

#include "core/kern.h"
#include "core/ldr.h"
#include "core/mem_window.h"
#include "core/standin_game.h"
#include "core/swkbd_applet.h"
#include "runtime/hostfn.h"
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
static const char SHOW_KEYBOARD[] =
    "_ZN2nn5swkbd12ShowKeyboardEPNS0_6StringERKNS0_15ShowKeyboardArgE";
static const char MAKE_PRESET[] = "_ZN2nn5swkbd10MakePresetEPNS0_14KeyboardConfigENS0_6PresetE";
static const char SET_HEADER_TEXT[] = "_ZN2nn5swkbd13SetHeaderTextEPNS0_14KeyboardConfigEPKDs";
static const char SET_GUIDE_TEXT[] = "_ZN2nn5swkbd12SetGuideTextEPNS0_14KeyboardConfigEPKDs";
static const char SET_INITIAL_TEXT[] = "_ZN2nn5swkbd14SetInitialTextEPNS0_15ShowKeyboardArgEPKDs";
static const char STRING_BUFFER_SIZE[] = "_ZN2nn5swkbd27GetRequiredStringBufferSizeEv";
static const char CLAIM_BENEFIT[] =
    "_ZN2nn4time39ClaimPeriodicBenefitWithUserSystemClockEPNS0_27PeriodicBenefitClaimContextERKNS0_"
    "13ClockSnapshotERKNS_8TimeSpanES8_PKNS0_25CheckCalendarTimeCallbackE";
static const char CLAIM_BENEFIT_DETAIL[] =
    "_ZN2nn4time6detail39ClaimPeriodicBenefitWithUserSystemClockEPNS0_"
    "27PeriodicBenefitClaimContextERKNS0_13ClockSnapshotERKNS_8TimeSpanES9_PKNS0_"
    "25CheckCalendarTimeCallbackE";
static const char WORK_BUFFER_SIZE[] = "_ZN2nn5swkbd25GetRequiredWorkBufferSizeEb";

// --- main ----------------------------------------------------------------------------------------

// nnMain draws the stand-in's scene (core/standin_game.cpp).
static const uint64_t main_addrs[] = {MAIN_BASE + 0x1000};
static const GuestFn main_fns[] = {standin_game_main};
static const LdrExport main_exports[] = {{NN_MAIN, MAIN_BASE + 0x1000}};
static const char *const main_imports[] = {
    GET_SYSTEM_TICK,
    TRY_WAIT_SYSTEM_EVENT,
    ALLOCATE_ADDRESS_REGION,
    ALLOCATE_MEMORY_PAGES,
    OS_INITIALIZE,
    INIT_SDK_MODULE,
    INIT_STARTUP,
    SHOW_KEYBOARD,
    CLAIM_BENEFIT,
    STANDIN_NV_INITIALIZE_GRAPHICS,
    STANDIN_VI_INITIALIZE,
    STANDIN_VI_OPEN_DISPLAY,
    STANDIN_VI_CREATE_LAYER,
    STANDIN_VI_NATIVE_WINDOW,
    STANDIN_BOOTSTRAP_LOADER,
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

// --- the software keyboard's argument functions ---

enum : uint32_t {
    SWKBD_STRING_BYTES = 2004,
    SWKBD_WORK_BYTES = 4096,
    SWKBD_HEADER_UNITS = (SWKBD_ARG_GUIDE - SWKBD_ARG_HEADER) / 2,
    SWKBD_GUIDE_UNITS = (SWKBD_ARG_MAX_LEN - SWKBD_ARG_GUIDE) / 2,
};

static uint8_t *guest_bytes(uint64_t addr)
{
    return (uint8_t *)(uintptr_t)addr;
}

// Copies a NUL-terminated UTF-16 text of at most room - 1 units, terminated; its length.
static uint32_t copy_text(uint64_t to, uint64_t from, uint32_t room)
{
    const uint16_t *src = (const uint16_t *)(uintptr_t)from;
    uint16_t *dst = (uint16_t *)(uintptr_t)to;
    uint32_t n = 0;
    while (n + 1 < room && src[n]) {
        dst[n] = src[n];
        n++;
    }
    dst[n] = 0;
    return n;
}

// nn::swkbd::MakePreset: a cleared keyboard configuration (every preset starts from it).
static void sdk_make_preset(Cpu *cpu)
{
    memset(guest_bytes(cpu->x[0]), 0, SWKBD_ARG_INIT_LEN + 4);
}

static void sdk_set_header_text(Cpu *cpu)
{
    copy_text(cpu->x[0] + SWKBD_ARG_HEADER, cpu->x[1], SWKBD_HEADER_UNITS);
}

static void sdk_set_guide_text(Cpu *cpu)
{
    copy_text(cpu->x[0] + SWKBD_ARG_GUIDE, cpu->x[1], SWKBD_GUIDE_UNITS);
}

// nn::swkbd::SetInitialText: the text goes to the start of the work buffer.
static void sdk_set_initial_text(Cpu *cpu)
{
    uint64_t arg = cpu->x[0], work;
    memcpy(&work, guest_bytes(arg + swkbd_arg_work_offset()), sizeof work);
    uint32_t n = work ? copy_text(work, cpu->x[1], SWKBD_WORK_BYTES / 2) : 0;
    uint32_t offset = 0;
    memcpy(guest_bytes(arg + SWKBD_ARG_INIT_OFFSET), &offset, 4);
    memcpy(guest_bytes(arg + SWKBD_ARG_INIT_LEN), &n, 4);
}

static void sdk_string_buffer_size(Cpu *cpu)
{
    cpu->x[0] = SWKBD_STRING_BYTES;
}

// The work buffer holds the initial text, with or without the user dictionary.
static void sdk_work_buffer_size(Cpu *cpu)
{
    cpu->x[0] = SWKBD_WORK_BYTES;
}

// --- the periodic-benefit claim ---

enum : uint32_t {
    SNAPSHOT_BYTES = 208,
    CLAIM_LAST_SNAPSHOT = 208, // the context's snapshot of the last claim, zero before the first
    CLAIM_TAKEN = 0,
    CLAIM_NOT_YET = 1,
};

static bool zero_bytes(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

// nn::time::detail::ClaimPeriodicBenefitWithUserSystemClock(context, snapshot, span, span,
// callback): the first claim of a context is taken when the callback's first check (a new
// period) allows it; a later claim asks its second check (the claim is still valid) and is not
// taken again.
static void sdk_claim_benefit(Cpu *cpu)
{
    uint8_t *context = guest_bytes(cpu->x[0]);
    uint64_t snapshot = cpu->x[1], callback = cpu->x[4];
    uint64_t vtable[2];
    memcpy(vtable, guest_bytes(*(const uint64_t *)guest_bytes(callback)), sizeof vtable);
    bool first = zero_bytes(context + CLAIM_LAST_SNAPSHOT, SNAPSHOT_BYTES);
    uint64_t allowed = rt_call(cpu, vtable[first ? 0 : 1], 2, callback, snapshot);
    if (first && (uint8_t)allowed) {
        memcpy(context + CLAIM_LAST_SNAPSHOT, guest_bytes(snapshot), SNAPSHOT_BYTES);
        cpu->x[0] = CLAIM_TAKEN;
        return;
    }
    cpu->x[0] = CLAIM_NOT_YET;
}

enum : uint64_t {
    SDK_TICK = SDK_BASE + 0x1000,
    SDK_TRY_WAIT = SDK_BASE + 0x1100,
    SDK_ADDRESS_REGION = SDK_BASE + 0x1200,
    SDK_MEMORY_PAGES = SDK_BASE + 0x1300,
    SDK_OS_INIT = SDK_BASE + 0x1400,
    SDK_INIT_MODULE = SDK_BASE + 0x1500,
    SDK_INIT_STARTUP = SDK_BASE + 0x1600,
    SDK_MAKE_PRESET = SDK_BASE + 0x2000,
    SDK_SET_HEADER = SDK_BASE + 0x2100,
    SDK_SET_GUIDE = SDK_BASE + 0x2200,
    SDK_SET_INITIAL = SDK_BASE + 0x2300,
    SDK_STRING_SIZE = SDK_BASE + 0x2400,
    SDK_WORK_SIZE = SDK_BASE + 0x2500,
    SDK_CLAIM_BENEFIT = SDK_BASE + 0x3000,
};

static const uint64_t sdk_addrs[] = {
    SDK_TICK,        SDK_TRY_WAIT,     SDK_ADDRESS_REGION, SDK_MEMORY_PAGES, SDK_OS_INIT,
    SDK_INIT_MODULE, SDK_INIT_STARTUP, SDK_MAKE_PRESET,    SDK_SET_HEADER,   SDK_SET_GUIDE,
    SDK_SET_INITIAL, SDK_STRING_SIZE,  SDK_WORK_SIZE,      SDK_CLAIM_BENEFIT};
static const GuestFn sdk_fns[] = {sdk_get_system_tick,  sdk_try_wait_system_event,
                                  sdk_nothing,          sdk_nothing,
                                  sdk_nothing,          sdk_nothing,
                                  sdk_nothing,          sdk_make_preset,
                                  sdk_set_header_text,  sdk_set_guide_text,
                                  sdk_set_initial_text, sdk_string_buffer_size,
                                  sdk_work_buffer_size, sdk_claim_benefit};
static const LdrExport sdk_exports[] = {
    {GET_SYSTEM_TICK, SDK_TICK},
    {TRY_WAIT_SYSTEM_EVENT, SDK_TRY_WAIT},
    {ALLOCATE_ADDRESS_REGION, SDK_ADDRESS_REGION},
    {ALLOCATE_MEMORY_PAGES, SDK_MEMORY_PAGES},
    {OS_INITIALIZE, SDK_OS_INIT},
    {INIT_SDK_MODULE, SDK_INIT_MODULE},
    {INIT_STARTUP, SDK_INIT_STARTUP},
    {MAKE_PRESET, SDK_MAKE_PRESET},
    {SET_HEADER_TEXT, SDK_SET_HEADER},
    {SET_GUIDE_TEXT, SDK_SET_GUIDE},
    {SET_INITIAL_TEXT, SDK_SET_INITIAL},
    {STRING_BUFFER_SIZE, SDK_STRING_SIZE},
    {WORK_BUFFER_SIZE, SDK_WORK_SIZE},
    {CLAIM_BENEFIT_DETAIL, SDK_CLAIM_BENEFIT},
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
