// The console's application environment (nn::oe), performance manager (nn::apm) and applet
// layer (nn::applet, nn::am) for a game that runs as a local host process: no applet manager, no
// governor, no system menu. The operation mode comes from configuration, the focus from the
// window layer, and the notification messages the game waits for are the ones the window layer
// (and the services probe) push.
#include <string.h>

#include "core/cfg.h"
#include "core/kern.h"
#include "core/ldr.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/log.h"
#include "runtime/ov_system.h"
#include "runtime/ov_system_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/ticks.h"

enum { MESSAGES_MAX = 32, DISPLAY_VERSION_SIZE = 16, PSEUDO_DEVICE_ID_SIZE = 16 };

// Focus states as the game reads them.
enum { FOCUS_IN = 1, FOCUS_OUT = 2 };

static const char DISPLAY_VERSION[] = "3.0.1";
static const char PSEUDO_DEVICE_ID[PSEUDO_DEVICE_ID_SIZE + 1] = "jyv-recomp-host1";

// -1 until decided, then constant for the run.
static int handheld_cache = -1;
static int assume_focus_cache = -1;
static int focus_state = FOCUS_IN;

// The notification ring: tail - head messages pending, a counter modulo 32 gives the slot.
static uint32_t messages[MESSAGES_MAX];
static uint32_t head, tail;
// Guards the ring and the balance; taken shared to read the balance.
static PlatMutex lock;
static PlatCond message_cv;

static float balance[2] = {1.0f, 1.0f};

static uint64_t start_ticks;

__attribute__((constructor)) static void started(void)
{
    start_ticks = rt_ticks();
}

void ov_nop(Cpu *) {}

void ov_ret_zero(Cpu *cpu)
{
    cpu->x[0] = 0;
}

const char *ov_caller(const Cpu *cpu, char buf[OV_CALLER_CAP])
{
    return ldr_describe(cpu->x[30] - 4, buf, OV_CALLER_CAP);
}

// A 32-bit signed argument, widened for messages that show it.
static long long arg_i32(const Cpu *cpu, int i)
{
    return (int32_t)cpu->x[i];
}

static float arg_float(const Cpu *cpu, int i)
{
    float f;
    uint32_t bits = (uint32_t)cpu->v[i];
    memcpy(&f, &bits, sizeof f);
    return f;
}

// --- operation mode ----------------------------------------------------------------------------

static int operation_mode_handheld(void)
{
    const char *mode = cfg_value("ZYQ_OPERATION_MODE");
    if (mode && !strcmp(mode, "docked"))
        return 0;
    if (mode && !strcmp(mode, "handheld"))
        return 1;
    rt_fatal("ZYQ_OPERATION_MODE must be docked or handheld, not '%s'", mode ? mode : "");
}

int ov_handheld(void)
{
    int cached = __atomic_load_n(&handheld_cache, __ATOMIC_ACQUIRE);
    if (cached != -1)
        return cached;
    int decided = operation_mode_handheld();
    // Callers may race to the first decision; only the one that stores it logs it.
    int expected = -1;
    if (__atomic_compare_exchange_n(&handheld_cache, &expected, decided, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        rt_log("oe: operation mode reported to the game: %s",
               decided ? "handheld (performance normal)" : "docked (performance boost)");
    return __atomic_load_n(&handheld_cache, __ATOMIC_ACQUIRE);
}

// Operation mode console (1) and performance mode boost (1) when docked; 0 and 0 in handheld.
static void ov_operation_mode(Cpu *cpu)
{
    cpu->x[0] = !ov_handheld();
}

static void ov_performance_mode(Cpu *cpu)
{
    cpu->x[0] = !ov_handheld();
}

static void ov_performance_config(Cpu *cpu)
{
    long long mode = arg_i32(cpu, 0);
    if (mode != 0 && mode != 1)
        rt_fatal("nn::oe::SetPerformanceConfiguration: invalid mode %lld", mode);
    rt_log("oe: performance request mode %lld configuration %#x: the host OS schedules the CPU",
           mode, (uint32_t)cpu->x[1]);
}

static void ov_cpu_boost(Cpu *cpu)
{
    long long mode = arg_i32(cpu, 0);
    if (mode < 0 || mode > 2)
        rt_fatal("nn::oe::SetCpuBoostMode: unknown mode %lld", mode);
}

// --- focus ---------------------------------------------------------------------------------------

static int assume_focus(void)
{
    int cached = __atomic_load_n(&assume_focus_cache, __ATOMIC_ACQUIRE);
    if (cached == -1) {
        cached = cfg_bool("ZYQ_ASSUME_FOCUS", 1) ? 1 : 0;
        __atomic_store_n(&assume_focus_cache, cached, __ATOMIC_RELEASE);
    }
    return cached;
}

// By default the game always sees itself in focus; ZYQ_ASSUME_FOCUS=0 lets it see focus loss.
int oe_set_focus(int in_focus)
{
    int state = in_focus || assume_focus() ? FOCUS_IN : FOCUS_OUT;
    return __atomic_exchange_n(&focus_state, state, __ATOMIC_ACQ_REL) != state;
}

static void ov_focus_state(Cpu *cpu)
{
    cpu->x[0] = (uint32_t)__atomic_load_n(&focus_state, __ATOMIC_ACQUIRE);
}

static void ov_focus_mode(Cpu *cpu)
{
    long long mode = arg_i32(cpu, 0);
    if (mode < 0 || mode > 3)
        rt_fatal("nn::oe::SetFocusHandlingMode: unknown mode %lld", mode);
    if (rt_config()->boot) {
        rt_boot_event("checkpoint", cpu, "SetFocusHandlingMode");
        return;
    }
    char from[OV_CALLER_CAP];
    rt_log("oe: focus handling mode %lld from %s", mode, ov_caller(cpu, from));
}

// --- notification messages -----------------------------------------------------------------------

void oe_push_message(uint32_t message)
{
    plat_mutex_lock(&lock);
    if (tail - head < MESSAGES_MAX) {
        messages[tail % MESSAGES_MAX] = message;
        tail++;
        plat_cond_broadcast(&message_cv);
    }
    plat_mutex_unlock(&lock);
}

static uint32_t message_take_locked(void)
{
    uint32_t message = messages[head % MESSAGES_MAX];
    head++;
    return message;
}

static void ov_try_pop(Cpu *cpu)
{
    uint32_t *target = ov_arg_ptr<uint32_t>(cpu, 0);
    plat_mutex_lock(&lock);
    int taken = head != tail;
    if (taken) {
        uint32_t message = message_take_locked();
        if (target)
            *target = message;
    }
    plat_mutex_unlock(&lock);
    cpu->x[0] = (uint64_t)taken;
}

// Blocks until a message arrives, with the guest core given up so other guest threads run.
static void ov_pop(Cpu *cpu)
{
    uint64_t core = kern_core_away();
    plat_mutex_lock(&lock);
    while (head == tail)
        plat_cond_wait(&message_cv, &lock);
    uint32_t message = message_take_locked();
    plat_mutex_unlock(&lock);
    kern_core_back(&core);
    cpu->x[0] = message;
}

// --- volume balance --------------------------------------------------------------------------

static void ov_get_balance(Cpu *cpu)
{
    float *first = ov_arg_ptr<float>(cpu, 0), *second = ov_arg_ptr<float>(cpu, 1);
    plat_mutex_lock_shared(&lock);
    if (first)
        *first = balance[0];
    if (second)
        *second = balance[1];
    plat_mutex_unlock_shared(&lock);
}

static int balance_valid(float v)
{
    return v >= 0.0f && v <= 1.0f; // false for a NaN
}

// The balance is kept for the game to read back; it does not change the sound.
static void ov_set_balance(Cpu *cpu)
{
    float first = arg_float(cpu, 0), second = arg_float(cpu, 1);
    if (!balance_valid(first) || !balance_valid(second))
        rt_fatal("nn::oe::SetExpectedVolumeBalance: balance %g/%g out of range", first, second);
    plat_mutex_lock(&lock);
    balance[0] = first;
    balance[1] = second;
    plat_mutex_unlock(&lock);
}

// --- the rest ----------------------------------------------------------------------------------

static void obs_oe_initialize(Cpu *cpu)
{
    rt_log("oe: application environment: a local host process");
    rt_original(cpu);
}

static void ov_apm_initialize(Cpu *)
{
    rt_log("apm: the host schedules the CPU");
}

static void ov_initialize_applet(Cpu *)
{
    rt_log("oe: applet interfaces: the host process needs none");
}

static void ov_display_version(Cpu *cpu)
{
    char *out = ov_arg_ptr<char>(cpu, 0);
    if (out)
        strncpy(out, DISPLAY_VERSION, DISPLAY_VERSION_SIZE);
}

static void ov_previous_program(Cpu *cpu)
{
    cpu->x[0] = (uint64_t)-1;
}

static void ov_aruid(Cpu *cpu)
{
    cpu->x[0] = 1;
}

// No launch parameter: the size is 0 and the answer false.
static void ov_launch_parameter(Cpu *cpu)
{
    uint64_t *size = ov_arg_ptr<uint64_t>(cpu, 0);
    if (size)
        *size = 0;
    cpu->x[0] = 0;
}

// Nanoseconds of the 19.2 MHz tick count since the program was loaded, in focus or not.
static void ov_active_time(Cpu *cpu)
{
    cpu->x[0] = (uint64_t)((unsigned __int128)(rt_ticks() - start_ticks) * 625 / 12);
}

static void ov_finish_logo(Cpu *)
{
    rt_log("oe: the game finished its startup logo");
}

static void ov_pseudo_device_id(Cpu *cpu)
{
    char *out = ov_arg_ptr<char>(cpu, 0);
    if (out)
        memcpy(out, PSEUDO_DEVICE_ID, PSEUDO_DEVICE_ID_SIZE);
}

RT_OBSERVER(obs_rec_oe_initialize, "_ZN2nn2oe10InitializeEv", obs_oe_initialize, 0);

// Calls that change nothing on a host: each has its name, all run ov_nop.
static const GuestFn ov_screenshot_enable = ov_nop, ov_screenshot_disable = ov_nop,
                     ov_resume_enabled = ov_nop, ov_operation_enabled = ov_nop,
                     ov_performance_enabled = ov_nop, ov_inactivity_extended = ov_nop;

RT_OVERRIDE_TABLE(ov_system_records) = {
    {"_ZN2nn3apm10InitializeEv", ov_apm_initialize, 0},
    {"_ZN2nn2oe16InitializeAppletEv", ov_initialize_applet, 0},
    {"_ZN2nn2oe16EnableScreenShotEv", ov_screenshot_enable, 0},
    {"_ZN2nn2oe17DisableScreenShotEv", ov_screenshot_disable, 0},
    {"_ZN2nn2oe16GetOperationModeEv", ov_operation_mode, 0},
    {"_ZN2nn2oe18GetPerformanceModeEv", ov_performance_mode, 0},
    {"_ZN2nn2oe27SetPerformanceConfigurationENS0_15PerformanceModeEi", ov_performance_config, 0},
    {"_ZN2nn2oe15SetCpuBoostModeENS0_12CpuBoostModeE", ov_cpu_boost, 0},
    {"_ZN2nn2oe17GetDisplayVersionEPNS0_14DisplayVersionE", ov_display_version, 0},
    {"_ZN2nn2oe20SetFocusHandlingModeENS0_17FocusHandlingModeE", ov_focus_mode, 0},
    {"_ZN2nn2oe20GetCurrentFocusStateEv", ov_focus_state, 0},
    // No operation-mode or performance-mode change is ever announced.
    {"_ZN2nn2oe28SetResumeNotificationEnabledEb", ov_resume_enabled, 0},
    {"_ZN2nn2oe42SetOperationModeChangedNotificationEnabledEb", ov_operation_enabled, 0},
    {"_ZN2nn2oe44SetPerformanceModeChangedNotificationEnabledEb", ov_performance_enabled, 0},
    {"_ZN2nn6applet23GetPreviousProgramIndexEv", ov_previous_program, 0},
    {"_ZN2nn6applet23GetAppletResourceUserIdEv", ov_aruid, 0},
    {"_ZN2nn2am23GetAppletResourceUserIdEv", ov_aruid, 0},
    {"_ZN2nn2oe21TryPopLaunchParameterEPmPvm", ov_launch_parameter, 0},
    {"_ZN2nn2oe24GetExpectedVolumeBalanceEPfS1_", ov_get_balance, 0},
    {"_ZN2nn2oe24SetExpectedVolumeBalanceEff", ov_set_balance, 0},
    {"_ZN2nn2oe25GetProgramTotalActiveTimeEv", ov_active_time, 0},
    {"_ZN2nn2oe38SetUserInactivityDetectionTimeExtendedEb", ov_inactivity_extended, 0},
    {"_ZN2nn2oe44SetUserInactivityDetectionTimeExtendedUnsafeEb", ov_inactivity_extended, 0},
    {"_ZN2nn2oe17FinishStartupLogoEv", ov_finish_logo, 0},
    {"_ZN2nn2oe25TryPopNotificationMessageEPj", ov_try_pop, 0},
    {"_ZN2nn2oe22PopNotificationMessageEv", ov_pop, 0},
    {"_ZN2nn2oe31EnterExitRequestHandlingSectionEv", ov_nop, 0},
    {"_ZN2nn2oe31LeaveExitRequestHandlingSectionEv", ov_nop, 0},
    {"_ZN2nn2oe43GetUserInactivityDetectionTimeExtensionModeEv", ov_ret_zero, 0},
    {"_ZN2nn2oe37IsUserInactivityDetectionTimeExtendedEv", ov_ret_zero, 0},
    {"_ZN2nn2oe17GetPseudoDeviceIdEPNS_4util4UuidE", ov_pseudo_device_id, 0},
};
