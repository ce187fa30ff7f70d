// The services probe (--probe-services): the console-service overrides as the game meets them,
// without running the game. It loads the game's modules and checks that each override case is
// bound to an import of the game, that the observers are linked and that every linked override
// has a case or belongs to another probe; it then calls every case as the game would, from the
// guest main thread, and finally runs the program again as child processes for what needs a
// second process: the account identity across a restart, the NVN bootstrap loader in a fresh
// process and three overrides that must end the process with a named fatal message. A failed
// check prints a line beginning "  FAIL: "; the last line says "passed" or how many checks failed.
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <initializer_list>

#include "core/cfg.h"
#include "core/input_poll.h"
#include "core/kern.h"
#include "core/ldr.h"
#include "core/mem.h"
#include "core/rt_core.h"
#include "core/swkbd_applet.h"
#include "core/ui_text.h"
#include "runtime/fs_host.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/input.h"
#include "runtime/input_map.h"
#include "runtime/modes.h"
#include "runtime/nvn_api.h"
#include "runtime/ov_gfx.h"
#include "runtime/ov_system.h"
#include "runtime/platform/platform.h"
#include "runtime/probe_check.h"
#include "runtime/utf16.h"

// Set by run_child to the mode name for the re-run program and read back at the top of
// probe_services. An empty value counts as unset there, so only a non-empty one turns a run into a
// child.
static const char CHILD_ENV[] = "ZYQ_PROBE_SERVICES_CHILD";

// CASES, OBSERVERS and FATALS size their tables and must follow them. An extra row fails to
// compile, but a missing one leaves a row of null pointers, which the string comparisons over the
// table would then read.
enum {
    CASES = 121,
    OBSERVERS = 6,
    FATALS = 3,
    ENV_NAME_MAX = 63,
    // Room for 256 UTF-16 units, the terminator included, in each buffer that u16 allocates.
    U16_BYTES = 512,
    CHILD_OUTPUT = 16384,
    USER_HANDLE_BYTES = 24, // the account service's handle: the user's id and a token
    // A child is a fresh run of the whole program up to one call: a minute is far beyond what
    // one takes, and a child that hangs must not hang the probe.
    CHILD_TIMEOUT_MS = 60000,
};

// The override cases, in the order of every listing and of lookups by key.
// One override case: the key names the service and function, name the guest symbol.
typedef struct OvCase {
    // Unique within the table, since find_case stops at the first match. The same string selects
    // the case in call8, in the fatals table and in the exceptions of check_unbound and
    // census_calls, so a renamed key has to change in those places too.
    const char *key;
    const char *name;
    uint64_t addr = 0; // the registry's guest address for it
    int bound = 0;     // 1 when the game imports it
    // Raised by call8 once a call has returned. A call that ends its process never gets there, so
    // check_fatal_children and check_nvn_child credit their cases by hand.
    int calls = 0;     // calls made, or counted by a child run
} OvCase;

// The table is also the probe's working state. census_bindings fills in bound, register_cases then
// fills in addr, which call8 needs, and census_calls reads bound and calls at the end to find
// cases that nobody called.
static OvCase ovs[CASES] = {
    {"oe.GetDesiredLanguage", "_ZN2nn2oe18GetDesiredLanguageEv"},
    {"settings.GetAvailableLanguageCodeCount", "_ZN2nn8settings29GetAvailableLanguageCodeCountEv"},
    {"settings.GetAvailableLanguageCodes",
     "_ZN2nn8settings25GetAvailableLanguageCodesEPNS0_12LanguageCodeEi"},
    {"oe.SetPerformanceConfiguration",
     "_ZN2nn2oe27SetPerformanceConfigurationENS0_15PerformanceModeEi"},
    {"oe.SetCpuBoostMode", "_ZN2nn2oe15SetCpuBoostModeENS0_12CpuBoostModeE"},
    {"oe.GetOperationMode", "_ZN2nn2oe16GetOperationModeEv"},
    {"oe.GetPerformanceMode", "_ZN2nn2oe18GetPerformanceModeEv"},
    {"oe.SetFocusHandlingMode", "_ZN2nn2oe20SetFocusHandlingModeENS0_17FocusHandlingModeE"},
    {"oe.GetCurrentFocusState", "_ZN2nn2oe20GetCurrentFocusStateEv"},
    {"oe.SetResumeNotificationEnabled", "_ZN2nn2oe28SetResumeNotificationEnabledEb"},
    {"oe.SetOperationModeChangedNotificationEnabled",
     "_ZN2nn2oe42SetOperationModeChangedNotificationEnabledEb"},
    {"oe.SetPerformanceModeChangedNotificationEnabled",
     "_ZN2nn2oe44SetPerformanceModeChangedNotificationEnabledEb"},
    {"applet.GetPreviousProgramIndex", "_ZN2nn6applet23GetPreviousProgramIndexEv"},
    {"applet.GetAppletResourceUserId", "_ZN2nn6applet23GetAppletResourceUserIdEv"},
    {"am.GetAppletResourceUserId", "_ZN2nn2am23GetAppletResourceUserIdEv"},
    {"oe.TryPopLaunchParameter", "_ZN2nn2oe21TryPopLaunchParameterEPmPvm"},
    {"oe.GetExpectedVolumeBalance", "_ZN2nn2oe24GetExpectedVolumeBalanceEPfS1_"},
    {"oe.SetExpectedVolumeBalance", "_ZN2nn2oe24SetExpectedVolumeBalanceEff"},
    {"oe.GetProgramTotalActiveTime", "_ZN2nn2oe25GetProgramTotalActiveTimeEv"},
    {"oe.SetUserInactivityDetectionTimeExtended",
     "_ZN2nn2oe38SetUserInactivityDetectionTimeExtendedEb"},
    {"oe.SetUserInactivityDetectionTimeExtendedUnsafe",
     "_ZN2nn2oe44SetUserInactivityDetectionTimeExtendedUnsafeEb"},
    {"oe.FinishStartupLogo", "_ZN2nn2oe17FinishStartupLogoEv"},
    {"oe.TryPopNotificationMessage", "_ZN2nn2oe25TryPopNotificationMessageEPj"},
    {"oe.PopNotificationMessage", "_ZN2nn2oe22PopNotificationMessageEv"},
    {"prepo.Save", "_ZN2nn5prepo10PlayReport4SaveEv"},
    {"prepo.SaveUid", "_ZN2nn5prepo10PlayReport4SaveERKNS_7account3UidE"},
    {"prepo.RequestImmediateTransmission", "_ZN2nn5prepo28RequestImmediateTransmissionEv"},
    {"prepo.AddInternetConnectionStatus",
     "_ZN2nn5prepo27AddInternetConnectionStatusEPNS0_10PlayReportEPKcS4_S4_"},
    {"nfp.Initialize", "_ZN2nn3nfp10InitializeEv"},
    {"nfp.Finalize", "_ZN2nn3nfp8FinalizeEv"},
    {"nfp.GetState", "_ZN2nn3nfp8GetStateEv"},
    {"nfp.ListDevices", "_ZN2nn3nfp11ListDevicesEPNS0_12DeviceHandleEPii"},
    {"nfp.AttachAvailabilityChangeEvent",
     "_ZN2nn3nfp29AttachAvailabilityChangeEventEPNS_2os15SystemEventTypeE"},
    {"nfp.GetDeviceState", "_ZN2nn3nfp14GetDeviceStateERKNS0_12DeviceHandleE"},
    {"nfp.Mount", "_ZN2nn3nfp5MountERKNS0_12DeviceHandleENS0_9ModelTypeENS0_11MountTargetE"},
    {"nfp.GetNpadId", "_ZN2nn3nfp9GetNpadIdEPjRKNS0_12DeviceHandleE"},
    {"nfp.AttachActivateEvent",
     "_ZN2nn3nfp19AttachActivateEventEPNS_2os15SystemEventTypeERKNS0_12DeviceHandleE"},
    {"nfp.AttachDeactivateEvent",
     "_ZN2nn3nfp21AttachDeactivateEventEPNS_2os15SystemEventTypeERKNS0_12DeviceHandleE"},
    {"nfp.StartDetection", "_ZN2nn3nfp14StartDetectionERKNS0_12DeviceHandleE"},
    {"nfp.StopDetection", "_ZN2nn3nfp13StopDetectionERKNS0_12DeviceHandleE"},
    {"nfp.GetTagInfo", "_ZN2nn3nfp10GetTagInfoEPNS0_7TagInfoERKNS0_12DeviceHandleE"},
    {"nfp.GetModelInfo", "_ZN2nn3nfp12GetModelInfoEPNS0_9ModelInfoERKNS0_12DeviceHandleE"},
    {"err.ShowError", "_ZN2nn3err9ShowErrorENS_6ResultE"},
    {"nndiagStartup", "nndiagStartup"},
    {"aoc.Initialize", "_ZN2nn3aoc10InitializeEv"},
    {"aoc.ListAddOnContent", "_ZN2nn3aoc16ListAddOnContentEPiii"},
    {"err.InitializeContextWriterApi", "_ZN2nn3err26InitializeContextWriterApiEv"},
    {"pctl.Initialize", "_ZN2nn4pctl10InitializeEv"},
    {"diag.InitializeApplicationAbortObserver",
     "_ZN2nn4diag34InitializeApplicationAbortObserverEv"},
    {"account.Initialize", "_ZN2nn7account10InitializeEv"},
    {"account.TryOpenPreselectedUser", "_ZN2nn7account22TryOpenPreselectedUserEPNS0_10UserHandleE"},
    {"account.CloseUser", "_ZN2nn7account9CloseUserERKNS0_10UserHandleE"},
    {"account.GetUserId", "_ZN2nn7account9GetUserIdEPNS0_3UidERKNS0_10UserHandleE"},
    {"account.GetUserExistence", "_ZN2nn7account16GetUserExistenceEPbRKNS0_3UidE"},
    {"account.GetNickname", "_ZN2nn7account11GetNicknameEPNS0_8NicknameERKNS0_3UidE"},
    {"time.Initialize", "_ZN2nn4time10InitializeEv"},
    {"time.Finalize", "_ZN2nn4time8FinalizeEv"},
    {"time.IsInitialized", "_ZN2nn4time13IsInitializedEv"},
    {"time.UserClock.GetCurrentTime",
     "_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE"},
    {"time.NetworkClock.GetCurrentTime",
     "_ZN2nn4time26StandardNetworkSystemClock14GetCurrentTimeEPNS0_9PosixTimeE"},
    {"time.SteadyClock.now", "_ZN2nn4time19StandardSteadyClock3nowEv"},
    {"time.ToCalendarTime", "_ZN2nn4time14ToCalendarTimeEPNS0_12CalendarTimeEPNS0_"
                            "22CalendarAdditionalInfoERKNS0_9PosixTimeE"},
    {"time.ToCalendarTimeInUtc", "_ZN2nn4time19ToCalendarTimeInUtcERKNS0_9PosixTimeE"},
    {"time.ToPosixTimeFromUtc", "_ZN2nn4time18ToPosixTimeFromUtcERKNS0_12CalendarTimeE"},
    {"time.ClockSnapshot.C1", "_ZN2nn4time13ClockSnapshotC1Ev"},
    {"time.ClockSnapshot.Create", "_ZN2nn4time13ClockSnapshot29CreateWithStandardSystemClockEPS1_"},
    {"time.CalculateSpanBetween",
     "_ZN2nn4time20CalculateSpanBetweenEPNS_8TimeSpanERKNS0_13ClockSnapshotES5_"},
    {"time.UserDifference",
     "_ZN2nn4time48CalculateStandardUserSystemClockDifferenceByUserERKNS0_13ClockSnapshotES3_"},
    {"time.ClaimPeriodicBenefit", "_ZN2nn4time39ClaimPeriodicBenefitWithUserSystemClockEPNS0_"
                                  "27PeriodicBenefitClaimContextERKNS0_13ClockSnapshotERKNS_"
                                  "8TimeSpanES8_PKNS0_25CheckCalendarTimeCallbackE"},
    {"time.CorrectionUpdatedTime", "_ZN2nn4time6detail56GetStandardUserSystemClockAutomaticCorrecti"
                                   "onUpdatedTimeEPNS0_20SteadyClockTimePointE"},
    {"time.LocationUpdatedTime", "_ZN2nn4time6detail35GetDeviceLocationNameAndUpdatedTimeEPNS0_"
                                 "12LocationNameEPNS0_20SteadyClockTimePointE"},
    {"pl.GetSharedFontLoadState", "_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE"},
    {"pl.GetSharedFontAddress", "_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE"},
    {"pl.GetSharedFontSize", "_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE"},
    {"hid.InitializeNpad", "_ZN2nn3hid14InitializeNpadEv"},
    {"hid.SetSupportedNpadIdType", "_ZN2nn3hid22SetSupportedNpadIdTypeEPKjm"},
    {"hid.SetSupportedNpadStyleSet",
     "_ZN2nn3hid24SetSupportedNpadStyleSetENS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE"},
    {"hid.GetNpadStyleSet", "_ZN2nn3hid15GetNpadStyleSetERKj"},
    {"hid.GetNpadStates.FullKey", "_ZN2nn3hid13GetNpadStatesEPNS0_16NpadFullKeyStateEiRKj"},
    {"hid.GetNpadStates.JoyDual", "_ZN2nn3hid13GetNpadStatesEPNS0_16NpadJoyDualStateEiRKj"},
    {"hid.GetNpadStates.JoyLeft", "_ZN2nn3hid13GetNpadStatesEPNS0_16NpadJoyLeftStateEiRKj"},
    {"hid.GetNpadStates.JoyRight", "_ZN2nn3hid13GetNpadStatesEPNS0_17NpadJoyRightStateEiRKj"},
    {"hid.GetNpadStates.Handheld", "_ZN2nn3hid13GetNpadStatesEPNS0_17NpadHandheldStateEiRKj"},
    {"hid.SetNpadJoyHoldType", "_ZN2nn3hid18SetNpadJoyHoldTypeENS0_15NpadJoyHoldTypeE"},
    {"hid.DisconnectNpad", "_ZN2nn3hid14DisconnectNpadERKj"},
    {"hid.ShowControllerSupport", "_ZN2nn3hid21ShowControllerSupportEPNS0_"
                                  "27ControllerSupportResultInfoERKNS0_20ControllerSupportArgE"},
    {"hid.InitializeMouse", "_ZN2nn3hid15InitializeMouseEv"},
    {"hid.InitializeKeyboard", "_ZN2nn3hid18InitializeKeyboardEv"},
    {"hid.GetMouseStates", "_ZN2nn3hid14GetMouseStatesEPNS0_10MouseStateEi"},
    {"hid.GetKeyboardState", "_ZN2nn3hid16GetKeyboardStateEPNS0_13KeyboardStateE"},
    {"hid.GetVibrationDeviceHandles",
     "_ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_"
     "4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE"},
    {"hid.GetSixAxisSensorHandles",
     "_ZN2nn3hid23GetSixAxisSensorHandlesEPNS0_19SixAxisSensorHandleEiRKjNS_"
     "4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE"},
    {"hid.InitializeVibrationDevice",
     "_ZN2nn3hid6detail25InitializeVibrationDeviceERKNS0_21VibrationDeviceHandleE"},
    {"hid.SendVibrationValue",
     "_ZN2nn3hid6detail18SendVibrationValueERKNS0_21VibrationDeviceHandleERKNS0_14VibrationValueE"},
    {"hid.SendVibrationValues", "_ZN2nn3hid6detail19SendVibrationValuesEPKNS0_"
                                "21VibrationDeviceHandleEPKNS0_14VibrationValueEi"},
    {"hid.GetActualVibrationValue", "_ZN2nn3hid6detail23GetActualVibrationValueEPNS0_"
                                    "14VibrationValueERKNS0_21VibrationDeviceHandleE"},
    {"hid.GetVibrationDeviceInfo", "_ZN2nn3hid6detail22GetVibrationDeviceInfoEPNS0_"
                                   "19VibrationDeviceInfoERKNS0_21VibrationDeviceHandleE"},
    {"hid.IsVibrationDeviceMounted",
     "_ZN2nn3hid6detail24IsVibrationDeviceMountedEPbRKNS0_21VibrationDeviceHandleE"},
    {"hid.IsVibrationPermitted", "_ZN2nn3hid6detail20IsVibrationPermittedEPb"},
    {"hid.PermitVibration", "_ZN2nn3hid6detail15PermitVibrationEb"},
    {"hid.StartSixAxisSensor",
     "_ZN2nn3hid6detail18StartSixAxisSensorERKNS0_19SixAxisSensorHandleE"},
    {"hid.StopSixAxisSensor", "_ZN2nn3hid6detail17StopSixAxisSensorERKNS0_19SixAxisSensorHandleE"},
    {"hid.GetSixAxisSensorStates", "_ZN2nn3hid6detail22GetSixAxisSensorStatesEPiPNS0_"
                                   "18SixAxisSensorStateEiRKNS0_19SixAxisSensorHandleE"},
    {"hid.GetSixAxisSensorState", "_ZN2nn3hid6detail21GetSixAxisSensorStateEPNS0_"
                                  "18SixAxisSensorStateERKNS0_19SixAxisSensorHandleE"},
    {"codec.GetWorkBufferSize", "_ZN2nn5codec36GetHardwareOpusDecoderWorkBufferSizeEiii"},
    {"codec.Initialize",
     "_ZN2nn5codec29InitializeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeEiiPvmi"},
    {"codec.Finalize", "_ZN2nn5codec27FinalizeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeE"},
    {"codec.GetSampleRate",
     "_ZN2nn5codec32GetHardwareOpusDecoderSampleRateEPKNS0_23HardwareOpusDecoderTypeE"},
    {"codec.GetChannelCount",
     "_ZN2nn5codec34GetHardwareOpusDecoderChannelCountEPKNS0_23HardwareOpusDecoderTypeE"},
    {"codec.Reset", "_ZN2nn5codec24ResetHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeE"},
    {"codec.Decode",
     "_ZN2nn5codec33DecodeOpusInterleavedWithHardwareEPNS0_23HardwareOpusDecoderTypeEPmPiPsmPKvm"},
    {"swkbd.ShowKeyboard", "_ZN2nn5swkbd12ShowKeyboardEPNS0_6StringERKNS0_15ShowKeyboardArgE"},
    {"nv.SetGraphicsAllocator",
     "_ZN2nv20SetGraphicsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_"},
    {"nv.InitializeGraphics", "_ZN2nv18InitializeGraphicsEPvm"},
    {"nv.SetGraphicsDevtoolsAllocator",
     "_ZN2nv28SetGraphicsDevtoolsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_"},
    {"vi.Initialize", "_ZN2nn2vi10InitializeEv"},
    {"vi.OpenDefaultDisplay", "_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE"},
    {"vi.CreateLayer", "_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE"},
    {"vi.GetNativeWindow", "_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE"},
    {"vi.GetDisplayVsyncEvent",
     "_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE"},
    {"nvnBootstrapLoader", "nvnBootstrapLoader"},
};

// Observers are not called by the probe. Each name is looked up twice instead: among the linked
// observers with hostfn_observer, and among the slots the loader has named.
static const char *const observers[OBSERVERS] = {
    "_ZN2nn2os21AllocateAddressRegionEPmm",
    "_ZN2nn2os19AllocateMemoryPagesEmm",
    "nnosInitialize",
    "nninitInitializeSdkModule",
    "nninitStartup",
    "nnMain",
};

// Overrides that the file-system, movie and kernel probes check.
static const char *const other_prefixes[] = {"_ZN2nn2fs", "_ZN5movie"};
// These are compared whole, unlike the prefixes above. An nn::os override that is not listed here
// and has no case is therefore still reported by check_linked.
static const char *const other_names[] = {
    "memcpy",
    "_ZN2nn2os15InitializeFiberEPNS0_9FiberTypeEPFS2_PvES3_S3_mi",
    "_ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE",
    "_ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE",
    "_ZN2nn2os15GetCurrentFiberEv",
};

// The child runs whose override must end the process with a named fatal message.
static const struct {
    // The mode is the value handed to the child in its environment, and child_main must know it.
    // The key names the case to credit, and the fatal text is searched for anywhere in the child's
    // output.
    const char *mode;
    const char *key;
    const char *fatal;
    // Split at the first '=' by check_fatal_children, so the value may itself contain further '='
    // signs. The name part must fit in ENV_NAME_MAX characters, because a longer one would be cut.
    const char *env; // "NAME=value" for the child, or NULL
} fatals[FATALS] = {
    {"opus", "codec.Decode", "FATAL: nn::codec::DecodeOpusInterleavedWithHardware", NULL},
    {"font-address", "pl.GetSharedFontAddress", "FATAL: nn::pl::GetSharedFontAddress(0)",
     "ZYQ_SHARED_FONTS=:probe-services:no-such-dir"},
    {"font-size", "pl.GetSharedFontSize", "FATAL: nn::pl::GetSharedFontSize(0)",
     "ZYQ_SHARED_FONTS=:probe-services:no-such-dir"},
};

// The game-side function that event_works calls. It is found through ldr_symbol, so it can be used
// only in the parent run, which loads the modules.
static const char TRY_WAIT_SYSTEM_EVENT[] = "_ZN2nn2os18TryWaitSystemEventEPNS0_15SystemEventTypeE";

static ProbeTally tally;
// The entry function given to kern_run_on_guest_main receives nothing but the Cpu, so the mode
// reaches child_main through this variable. It must be set before the guest main thread starts.
static const char *child_mode;
// The guest main thread's registers, through which all guest calls here are made. probe_body and
// child_main store it as their first step, and no call helper may run before that.
static Cpu *gc;
// The account id seen by this process, low word first. probe_account fills it and check_uid_child
// compares it with the id that a second process prints.
static uint64_t probe_uid[2];
// Guest addresses of the two claim callbacks, set by register_cases. check_benefit copies them
// into guest-visible memory to serve as a virtual table.
static uint64_t benefit_vtable[2];
static int benefit_checks;
// The output of the latest child alone. The next run_child writes over it, so a caller must finish
// parsing and printing before it starts another.
static char child_out[CHILD_OUTPUT];

// It does not return, which is why find_case can end in a call to it without a return value. A
// mistyped key stops the whole run instead of counting as one failed check.
[[noreturn]] static void no_case(const char *key)
{
    rt_fatal("probe-services: no case %s", key);
}

static OvCase *find_case(const char *key)
{
    // A linear search over 121 rows is enough here, as it runs once for each guest call the probe
    // makes.
    for (OvCase &c : ovs)
        if (!strcmp(c.key, key))
            return &c;
    no_case(key);
}

// A check that holds by construction.
static void pass(void)
{
    // Raises the total without printing, so that a linked override which is recognised counts
    // among the checks in the closing line.
    tally.checks++;
}

// Calls a case as the game would: junk in the scratch registers, known values in the callee-saved
// ones, which must survive with sp (one check); counts the call and returns x0.
static uint64_t call8(const char *key, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0,
                      uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
                      uint64_t a7 = 0)
{
    OvCase *c = find_case(key);
    // x8 to x18 hold nothing a callee may rely on. An override that reads one as if it were an
    // argument gets a recognisable value, such as 0xDEAD0008 from x8.
    for (int r = 8; r <= 18; r++)
        gc->x[r] = 0xDEAD0000 + (uint64_t)r;
    // Each register gets its own value, 0x1913 for x19 up to 0x191D for x29, so that two swapped
    // registers are noticed as well as an overwritten one.
    for (int r = 19; r <= 29; r++)
        gc->x[r] = 0x1900 + (uint64_t)r;
    uint64_t sp = gc->sp;
    // Eight arguments are passed whatever the function takes, the unused ones as zero.
    // Floating-point arguments do not pass through here: set_floats puts them into the vector
    // registers beforehand.
    uint64_t result = rt_call(gc, c->addr, 8, a0, a1, a2, a3, a4, a5, a6, a7);
    bool kept = gc->sp == sp;
    for (int r = 19; r <= 29; r++)
        kept = kept && gc->x[r] == 0x1900 + (uint64_t)r;
    // The check runs on each call, so a case that is called several times adds several checks to
    // the total.
    probe_check(&tally, kept, "  FAIL: %s lost a callee-saved register or sp", key);
    c->calls++;
    // The full 64 bits are returned. Callers cast to uint8_t for a bool or to uint32_t for a
    // 32-bit result, because the calling convention leaves the upper bits of x0 undefined for
    // those types.
    return result;
}

// Whether a system event behaves through the game's own TryWaitSystemEvent: unsignalled, then
// signalled by the kernel, then still signalled for a manual-clear event and cleared by the first
// try for an auto-clear one.
static int event_works(uint64_t event, int auto_clear)
{
    // Looked up on the first use and kept. A module that does not export the symbol ends the
    // probe, since no event could be tested without it.
    static uint64_t try_wait;
    if (!try_wait && !(try_wait = ldr_symbol(TRY_WAIT_SYSTEM_EVENT)))
        rt_fatal("probe-services: no %s", TRY_WAIT_SYSTEM_EVENT);
    // The event must be bound and still unsignalled when it gets here. If the first try succeeds,
    // the answer is false whatever follows.
    bool before = (uint8_t)rt_call(gc, try_wait, 1, event);
    kern_signal_system_event(event);
    bool first = (uint8_t)rt_call(gc, try_wait, 1, event);
    bool second = (uint8_t)rt_call(gc, try_wait, 1, event);
    // For a manual-clear event (auto_clear 0) the second try must succeed too; for an auto-clear
    // one it must fail, as the first try took the signal. A manual-clear event is thus left
    // signalled on return.
    return !before && first && second == !auto_clear;
}

// The text as NUL-terminated UTF-16 in fresh kernel memory.
static uint64_t u16(const char *text)
{
    // Each call allocates anew and nothing here frees the buffer, so the address stays valid for
    // an SDK setter that keeps the pointer. The text has to fit in 256 units with its terminator.
    uint16_t *units = (uint16_t *)mem_kernel_alloc(U16_BYTES, 16);
    utf8_to_utf16(text, units, U16_BYTES / 2);
    return (uint64_t)(uintptr_t)units;
}

// Whether the UTF-16 units spell the text, terminator included.
static int u16_is(const uint16_t *units, const char *text)
{
    // The expected text is converted by the same routine that u16 uses, so it must not be longer
    // than UTF16_MAX_UNITS.
    uint16_t want[UTF16_MAX_UNITS + 1];
    utf8_to_utf16(text, want, UTF16_MAX_UNITS + 1);
    for (int i = 0;; i++) {
        // The terminator is compared like any other unit, so a longer text fails. With "Epona"
        // wanted, a buffer holding "EponaX" differs at index 5, where 0 is expected.
        if (units[i] != want[i])
            return 0;
        if (!want[i])
            return 1;
    }
}

// --- Binding census ------------------------------------------------------------------------------

static bool other_probe(const char *name)
{
    // A prefix covers a whole namespace by its mangled beginning: any name starting with _ZN2nn2fs
    // counts as the file-system probe's.
    for (const char *prefix : other_prefixes)
        if (!strncmp(name, prefix, strlen(prefix)))
            return true;
    for (const char *other : other_names)
        if (!strcmp(name, other))
            return true;
    return false;
}

// Matches by guest symbol, while find_case matches by key. The hostfn table knows overrides by
// symbol only.
static bool has_case(const char *name)
{
    for (const OvCase &c : ovs)
        if (!strcmp(c.name, name))
            return true;
    return false;
}

// The census of what the loader bound: each window slot named so far is an import of the game.
static void census_bindings(int *bound, int *observed)
{
    // Slots are named from the start of the window, so the first one without a name ends the walk.
    // This must run before register_cases, which registers every case by name whether or not the
    // game imports it.
    for (uint64_t slot = 0; slot < HOSTFN_SLOTS; slot++) {
        const char *name = hostfn_name(HOSTFN_BASE + HOSTFN_STRIDE * slot);
        if (!name)
            break;
        // The bound test makes a case count once even if several slots carry its name.
        for (OvCase &c : ovs)
            if (!c.bound && !strcmp(c.name, name)) {
                c.bound = 1;
                ++*bound;
            }
        // This counts matching slots, with the break ending only the search through the names.
        // check_observers expects the count to be exactly OBSERVERS.
        for (const char *observer : observers)
            if (!strcmp(observer, name)) {
                ++*observed;
                break;
            }
    }
}

// Deals with the cases census_bindings left unbound. If the version is 0 they are only counted and
// listed; for another version each is a check, which passes for aoc.ListAddOnContent up to version
// 142 and otherwise fails. So that key unbound passes at 142 and fails at 143.
static void check_unbound(int version)
{
    int unimported = 0;
    for (const OvCase &c : ovs) {
        if (c.bound)
            continue;
        if (version == 0)
            unimported++;
        else
            probe_check(&tally, version <= 142 && !strcmp(c.key, "aoc.ListAddOnContent"),
                        "  FAIL: override %s matches no relocation", c.name);
    }
    // The list below is for version 0 alone, because the counter stays at 0 in the other branch.
    if (!unimported)
        return;
    printf("overrides: %d of %d probed here are not imported by this game (checked by address "
           "only):",
           unimported, CASES);
    for (const OvCase &c : ovs)
        if (!c.bound)
            printf(" %s", c.key);
    putchar('\n');
}

// Tests two separate facts: that the observer exists in this program, and that the loader met its
// name in the game. Either can fail without the other.
static void check_observers(int observed)
{
    for (const char *observer : observers)
        probe_check(&tally, hostfn_observer(observer) != NULL, "  FAIL: observer %s is not linked",
                    observer);
    probe_check(&tally, observed == OBSERVERS, "  FAIL: %d of %d observers match a JUMP_SLOT",
                observed, OBSERVERS);
}

// Every linked override has a case here or belongs to another probe; answers the others.
static int check_linked(int version)
{
    // The local no_case hides the function of that name inside this body. It counts linked
    // overrides without a case, which is tolerated only when the version is 0.
    int other = 0, no_case = 0;
    // Table 0 holds the overrides and table 1 the observers, as the closing line of probe_services
    // prints them.
    for (int i = 0; i < hostfn_table_size(0); i++) {
        const char *name = hostfn_table_name(0, i);
        if (other_probe(name)) {
            pass();
            other++;
        } else if (has_case(name)) {
            pass();
        } else if (version) {
            probe_check(&tally, false, "  FAIL: override %s is linked but not probed", name);
        } else {
            no_case++;
        }
    }
    if (no_case)
        printf("overrides: %d linked overrides have no case in this probe yet (ZYQ's additions)\n",
               no_case);
    // The count goes no further than the printed summary of census_calls; the checks for these
    // names were already made above.
    return other;
}

// The periodic-benefit claim's callbacks: the claim is always allowed.
static void benefit_yes(Cpu *cpu)
{
    // Called by guest code through the table built in check_benefit. Writing 1 to x0 is how a host
    // function returns true to the guest, and the counter shows in the report whether the claim
    // consulted its callbacks.
    benefit_checks++;
    cpu->x[0] = 1;
}

// Turns each override into a guest address that call8 can jump to. Both the parent and a child run
// it before hostfn_seal, and after the census in the parent. Registration covers cases the game
// does not import, which can be called by address all the same.
static void register_cases(void)
{
    for (OvCase &c : ovs) {
        GuestFn fn = hostfn_override(c.name);
        // A symbol in the table without a linked override ends the run here, since there would be
        // nothing to call for it.
        if (!fn)
            rt_fatal("probe-services: no HOST_OVERRIDE for %s", c.name);
        c.addr = hostfn_register(c.name, fn);
    }
    benefit_vtable[0] = hostfn_register("probe.benefit.new_period", benefit_yes);
    benefit_vtable[1] = hostfn_register("probe.benefit.valid", benefit_yes);
}

// --- Language and system -------------------------------------------------------------------------

static uint64_t A(const void *p)
{
    // Host pointers serve as guest addresses unchanged. That is why string literals and even host
    // stack buffers can be passed to an override in this probe.
    return (uint64_t)(uintptr_t)p;
}

static void *kmem(uint64_t size)
{
    // Nothing allocated through this helper is released by the probe. Callers fill the memory
    // themselves, mostly with values that differ from the expected answer, so that an override
    // which writes nothing is noticed.
    return mem_kernel_alloc(size, 16);
}

// Floating-point arguments: the low 32 bits of v0 and v1, the rest zero.
static void set_floats(float f0, float f1)
{
    // Call this directly before call8, which writes general registers only and so leaves v0 and v1
    // as they are set here. Clearing first keeps old upper bits out of the arguments.
    gc->v[0] = gc->v[1] = 0;
    memcpy(&gc->v[0], &f0, sizeof f0);
    memcpy(&gc->v[1], &f1, sizeof f1);
}

static char *copy_or_null(const char *text)
{
    // The copy is needed because a pointer from getenv may stop being valid once the same variable
    // is set or removed. The caller frees it; NULL stands for a variable that was absent.
    return text ? strdup(text) : NULL;
}

static void set_or_unset(const char *name, const char *value)
{
    // NULL and an empty string are different here: NULL removes the variable, while "" leaves it
    // defined and empty.
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// A configuration key taken out of the probe's way: its environment value, its legacy twin's and
// the store's, put back by key_restore.
typedef struct KeptKey {
    // Borrowed, not copied, so the string must outlive the record. The three values below are
    // owned copies, NULL where there was none, and key_restore frees them; a record must therefore
    // be restored exactly once.
    const char *key;
    char *env, *legacy, *stored;
} KeptKey;

static void legacy_name(const char *key, char *out, size_t cap)
{
    // For example ZYQ_LANG becomes JYV_LANG. The key must be at least four characters long, as
    // they are skipped without a test.
    snprintf(out, cap, "JYV_%s", key + 4); // the key without "ZYQ_"
}

static KeptKey key_isolate(const char *key)
{
    char legacy[64];
    legacy_name(key, legacy, sizeof legacy);
    // The environment values are copied before the variables are removed below.
    KeptKey k = {key, copy_or_null(getenv(key)), copy_or_null(getenv(legacy)), NULL};
    unsetenv(key);
    unsetenv(legacy);
    // Asked after both variables are gone, so the answer comes from the store and not from the
    // environment. The store itself is left alone; callers clear it with cfg_reset.
    if (cfg_is_set(key))
        k.stored = copy_or_null(cfg_get(key));
    return k;
}

static void key_restore(KeptKey *k)
{
    char legacy[64];
    legacy_name(k->key, legacy, sizeof legacy);
    // The probe's own value leaves the environment before the store is written, and the user's
    // environment comes back last. The store is written only if it held a value before, so a
    // caller that set the key with cfg_set must reset it first.
    unsetenv(k->key);
    if (k->stored)
        cfg_set(k->key, k->stored);
    set_or_unset(k->key, k->env);
    set_or_unset(legacy, k->legacy);
    free(k->env);
    free(k->legacy);
    free(k->stored);
}

// The three settings that decide the language. All are isolated together, because a leftover value
// in one would change the outcome of cases meant for another.
static const char *const lang_keys[] = {"ZYQ_LANG", "ZYQ_LOCALE", "ZYQ_GAME_LANGS"};
enum { N_LANG_KEYS = 3 };

static const char LANGS_US[] = "en-US en-GB fr fr-CA de it es es-419 ko";
static const char LANGS_JP[] = "ja zh-CN zh-TW";
// The order matters: check_offers joins the offered codes with spaces and compares the whole
// string with this one.
static const char LANGS_ALL[] = "ja en-US fr de it es zh-CN ko zh-TW en-GB fr-CA es-419";

static const struct {
    // The three settings, NULL meaning unset, and the expected code. The rows fix these rules:
    // ZYQ_LANG wins over the locale, so "ja" with fr-FR gives ja; regions map to what exists, so
    // es-MX gives es-419; an unsupported language falls back to en-GB, or to ja where the shipped
    // list lacks English, as nl-NL and pt-BR with the Japanese list show.
    const char *lang, *locale, *shipped, *want;
} lang_cases[] = {
    {NULL, "en-US", NULL, "en-GB"},       {NULL, "be-BY", NULL, "en-GB"},
    {NULL, "xx", NULL, "en-GB"},          {NULL, "ja-JP", NULL, "ja"},
    {NULL, "fr-CA", NULL, "fr-CA"},       {NULL, "es-MX", NULL, "es-419"},
    {NULL, "es_ES", NULL, "es"},          {NULL, "zh-Hant-TW", NULL, "zh-TW"},
    {NULL, "zh-CN", NULL, "zh-CN"},       {NULL, "en-GB", NULL, "en-GB"},
    {NULL, "ru-RU", NULL, "en-GB"},       {"ja", "fr-FR", NULL, "ja"},
    {NULL, "nl-NL", NULL, "en-GB"},       {NULL, "pt-BR", NULL, "en-GB"},
    {NULL, "pt-PT", NULL, "en-GB"},       {"en-US", NULL, NULL, "en-GB"},
    {"en-GB", NULL, NULL, "en-GB"},       {"zh-Hans", NULL, NULL, "zh-CN"},
    {"zh-Hant", NULL, NULL, "zh-TW"},     {NULL, "ja-JP", LANGS_US, "en-GB"},
    {NULL, "zh-TW", LANGS_US, "en-GB"},   {NULL, "ko-KR", LANGS_US, "ko"},
    {"de", NULL, LANGS_US, "de"},         {NULL, "en-US", LANGS_JP, "ja"},
    {"fr", NULL, LANGS_JP, "ja"},         {NULL, "zh-HK", LANGS_JP, "zh-TW"},
    {"zh-Hans", NULL, LANGS_JP, "zh-CN"}, {NULL, "de-DE", "zh-CN,ko", "zh-CN"},
    {"ru", NULL, LANGS_US, "en-GB"},      {"nl", NULL, NULL, "en-GB"},
    {"pt-BR", "fr-FR", LANGS_JP, "ja"},   {"xx", NULL, LANGS_US, "en-GB"},
};
enum { LANG_CASES = sizeof lang_cases / sizeof lang_cases[0] };

// The language code GetDesiredLanguage gives, as text.
static void desired_language(char out[9])
{
    // The code arrives as eight characters packed into x0, the first in the lowest byte: "ja"
    // comes back as 0x616A. A code that fills all eight bytes has no terminator of its own, hence
    // the ninth byte.
    uint64_t code = call8("oe.GetDesiredLanguage");
    memcpy(out, &code, 8);
    out[8] = 0;
}

// Failures are counted here and reported as a single check by probe_languages. Each row sets or
// removes all three variables, so no row inherits from the one before; the last row's values
// remain set on return.
static int check_lang_cases(void)
{
    int failed = 0;
    for (const auto &c : lang_cases) {
        set_or_unset("ZYQ_LANG", c.lang);
        set_or_unset("ZYQ_LOCALE", c.locale);
        set_or_unset("ZYQ_GAME_LANGS", c.shipped);
        char got[9];
        desired_language(got);
        if (strcmp(got, c.want)) {
            printf(
                "  FAIL: language for ZYQ_LANG=%s ZYQ_LOCALE=%s ZYQ_GAME_LANGS=%s is %s, not %s\n",
                c.lang ? c.lang : "", c.locale ? c.locale : "", c.shipped ? c.shipped : "", got,
                c.want);
            failed++;
        }
    }
    return failed;
}

static void check_offers(void)
{
    // What the console offers must not depend on ZYQ_GAME_LANGS: all three settings, unset
    // included, are held to the same list of 12 codes.
    const char *const shipped[] = {NULL, LANGS_US, LANGS_JP};
    for (const char *value : shipped) {
        set_or_unset("ZYQ_GAME_LANGS", value);
        // Room for 15 codes although 12 are expected, so that surplus ones would show up in the
        // joined text.
        uint64_t *codes = (uint64_t *)kmem(15 * 8);
        memset(codes, 0, 15 * 8);
        int n = (int)call8("settings.GetAvailableLanguageCodes", A(codes), 15);
        char joined[128] = "";
        size_t len = 0;
        for (int i = 0; i < n && i < 15; i++) {
            char code[9] = {};
            memcpy(code, &codes[i], 8);
            len += (size_t)snprintf(joined + len, sizeof joined - len, "%s%s", i ? " " : "", code);
            // snprintf returns the length it wanted to write, which may exceed the space left.
            // Without this limit the next subtraction would wrap around and the write would land
            // outside the buffer.
            if (len >= sizeof joined)
                len = sizeof joined - 1;
        }
        int m = (int)call8("settings.GetAvailableLanguageCodeCount");
        probe_check(&tally, !strcmp(joined, LANGS_ALL),
                    "  FAIL: codes offered for ZYQ_GAME_LANGS=%s are [%s], not [%s]",
                    value ? value : "", joined, LANGS_ALL);
        probe_check(&tally, m == n,
                    "  FAIL: GetAvailableLanguageCodeCount %d, but %d codes were given", m, n);
    }
}

// Isolates the settings, tries the cases and puts everything back before reporting. cfg_reset
// follows key_isolate because that function saves the stored values without clearing them.
static void probe_languages(void)
{
    KeptKey kept[N_LANG_KEYS];
    for (int i = 0; i < N_LANG_KEYS; i++)
        kept[i] = key_isolate(lang_keys[i]);
    cfg_reset(lang_keys, N_LANG_KEYS);

    int failed = check_lang_cases();
    unsetenv("ZYQ_GAME_LANGS");
    // With no list given, a language counts as shipped.
    probe_check(&tally, ov_language_shipped("ja") == 1 && ov_language_shipped("ko") == 1,
                "  FAIL: without ZYQ_GAME_LANGS a language is missing");
    setenv("ZYQ_GAME_LANGS", LANGS_US, 1);
    // A code must match as a whole: "en" is refused although the list contains en-US and en-GB.
    probe_check(&tally,
                ov_language_shipped("ko") && ov_language_shipped("en-GB") &&
                    !ov_language_shipped("ja") && !ov_language_shipped("en") &&
                    !ov_language_shipped("zh-CN"),
                "  FAIL: ov_language_shipped does not match whole codes of ZYQ_GAME_LANGS");
    check_offers();

    // With all three settings gone, the next call shows what this user's system locale leads to.
    // The one after it repeats the question for a fixed en-US locale, so the report line has both.
    for (const char *key : lang_keys)
        unsetenv(key);
    char own[9], us[9];
    desired_language(own);
    setenv("ZYQ_LOCALE", "en-US", 1);
    desired_language(us);

    // Restored before the result is reported, so the groups that follow run with the user's own
    // settings.
    for (KeptKey &k : kept)
        key_restore(&k);
    probe_check(&tally, failed == 0, "  FAIL: %d of %d language cases failed", failed, LANG_CASES);
    printf("oe: language %s by default (en-US locale), %s for this user's locale; %d "
           "locale/ZYQ_LANG cases %s\n",
           us, own, LANG_CASES, failed ? "FAILED" : "ok");
}

static void probe_oe(void)
{
    probe_languages();

    // Setters without a checked result still go through call8, which tests the preserved registers
    // and marks the case as called for the closing census.
    call8("oe.SetPerformanceConfiguration", 1, 0x92220008);
    call8("oe.SetCpuBoostMode", 0);
    uint64_t a = (uint32_t)call8("oe.GetOperationMode");
    uint64_t b = (uint32_t)call8("oe.GetPerformanceMode");
    // Both modes follow ov_handheld: 0 when it answers nonzero, otherwise 1. They must agree with
    // each other too.
    uint64_t want = ov_handheld() ? 0 : 1;
    probe_check(&tally, a == want && b == want, "  FAIL: operation/performance mode %llu/%llu",
                (unsigned long long)a, (unsigned long long)b);

    call8("oe.SetFocusHandlingMode", 1);
    probe_check(&tally, (uint32_t)call8("oe.GetCurrentFocusState") == 1, "  FAIL: focus state");
    call8("oe.SetResumeNotificationEnabled", 1);
    call8("oe.SetOperationModeChangedNotificationEnabled", 1);
    call8("oe.SetPerformanceModeChangedNotificationEnabled", 1);

    probe_check(&tally, (int32_t)call8("applet.GetPreviousProgramIndex") == -1,
                "  FAIL: previous program index");
    bool aruid = call8("applet.GetAppletResourceUserId") == 1;
    probe_check(&tally, aruid && call8("am.GetAppletResourceUserId") == 1, "  FAIL: ARUID");

    // Starts at 99 so that the required 0 can only come from the override: with no launch
    // parameter it must both return false and clear the size.
    uint64_t *size = (uint64_t *)kmem(8);
    *size = 99;
    void *param = kmem(16);
    uint8_t popped = (uint8_t)call8("oe.TryPopLaunchParameter", A(size), A(param), 16);
    probe_check(&tally, !popped && *size == 0, "  FAIL: launch parameter");

    set_floats(0.25f, 0.75f);
    call8("oe.SetExpectedVolumeBalance");
    float *vol = (float *)kmem(8);
    vol[0] = vol[1] = 0;
    call8("oe.GetExpectedVolumeBalance", A(&vol[0]), A(&vol[1]));
    probe_check(&tally, vol[0] == 0.25f && vol[1] == 0.75f, "  FAIL: volume balance %g/%g", vol[0],
                vol[1]);

    int64_t t1 = (int64_t)call8("oe.GetProgramTotalActiveTime");
    // Two milliseconds between the readings, so that the second can be required to be strictly
    // greater.
    plat_sleep_ns(2000000);
    int64_t t2 = (int64_t)call8("oe.GetProgramTotalActiveTime");
    probe_check(&tally, t1 > 0 && t2 > t1, "  FAIL: program total active time %lld, %lld",
                (long long)t1, (long long)t2);

    call8("oe.SetUserInactivityDetectionTimeExtended", 1);
    call8("oe.SetUserInactivityDetectionTimeExtendedUnsafe", 1);
    call8("oe.FinishStartupLogo");
}

// --- Notification messages -----------------------------------------------------------------------

static void late_push(void *)
{
    // Fifty milliseconds give the guest thread time to enter the blocking Pop before the message
    // arrives. The push comes from a host thread, as it has to wake a guest that is waiting.
    plat_sleep_ns(50000000);
    oe_push_message(33);
}

static void probe_messages(void)
{
    uint32_t *msg = (uint32_t *)kmem(4);
    *msg = 0;
    // Needs an empty queue, so nothing may push a message before this group runs.
    probe_check(&tally, !(uint8_t)call8("oe.TryPopNotificationMessage", A(msg)),
                "  FAIL: a message before any was pushed");
    // Two messages show the order: the first pushed, 31, must leave through TryPop and 32 through
    // the blocking Pop, which returns at once as a message is waiting.
    oe_push_message(31);
    oe_push_message(32);
    bool got = (uint8_t)call8("oe.TryPopNotificationMessage", A(msg)) == 1;
    probe_check(&tally, got && *msg == 31, "  FAIL: TryPop after a push: %#x", *msg);
    probe_check(&tally, (uint32_t)call8("oe.PopNotificationMessage") == 32,
                "  FAIL: Pop after a push");

    // The queue is empty again, so the Pop below can return only after late_push has run.
    PlatThread *pusher = plat_thread_new(late_push, NULL, "late push");
    uint64_t t0 = kern_now_ns();
    uint32_t late = (uint32_t)call8("oe.PopNotificationMessage");
    uint64_t waited = kern_now_ns() - t0;
    // Joined before the result is judged, so the thread has finished with the queue when the next
    // group starts.
    plat_thread_join(pusher);
    unsigned long long ms = (unsigned long long)(waited / 1000000);
    // The limit is 40 ms against a sleep of 50 ms, because the other thread may begin its sleep
    // before t0 is taken.
    probe_check(&tally, late == 33 && waited >= 40000000,
                "  FAIL: blocking Pop got %#x after %llu ms", late, ms);
    printf("oe: notification messages pushed then popped (TryPop, Pop, Pop blocked %llu ms until a "
           "host push): %s\n",
           ms, late == 33 ? "ok" : "FAILED");
}

// --- Applet and small services -------------------------------------------------------------------

enum : uint32_t { NFP_DEVICE_NOT_FOUND = 0x8073 };

static void probe_applet(void)
{
    void *report = kmem(256);
    uint64_t *uid = (uint64_t *)kmem(16);
    uid[0] = 1, uid[1] = 2;
    // A failed first call leaves saved false and the second is then not made. prepo.SaveUid would
    // in that case be reported by the census as not called as well.
    bool saved = call8("prepo.Save", A(report)) == 0;
    probe_check(&tally, saved && call8("prepo.SaveUid", A(report), A(uid)) == 0,
                "  FAIL: PlayReport::Save");
    probe_check(&tally, call8("prepo.RequestImmediateTransmission") == 0,
                "  FAIL: RequestImmediateTransmission");
    probe_check(&tally,
                call8("prepo.AddInternetConnectionStatus", A(report), A("a"), A("b"), A("c")) == 0,
                "  FAIL: AddInternetConnectionStatus");

    bool up = call8("nfp.Initialize") == 0;
    probe_check(&tally, up && (uint32_t)call8("nfp.GetState") == 1, "  FAIL: nfp initialize");
    void *handles = kmem(64);
    // kmem gives the count its memory and 7 is then stored in it, a value no correct answer leaves
    // behind: the listing must report no device and also write 0.
    int32_t *count = (int32_t *)kmem(4);
    *count = 7;
    uint32_t listed = (uint32_t)call8("nfp.ListDevices", A(handles), A(count), 4);
    probe_check(&tally, listed == NFP_DEVICE_NOT_FOUND && *count == 0, "  FAIL: nfp ListDevices");

    uint64_t event = A(kmem(256));
    // The event object is cleared before an override binds it, as it would otherwise start from
    // whatever the memory held.
    memset((void *)(uintptr_t)event, 0, 256);
    probe_check(&tally, call8("nfp.AttachAvailabilityChangeEvent", event) == 0,
                "  FAIL: AttachAvailabilityChangeEvent");
    bool event_ok =
        probe_check(&tally, event_works(event, 0),
                    "  FAIL: the nfp availability event does not work as a manual-clear "
                    "system event");
    void *device = kmem(64);
    probe_check(&tally, call8("nfp.GetDeviceState", A(device)) == 0, "  FAIL: nfp device state");

    // Calls that need a device, each of which must answer that none was found. They follow
    // nfp.Initialize and precede nfp.Finalize, so the answer is given by a running service.
    static const char *const none[] = {"nfp.Mount",
                                       "nfp.GetNpadId",
                                       "nfp.AttachActivateEvent",
                                       "nfp.AttachDeactivateEvent",
                                       "nfp.StartDetection",
                                       "nfp.StopDetection",
                                       "nfp.GetTagInfo",
                                       "nfp.GetModelInfo"};
    void *out = kmem(256);
    for (const char *key : none) {
        // Mount and the two Detection calls take the device handle as first argument. The others
        // take an output or event first and the handle second, so the pointers are passed
        // accordingly.
        bool handle_only = !strcmp(key, "nfp.Mount") || strstr(key, "Detection");
        uint32_t r =
            (uint32_t)(handle_only ? call8(key, A(device)) : call8(key, A(out), A(device)));
        probe_check(&tally, r == NFP_DEVICE_NOT_FOUND, "  FAIL: %s: %#x, not device-not-found", key,
                    r);
    }
    bool down = call8("nfp.Finalize") == 0;
    probe_check(&tally, down && (uint32_t)call8("nfp.GetState") == 0, "  FAIL: nfp finalize");

    call8("err.ShowError", 680);
    call8("nndiagStartup");
    call8("aoc.Initialize");
    int32_t *packs = (int32_t *)kmem(8 * 4);
    // The expected number is asked from the host's own listing instead of being fixed, because it
    // depends on the packs installed where the probe runs.
    probe_check(&tally,
                (int)call8("aoc.ListAddOnContent", A(packs), 0, 8) == fs_aoc_list(NULL, 0, 0),
                "  FAIL: aoc: the packs present");
    call8("err.InitializeContextWriterApi");
    call8("pctl.Initialize");
    call8("diag.InitializeApplicationAbortObserver");
    printf("applet/prepo/nfp/err: launch parameter none, volume balance, play reports local, no "
           "NFC device, availability event (bound through the SDK's CreateSystemEvent) %s\n",
           event_ok ? "ok" : "FAILED");
}

// --- Accounts ------------------------------------------------------------------------------------

static void probe_account(void)
{
    uint64_t *handle = (uint64_t *)kmem(USER_HANDLE_BYTES), *uid = (uint64_t *)kmem(16);
    memset(handle, 0, USER_HANDLE_BYTES);
    memset(uid, 0, 16);
    call8("account.Initialize");
    probe_check(&tally, (uint8_t)call8("account.TryOpenPreselectedUser", A(handle)) == 1,
                "  FAIL: TryOpenPreselectedUser");
    bool got = call8("account.GetUserId", A(uid), A(handle)) == 0;
    probe_check(&tally, got && (uid[0] || uid[1]), "  FAIL: GetUserId");
    // The host's own answer, compared word by word with what the guest received.
    uint64_t own[2];
    account_uid(own);
    probe_check(&tally, uid[0] == own[0] && uid[1] == own[1],
                "  FAIL: GetUserId differs from account_uid");

    uint8_t *exists = (uint8_t *)kmem(1);
    *exists = 0;
    bool asked = call8("account.GetUserExistence", A(exists), A(uid)) == 0;
    probe_check(&tally, asked && *exists == 1, "  FAIL: GetUserExistence");
    uint64_t *other = (uint64_t *)kmem(16);
    // An id made up for the test, which must be reported as not existing. The call itself still
    // has to succeed: only the flag tells the two cases apart.
    other[0] = 5, other[1] = 6;
    asked = call8("account.GetUserExistence", A(exists), A(other)) == 0;
    probe_check(&tally, asked && *exists == 0, "  FAIL: GetUserExistence (other)");
    char *nickname = (char *)kmem(64);
    memset(nickname, 0, 64);
    bool named = call8("account.GetNickname", A(nickname), A(uid)) == 0;
    probe_check(&tally, named && !strcmp(nickname, "Local"), "  FAIL: GetNickname");
    // Closing must make the handle useless, so the same GetUserId that worked above now has to
    // return an error.
    call8("account.CloseUser", A(handle));
    probe_check(&tally, call8("account.GetUserId", A(uid), A(handle)) != 0,
                "  FAIL: GetUserId on a closed handle");
    // Taken from the host's copy, as uid was handed to the failing call just above.
    // check_uid_child relies on this being filled in.
    probe_uid[0] = own[0], probe_uid[1] = own[1];
}

// --- Time ----------------------------------------------------------------------------------------

// The console's calendar record, as the UTC conversion returns it in x0.
typedef struct Cal {
    // The fields add up to eight bytes, which is what lets a whole record travel in x0 and be
    // copied out of it with one memcpy.
    int16_t year;
    int8_t month, day, hour, minute, second, pad;
} Cal;

typedef struct CalInfo {
    // With day_of_week, 0 is Sunday: the check in local_calendar adds 4 for the Thursday on which
    // the epoch began.
    int32_t day_of_week, day_of_year;
    // May use all eight bytes without a terminator, so probe_time copies it into nine before
    // printing.
    char name[8];
    uint8_t dst, pad[3];
    int32_t utc_offset;
} CalInfo;

enum {
    // Offsets within a snapshot: a 16-byte clock source at 152 ends where the location name
    // starts, at 168, and its 36 bytes end at 204, inside the 208. A time point is an 8-byte value
    // followed by the same kind of 16-byte source, 24 bytes together.
    SNAPSHOT_BYTES = 208,
    SNAPSHOT_SOURCE = 152,
    SNAPSHOT_LOCATION = 168,
    TIME_POINT_BYTES = 24,
    LOCATION_BYTES = 36,
    SPAN_ACROSS_SOURCES = 0x18074,
};

static Cal utc_calendar(int64_t t)
{
    int64_t *at = (int64_t *)kmem(8);
    *at = t;
    uint64_t word = call8("time.ToCalendarTimeInUtc", A(at));
    Cal c;
    // The copy reads the bytes of x0 in memory order, so the year comes from its low 16 bits.
    memcpy(&c, &word, sizeof c);
    return c;
}

static int64_t utc_posix(Cal c)
{
    // The argument is passed by address, so the record is first copied to guest-visible memory.
    // Fields outside their usual range are passed on as they are, which the month-13 check needs.
    Cal *at = (Cal *)kmem(sizeof c);
    *at = c;
    return (int64_t)call8("time.ToPosixTimeFromUtc", A(at));
}

static void check_clocks(void)
{
    bool up = call8("time.Initialize") == 0;
    probe_check(&tally, up && (uint8_t)call8("time.IsInitialized") == 1, "  FAIL: time initialize");
    int64_t now = (int64_t)time(NULL);
    // Cleared below, so a clock that reports success but writes nothing is years away from the
    // host's time and fails.
    int64_t *user = (int64_t *)kmem(8), *net = (int64_t *)kmem(8);
    *user = *net = 0;
    bool read = call8("time.UserClock.GetCurrentTime", A(user)) == 0;
    // The call stands before the && so that it is made even when the first clock failed; the other
    // way round, the network clock could be left uncalled.
    read = call8("time.NetworkClock.GetCurrentTime", A(net)) == 0 && read;
    // Two seconds are allowed, as the host's time was read before the calls and a second may turn
    // over in between.
    probe_check(&tally, read && llabs(*user - now) <= 2 && llabs(*net - now) <= 2,
                "  FAIL: system clocks %lld/%lld vs %lld", (long long)*user, (long long)*net,
                (long long)now);
    // The steady clock may repeat a value between two quick readings but must not go back.
    int64_t s1 = (int64_t)call8("time.SteadyClock.now");
    int64_t s2 = (int64_t)call8("time.SteadyClock.now");
    probe_check(&tally, s1 > 0 && s2 >= s1, "  FAIL: steady clock %lld, %lld", (long long)s1,
                (long long)s2);
}

// The UTC round trips; answers whether all held.
static bool check_utc(void)
{
    // Both ends of the range and the awkward places: the epoch, the last second of its first day,
    // 29 February 2000, the start of 2100, which is no leap year, a year before the epoch, the
    // first day of year 1 and the last second of year 9999.
    static const int64_t times[] = {0,          86399,     951782400,    1700000000,
                                    4102444800, -31536000, -62135596800, 253402300799};
    int mismatches = 0;
    Cal leap = {};
    for (int64_t t : times) {
        Cal c = utc_calendar(t);
        if (t == 951782400)
            leap = c;
        // The comparison is the whole test: a time turned into a calendar record and back must
        // give the same number of seconds.
        mismatches += utc_posix(c) != t;
    }
    probe_check(&tally,
                leap.year == 2000 && leap.month == 2 && leap.day == 29 && !leap.hour &&
                    !leap.minute && !leap.second,
                "  FAIL: 951782400 is %d-%d-%d", leap.year, leap.month, leap.day);
    // Month 13 of 2023 has to be carried into the next year: the result is 1 January 2024, 00:00
    // UTC, which is 1704067200.
    Cal month13 = {2023, 13, 1, 0, 0, 0, 0};
    probe_check(&tally, utc_posix(month13) == 1704067200,
                "  FAIL: ToPosixTimeFromUtc does not carry month 13");
    // The 8 is the number of times in the table above, written out here and in the report line of
    // probe_time; both must follow if the table changes.
    probe_check(&tally, mismatches == 0, "  FAIL: %d of %d UTC round trips failed", mismatches, 8);
    return mismatches == 0;
}

static void local_calendar(Cal *cal, CalInfo *info)
{
    int64_t *t = (int64_t *)kmem(8);
    *t = 1700000000;
    probe_check(&tally, call8("time.ToCalendarTime", A(cal), A(info), A(t)) == 0,
                "  FAIL: ToCalendarTime");
    // Reading the local record as if it were UTC gives the time shifted by the zone's offset. One
    // hour east of UTC, u is 1700003600 and the difference 3600, which info must report.
    int64_t u = utc_posix(*cal);
    // Day 0 was a Thursday, day 4 counted from Sunday. At offset 0, 1700000000 / 86400 is 19675,
    // and (19675 + 4) % 7 is 2, a Tuesday.
    probe_check(&tally, u - *t == info->utc_offset && info->day_of_week == (u / 86400 + 4) % 7,
                "  FAIL: local calendar time does not round trip (offset %d, day of week %d)",
                info->utc_offset, info->day_of_week);
    *t = -1;
    // The negative time must be refused. Its output goes to separate records because cal and info
    // are still needed for the report.
    Cal *bad = (Cal *)kmem(sizeof *bad);
    CalInfo *bad_info = (CalInfo *)kmem(sizeof *bad_info);
    probe_check(&tally, call8("time.ToCalendarTime", A(bad), A(bad_info), A(t)) != 0,
                "  FAIL: ToCalendarTime of an invalid time succeeded");
}

static bool all_zero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

static void check_snapshots(uint8_t *a, uint8_t *b)
{
    // Filled with a nonzero pattern first, so that the constructor has to clear all 208 bytes to
    // pass.
    memset(a, 0xAA, SNAPSHOT_BYTES);
    call8("time.ClockSnapshot.C1", A(a));
    probe_check(&tally, all_zero(a, SNAPSHOT_BYTES),
                "  FAIL: ClockSnapshot() did not clear the snapshot");
    // a is taken before b, which is what makes the span from a to b nonnegative below.
    bool made = call8("time.ClockSnapshot.Create", A(a)) == 0;
    made = call8("time.ClockSnapshot.Create", A(b)) == 0 && made;
    probe_check(&tally, made, "  FAIL: snapshots");
    // The -1 stored here makes an unwritten result fail the test for a nonnegative span.
    int64_t *span = (int64_t *)kmem(8);
    *span = -1;
    bool spanned = call8("time.CalculateSpanBetween", A(span), A(a), A(b)) == 0;
    probe_check(&tally, spanned && *span >= 0, "  FAIL: span between snapshots");
    probe_check(&tally, call8("time.UserDifference", A(a), A(b)) == 0,
                "  FAIL: user clock difference");
    // One flipped bit makes b look as if it came from another steady clock, and a span between
    // different sources must be refused with its own error code.
    b[SNAPSHOT_SOURCE] ^= 1;
    probe_check(&tally,
                (uint32_t)call8("time.CalculateSpanBetween", A(span), A(a), A(b)) ==
                    SPAN_ACROSS_SOURCES,
                "  FAIL: span across sources");
    // Flipped back, because check_benefit still compares b's source and location and hands b to
    // the claim.
    b[SNAPSHOT_SOURCE] ^= 1;
}

static void check_benefit(const uint8_t *b)
{
    uint8_t *context = (uint8_t *)kmem(1024);
    memset(context, 0, 1024);
    uint8_t *point = (uint8_t *)kmem(TIME_POINT_BYTES);
    char *location = (char *)kmem(LOCATION_BYTES);
    memset(point, 0, TIME_POINT_BYTES);
    memset(location, 0, LOCATION_BYTES);
    uint64_t *vtable = (uint64_t *)kmem(16);
    memcpy(vtable, benefit_vtable, 16);
    uint64_t *callback = (uint64_t *)kmem(16);
    // Builds a minimal C++ object by hand: its first word points to a table of two function
    // addresses, both of which lead to benefit_yes. The guest makes its virtual calls through it.
    callback[0] = A(vtable);
    callback[1] = 0;
    int64_t *spans = (int64_t *)kmem(16);
    // Both spans are 3600000000000, one hour in nanoseconds.
    spans[0] = spans[1] = 3600000000000;

    bool read = call8("time.CorrectionUpdatedTime", A(point)) == 0;
    // Skips the 8-byte value and compares the 16-byte source that follows with the one in the
    // snapshot; the time itself is not judged.
    probe_check(&tally, read && !memcmp(point + 8, b + SNAPSHOT_SOURCE, 16),
                "  FAIL: automatic correction updated time: not a point of the steady clock");
    const char *b_name = (const char *)b + SNAPSHOT_LOCATION;
    // The location must be the one the snapshot recorded, so both are read by the same rule. The
    // time point is overwritten here, after its check.
    read = call8("time.LocationUpdatedTime", A(location), A(point)) == 0;
    probe_check(&tally, read && !strcmp(location, b_name),
                "  FAIL: device location %s, snapshot %s", location, b_name);
    // The claim is made only if the game imports it. census_calls makes the matching exception, so
    // the two conditions must stay in step.
    if (!find_case("time.ClaimPeriodicBenefit")->bound) {
        printf("time: periodic benefit claim skipped: this game does not import it\n");
        return;
    }
    uint32_t r = (uint32_t)call8("time.ClaimPeriodicBenefit", A(context), A(b), A(&spans[0]),
                                 A(&spans[1]), A(callback));
    // Whether the claim consulted the callbacks, and whether it stored the snapshot 208 bytes into
    // the context, is only printed. The check below limits the result to 0, 1 or 2.
    printf("time: periodic benefit claim of an empty context: result %u, %d callback checks, "
           "snapshot %s\n",
           r, benefit_checks,
           !memcmp(context + SNAPSHOT_BYTES, b, SNAPSHOT_BYTES) ? "taken" : "not taken");
    probe_check(&tally, r < 3, "  FAIL: periodic benefit claim result %u", r);
}

static void probe_time(void)
{
    // check_clocks initialises the service for the whole group, so it must stay first, and
    // Finalize comes after the last use.
    check_clocks();
    bool utc_ok = check_utc();
    Cal *cal = (Cal *)kmem(sizeof(Cal));
    CalInfo *info = (CalInfo *)kmem(sizeof(CalInfo));
    memset(cal, 0, sizeof *cal);
    memset(info, 0, sizeof *info);
    local_calendar(cal, info);
    uint8_t *a = (uint8_t *)kmem(SNAPSHOT_BYTES), *b = (uint8_t *)kmem(SNAPSHOT_BYTES);
    // Leaves b as a valid snapshot for check_benefit and for the location name in the report.
    check_snapshots(a, b);
    check_benefit(b);
    bool down = call8("time.Finalize") == 0;
    probe_check(&tally, down && (uint8_t)call8("time.IsInitialized") == 0, "  FAIL: time finalize");
    char zone[9] = {};
    memcpy(zone, info->name, 8);
    printf("time: ToCalendarTimeInUtc/ToPosixTimeFromUtc round trip %d values %s; local "
           "%04d-%02d-%02d %02d:%02d zone %s offset %+d s; snapshot location %s\n",
           8, utc_ok ? "ok" : "FAILED", cal->year, cal->month, cal->day, cal->hour, cal->minute,
           zone, info->utc_offset, (const char *)b + SNAPSHOT_LOCATION);
}

// --- Pads, feedback devices and sensors ----------------------------------------------------------

enum {
    // The record size and the offsets within it: 64 bits of buttons at 8, 32 bits of attributes at
    // 32, where bit 0 means connected.
    NPAD_STATE_BYTES = 40,
    NPAD_BUTTONS = 8,
    NPAD_ATTRIBUTES = 32,
    NPAD_HANDHELD = 0x20,
    // Sixteen states are requested at a time; the seventeenth record stays behind them as a guard
    // against writing too far.
    SIX_AXIS_RECORDS = 17,
};

// The active controller: its id, style set and device-type code, by the operation mode.
typedef struct Pad {
    uint32_t *id;    // the active id, in kernel memory
    uint32_t *other; // the other id
    // The style is a bit (1 full-key, 2 handheld) and the type goes into the low byte of the
    // device handles that probe_feedback expects.
    uint32_t style, type;
} Pad;

static Pad active_pad(void)
{
    Pad p;
    p.id = (uint32_t *)kmem(4);
    p.other = (uint32_t *)kmem(4);
    // Handheld gives id 0x20, style 2 and type 4; otherwise id 0, style 1 and type 3. The other id
    // is the one not in use, which must have no style.
    bool handheld = ov_handheld() != 0;
    *p.id = handheld ? NPAD_HANDHELD : 0;
    *p.other = handheld ? 0 : NPAD_HANDHELD;
    p.style = handheld ? 2 : 1;
    p.type = handheld ? 4 : 3;
    return p;
}

static void check_pad_states(const Pad &p)
{
    static const char *const kinds[] = {"hid.GetNpadStates.FullKey", "hid.GetNpadStates.Handheld",
                                        "hid.GetNpadStates.JoyDual", "hid.GetNpadStates.JoyLeft",
                                        "hid.GetNpadStates.JoyRight"};
    // Just one of the five record kinds may report the controller as connected, the one that
    // belongs to the current mode.
    const char *want = ov_handheld() ? "hid.GetNpadStates.Handheld" : "hid.GetNpadStates.FullKey";
    int answered = 0, connected = 0, pressed = 0;
    uint8_t *record = NULL;
    for (const char *key : kinds) {
        record = (uint8_t *)kmem(NPAD_STATE_BYTES);
        // 0x55 has its lowest bit set, so a record the override never wrote would appear connected
        // and with buttons held, and fail.
        memset(record, 0x55, NPAD_STATE_BYTES);
        answered += call8(key, A(record), 1, A(p.id)) == 1;
        uint32_t attributes;
        uint64_t buttons;
        memcpy(&attributes, record + NPAD_ATTRIBUTES, 4);
        memcpy(&buttons, record + NPAD_BUTTONS, 8);
        pressed += buttons != 0;
        if (attributes & 1) {
            connected++;
            probe_check(&tally, !strcmp(key, want), "  FAIL: %s reports a connected controller",
                        key);
        }
    }
    // All five calls must return one state, even those for styles the controller does not have:
    // these are answered with a record that is not connected.
    probe_check(&tally, answered == 5 && connected == 1 && !pressed,
                "  FAIL: controller states: %d connected", connected);
    // A request for no states must return 0. The record is the last one from the loop, still valid
    // memory.
    probe_check(&tally, call8("hid.GetNpadStates.FullKey", A(record), 0, A(p.id)) == 0,
                "  FAIL: zero states requested");
}

// Whether a six-axis state is the state of a sensor at rest.
static bool at_rest(const MotionState *s)
{
    static const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Rest means gravity of 1 along negative z, no rotation, an unturned direction matrix, and a
    // sampling number and attributes of 0. The comparisons are exact, as these are fixed values
    // and not measurements.
    bool rest = s->attributes == 0 && s->sampling == 0 && s->acc[0] == 0 && s->acc[1] == 0 &&
                s->acc[2] == -1 && s->gyro[0] == 0 && s->gyro[1] == 0 && s->gyro[2] == 0;
    for (int i = 0; i < 9; i++)
        rest = rest && s->dir[i] == identity[i];
    return rest;
}

static bool only_byte(const uint8_t *p, size_t n, uint8_t value)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != value)
            return false;
    return true;
}

// The configuration keys the feedback group turns off for two steps.
static void with_feedback_off(const Pad &p, uint32_t six_axis)
{
    // The values in effect are copied before the switches change, since a pointer from the
    // configuration may not outlive that.
    char *rumble = copy_or_null(cfg_get("ZYQ_RUMBLE"));
    char *motion = copy_or_null(cfg_get("ZYQ_MOTION"));
    setenv("ZYQ_RUMBLE", "0", 1);
    setenv("ZYQ_MOTION", "0", 1);
    uint32_t *handles = (uint32_t *)kmem(8);
    // 0xDEAD is no handle, so its survival shows that nothing was written when the count is 0.
    handles[0] = handles[1] = 0xDEAD;
    bool none = call8("hid.GetVibrationDeviceHandles", A(handles), 2, A(p.id), p.style) == 0;
    probe_check(&tally, none && handles[0] == 0xDEAD,
                "  FAIL: ZYQ_RUMBLE=0 still reports vibration handles");
    handles[0] = 0;
    // The two switches differ on purpose in the expected result: without rumble there are no
    // vibration handles, whereas without motion the six-axis handle stays and must equal the
    // earlier one.
    bool kept = call8("hid.GetSixAxisSensorHandles", A(handles), 2, A(p.id), p.style) == 1;
    probe_check(&tally, kept && handles[0] == six_axis,
                "  FAIL: ZYQ_MOTION=0 drops the six-axis handle %#x", handles[0]);
    // Put back before check_vibration and check_six_axis run, which need the settings as they
    // were.
    set_or_unset("ZYQ_RUMBLE", rumble);
    set_or_unset("ZYQ_MOTION", motion);
    free(rumble);
    free(motion);
}

// handles is the active controller's left and right device, foreign a pair that is not connected.
// Both were obtained in probe_feedback.
static void check_vibration(const uint32_t *handles, const uint32_t *foreign)
{
    // The two values differ, so a batch that reached the wrong device would be read back as the
    // other one.
    static const float v0[4] = {0, 100, 0, 400}, v1[4] = {0, 150, 0, 300};
    bool up = call8("hid.InitializeVibrationDevice", A(&handles[0])) == 0;
    probe_check(&tally, call8("hid.InitializeVibrationDevice", A(&handles[1])) == 0 && up,
                "  FAIL: InitializeVibrationDevice");
    float *values = (float *)kmem(32), *actual = (float *)kmem(16);
    // The values lie one after the other, 16 bytes each, as the batch call expects them: the
    // second belongs to the second handle.
    memcpy(values, v0, 16);
    memcpy(values + 4, v1, 16);
    bool sent = call8("hid.SendVibrationValue", A(&handles[0]), A(values)) == 0;
    sent = sent && call8("hid.GetActualVibrationValue", A(actual), A(&handles[0])) == 0;
    probe_check(&tally, sent && !memcmp(actual, v0, 16),
                "  FAIL: the actual value is not the one sent");
    sent = call8("hid.SendVibrationValues", A(handles), A(values), 2) == 0;
    sent = sent && call8("hid.GetActualVibrationValue", A(actual), A(&handles[1])) == 0;
    probe_check(&tally, sent && !memcmp(actual, v1, 16),
                "  FAIL: a batch does not reach the right device");
    uint32_t *info = (uint32_t *)kmem(8);
    info[0] = info[1] = 9;
    bool read = call8("hid.GetVibrationDeviceInfo", A(info), A(&handles[1])) == 0;
    // For the handle with 0x10000 set, the right device, the two words must become 1 and 2; both
    // start at 9.
    probe_check(&tally, read && info[0] == 1 && info[1] == 2, "  FAIL: right device info %u/%u",
                info[0], info[1]);
    uint8_t *flag = (uint8_t *)kmem(1);
    *flag = 0;
    bool mounted =
        call8("hid.IsVibrationDeviceMounted", A(flag), A(&handles[0])) == 0 && *flag == 1;
    // The flag is 1 from the call before, so the override has to write 0 for the unconnected pair
    // and not merely leave the flag alone.
    mounted = mounted && call8("hid.IsVibrationDeviceMounted", A(flag), A(&foreign[0])) == 0 &&
              *flag == 0;
    probe_check(&tally, mounted, "  FAIL: mounted devices");
    bool permitted = call8("hid.PermitVibration", 1) == 0;
    permitted = permitted && call8("hid.IsVibrationPermitted", A(flag)) == 0 && *flag == 1;
    probe_check(&tally, permitted, "  FAIL: vibration permitted");
}

static void check_six_axis(uint32_t *handle, const uint32_t *foreign)
{
    MotionState *records = (MotionState *)kmem(SIX_AXIS_RECORDS * sizeof(MotionState));
    // All 17 records start as 0xA5 bytes. After 16 are read, the first 16 must be at rest and the
    // last still untouched.
    memset(records, 0xA5, SIX_AXIS_RECORDS * sizeof(MotionState));
    int32_t *count = (int32_t *)kmem(4);
    *count = -1;
    // Started and stopped again, the sensor must deliver rest states: reading a stopped sensor
    // succeeds and still fills the whole request.
    call8("hid.StartSixAxisSensor", A(handle));
    call8("hid.StopSixAxisSensor", A(handle));
    bool read = call8("hid.GetSixAxisSensorStates", A(count), A(records), 16, A(handle)) == 0;
    probe_check(&tally, read && *count == 16, "  FAIL: six-axis count %d", *count);
    bool rest = true;
    for (int i = 0; i < 16; i++)
        rest = rest && at_rest(&records[i]);
    bool guard = only_byte((const uint8_t *)&records[16], sizeof(MotionState), 0xA5);
    probe_check(&tally, rest && guard,
                "  FAIL: stopped sensor: 16 states at rest %d, guard kept %d", rest, guard);
    // Refilled, because record 0 already holds a rest state from the call above and would pass
    // without being written.
    memset(&records[0], 0xA5, sizeof(MotionState));
    read = call8("hid.GetSixAxisSensorState", A(&records[0]), A(&foreign[0])) == 0;
    probe_check(&tally, read && at_rest(&records[0]), "  FAIL: a foreign handle reads at rest");
}

static bool near(double a, double b, double tolerance)
{
    return fabs(a - b) <= tolerance;
}

static void check_axes(void)
{
    // SDL gives acceleration in m/s² and the result is in units of gravity, so 9.80665 becomes 1.
    // Lying flat, SDL's +y gravity must become -1 on z, and a turn about y a positive turn about
    // z.
    const float flat_acc[3] = {0, 9.80665f, 0}, flat_gyro[3] = {0, 1, 0};
    const float up_acc[3] = {0, 0, -9.80665f}, up_gyro[3] = {0, 0, 1};
    double acc[3], gyro[3];
    input_motion_axes(flat_acc, flat_gyro, acc, gyro);
    bool flat = near(acc[0], 0, 1e-6) && near(acc[1], 0, 1e-6) && near(acc[2], -1, 1e-6) &&
                gyro[0] == 0 && gyro[1] == 0 && gyro[2] == 1;
    input_motion_axes(up_acc, up_gyro, acc, gyro);
    // Held upright, SDL's -z gravity becomes -1 on y, while a positive turn about z becomes a
    // negative one about y. The signs for acceleration and rotation thus differ.
    bool upright = near(acc[1], -1, 1e-6) && gyro[1] == -1;
    probe_check(&tally, flat && upright, "  FAIL: SDL -> Switch axes (flat %d, upright %d)", flat,
                upright);
}

// A quarter turn about z at pi/2 rad/s for one second; answers the fused angle.
static float check_fusion(void)
{
    static MotionFusion *m; // instances live as long as the process
    m = motion_new();
    const double down[3] = {0, 0, -1}, still[3] = {0, 0, 0}, turning[3] = {0, 0, M_PI / 2};
    // The first sample sets the start at 1 s with no rotation, so the turn is measured from a
    // known moment.
    motion_feed(m, down, still, 1000000000);
    // Steps of 4 ms from 1.004 s to 2 s make 250 samples, 251 with the first. At pi/2 rad/s for
    // one second the device has turned by a quarter.
    for (uint64_t t = 1004000000; t <= 2000000000; t += 4000000)
        motion_feed(m, down, turning, t);
    MotionState states[16];
    int n = motion_read(m, states, 16, 2000000000);
    // After the quarter turn the x axis points along y and the y axis along negative x.
    static const float turned[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
    // States come newest first: number 251 down to 236 for sixteen of them. Speed and angle are in
    // revolutions, so both read 0.25. Testing n first keeps states that were not filled in from
    // being read.
    bool ok = n == 16 && states[0].sampling == 251 && states[15].sampling == 236 &&
              states[0].attributes == 1 && near(states[0].gyro[2], 0.25, 1e-6) &&
              near(states[0].angle[2], 0.25, 0.002);
    for (int i = 0; ok && i < 9; i++)
        ok = near(states[0].dir[i], turned[i], 0.01);
    probe_check(
        &tally, ok,
        "  FAIL: fusion quarter turn: %d states, sampling %lld, angle %.4f rev, x axis (%.3f "
        "%.3f %.3f)",
        n, n ? (long long)states[0].sampling : 0LL, n ? states[0].angle[2] : 0.0f,
        n ? states[0].dir[0] : 0.0f, n ? states[0].dir[1] : 0.0f, n ? states[0].dir[2] : 0.0f);
    // The last sample was at 2 s. Asked at 2.3 s, the filter must give nothing instead of
    // repeating stale motion.
    probe_check(&tally, motion_read(m, states, 16, 2300000000) == 0,
                "  FAIL: fusion states 300 ms after the last sample");
    return n ? states[0].angle[2] : 0.0f;
}

static void probe_feedback(const Pad &p)
{
    // The handles obtained here serve all the checks of this group, so the calls that fetch them
    // come first.
    uint32_t *handles = (uint32_t *)kmem(8), *six = (uint32_t *)kmem(8),
             *foreign = (uint32_t *)kmem(8), *joycon = (uint32_t *)kmem(4);
    memset(handles, 0, 8);
    memset(six, 0, 8);
    memset(foreign, 0, 8);
    *joycon = 0;
    // A handle is the id shifted left by 8 with the type below it: 0x3 for the full-key
    // controller, 0x2004 for handheld. Adding 0x10000 gives the right vibration device and 0x20000
    // the six-axis sensor, for example 0x20003.
    uint32_t first = *p.id << 8 | p.type;
    bool got = call8("hid.GetVibrationDeviceHandles", A(handles), 2, A(p.id), p.style) == 2;
    probe_check(&tally, got && handles[0] == first && handles[1] == (first | 0x10000),
                "  FAIL: vibration handles %#x %#x", handles[0], handles[1]);
    got = call8("hid.GetSixAxisSensorHandles", A(six), 2, A(p.id), p.style) == 1;
    probe_check(&tally, got && six[0] == (first | 0x20000), "  FAIL: six-axis handle %#x", six[0]);
    // Style 4 on id 0 gives handles of type 5 even though that controller is not the active one.
    // They then serve as the foreign handles below.
    got = call8("hid.GetVibrationDeviceHandles", A(foreign), 2, A(joycon), 4) == 2;
    probe_check(&tally, got && foreign[0] == 0x5 && foreign[1] == 0x10005,
                "  FAIL: Joy-Con pair vibration handles %#x %#x (SDK: 0x5 0x10005)", foreign[0],
                foreign[1]);
    with_feedback_off(p, six[0]);
    check_vibration(handles, foreign);
    check_six_axis(six, foreign);
    check_axes();
    float angle = check_fusion();
    printf("hid feedback: vibration handles %#x %#x, six-axis %#x, at rest when stopped; fusion "
           "quarter turn %.4f rev\n",
           handles[0], handles[1], six[0], angle);
}

// Sets up the pad as a game would, reads it, and disconnects it at the end. The groups in between
// need it connected.
static void probe_input(void)
{
    Pad p = active_pad();
    uint32_t *ids = (uint32_t *)kmem(8);
    ids[0] = 0, ids[1] = NPAD_HANDHELD;
    call8("hid.InitializeNpad");
    call8("hid.SetSupportedNpadIdType", A(ids), 2);
    // The value 3 allows both styles, 1 and 2, so the same set-up works in either mode.
    call8("hid.SetSupportedNpadStyleSet", 3);
    bool styles = (uint32_t)call8("hid.GetNpadStyleSet", A(p.id)) == p.style;
    probe_check(&tally, styles && (uint32_t)call8("hid.GetNpadStyleSet", A(p.other)) == 0,
                "  FAIL: style sets");
    check_pad_states(p);
    call8("hid.SetNpadJoyHoldType", 1);
    uint8_t *result = (uint8_t *)kmem(16), *support = (uint8_t *)kmem(128);
    memset(result, 0, 16);
    memset(support, 0, 128);
    bool shown = call8("hid.ShowControllerSupport", A(result), A(support)) == 0;
    probe_check(&tally, shown && result[0] == 1, "  FAIL: controller support applet");
    call8("hid.InitializeMouse");
    call8("hid.InitializeKeyboard");
    void *state = kmem(64);
    probe_check(&tally, call8("hid.GetMouseStates", A(state), 1) == 1, "  FAIL: mouse states");
    call8("hid.GetKeyboardState", A(state));
    probe_feedback(p);
    // Disconnecting comes last, since the states and device handles checked above belong to a
    // connected controller. Afterwards its style set must be empty.
    call8("hid.DisconnectNpad", A(p.id));
    probe_check(&tally, call8("hid.GetNpadStyleSet", A(p.id)) == 0,
                "  FAIL: a disconnected controller keeps its style set");
    printf("hid: one connected %s controller (id %#x), no buttons, no mouse/keyboard input\n",
           ov_handheld() ? "handheld" : "full-key", *p.id);
}

// --- Media and display ---------------------------------------------------------------------------

static void check_opus(void)
{
    void *decoder = kmem(64), *work = kmem(36864);
    uint64_t size = call8("codec.GetWorkBufferSize", 48000, 2, 0);
    // 48000 Hz stereo is accepted with a nonzero size, and 44100 Hz is refused by a size of 0. The
    // first size is the one passed to Initialize.
    probe_check(&tally, size && call8("codec.GetWorkBufferSize", 44100, 2, 0) == 0,
                "  FAIL: Opus work buffer size");
    probe_check(&tally, call8("codec.Initialize", A(decoder), 48000, 2, A(work), size) == 0,
                "  FAIL: InitializeHardwareOpusDecoder");
    // A refused Initialize on the same decoder must not disturb it: the rate and channel count
    // read next still have to be 48000 and 2. Decode is missing here because it ends the process
    // and so runs in a child.
    probe_check(&tally, call8("codec.Initialize", A(decoder), 48000, 3, A(work), size) != 0,
                "  FAIL: 3 channels accepted");
    bool rate = (uint32_t)call8("codec.GetSampleRate", A(decoder)) == 48000;
    probe_check(&tally, rate && (uint32_t)call8("codec.GetChannelCount", A(decoder)) == 2,
                "  FAIL: decoder rate/channels");
    probe_check(&tally, call8("codec.Reset", A(decoder)) == 0, "  FAIL: ResetHardwareOpusDecoder");
    call8("codec.Finalize", A(decoder));
}

static void check_nv(void)
{
    void *memory = kmem(4096);
    // These addresses are never meant to be called: the check only looks at whether they were
    // recorded. All differ, so an argument stored in the wrong field shows up.
    call8("nv.SetGraphicsAllocator", 0x7000001000, 0x7000002000, 0x7000003000, 0x1234);
    call8("nv.SetGraphicsDevtoolsAllocator", 0x7000004000, 0x7000005000, 0x7000006000, 0x5678);
    call8("nv.InitializeGraphics", A(memory), 4096);
    const OvNvState *s = ov_nv_state();
    probe_check(&tally,
                s->graphics.alloc == 0x7000001000 && s->graphics.realloc == 0x7000003000 &&
                    s->graphics.user == 0x1234 && s->devtools.free == 0x7000005000 &&
                    s->devtools.user == 0x5678 && s->memory == A(memory) &&
                    s->memory_size == 4096 && s->initialized,
                "  FAIL: nv state not recorded");
}

static void probe_media_gfx(void)
{
    check_opus();
    check_nv();
    uint64_t *display = (uint64_t *)kmem(8), *layer = (uint64_t *)kmem(8),
             *window = (uint64_t *)kmem(8);
    *display = *layer = *window = 0;
    // This must be the first use of vi in the process, because it expects opening a display to
    // fail before vi.Initialize.
    probe_check(&tally, call8("vi.OpenDefaultDisplay", A(display)) != 0,
                "  FAIL: OpenDefaultDisplay before vi::Initialize");
    call8("vi.Initialize");
    bool opened = call8("vi.OpenDefaultDisplay", A(display)) == 0;
    probe_check(&tally, opened && *display, "  FAIL: OpenDefaultDisplay");
    // Each object is made from the one before: display, then layer, then window. A failure early
    // in the chain therefore makes the later checks fail too.
    bool made = call8("vi.CreateLayer", A(layer), *display) == 0;
    probe_check(&tally, made && *layer, "  FAIL: CreateLayer");
    // An address in ordinary memory that no display was given, used to see that CreateLayer
    // recognises its own displays.
    uint64_t *stray = (uint64_t *)kmem(8);
    *stray = 0;
    probe_check(&tally, call8("vi.CreateLayer", A(stray), A(stray)) != 0,
                "  FAIL: CreateLayer on an unknown display");
    bool got = call8("vi.GetNativeWindow", A(window), *layer) == 0;
    probe_check(&tally, got && *window, "  FAIL: GetNativeWindow");
    uint64_t event = A(kmem(256));
    memset((void *)(uintptr_t)event, 0, 256);
    probe_check(&tally, call8("vi.GetDisplayVsyncEvent", event, *display) == 0,
                "  FAIL: GetDisplayVsyncEvent");
    // The 1 asks for auto-clear: one signal must release one wait only, unlike the nfp event,
    // which stays signalled.
    bool vsync = probe_check(&tally, event_works(event, 1),
                             "  FAIL: the vsync event does not work as an auto-clear system event");
    printf("codec/nv/vi: Opus decoder state kept, allocators and work memory recorded, display %p "
           "layer %p window %p, vsync event %s\n",
           (void *)(uintptr_t)*display, (void *)(uintptr_t)*layer, (void *)(uintptr_t)*window,
           vsync ? "bound (auto-clear)" : "FAILED");
}

// --- Software keyboard ---------------------------------------------------------------------------

enum : uint32_t { STRING_SIZE = 2004, KB_WORK_SIZE = 4096, SWKBD_CANCELED = 0x29f };

// The order must match the enumerators below, which index the addresses that probe_swkbd looks up
// from these names. A new entry also changes the 6 used there for the array and the loop.
static const char *const kb_sdk_names[] = {
    "_ZN2nn5swkbd10MakePresetEPNS0_14KeyboardConfigENS0_6PresetE",
    "_ZN2nn5swkbd13SetHeaderTextEPNS0_14KeyboardConfigEPKDs",
    "_ZN2nn5swkbd12SetGuideTextEPNS0_14KeyboardConfigEPKDs",
    "_ZN2nn5swkbd14SetInitialTextEPNS0_15ShowKeyboardArgEPKDs",
    "_ZN2nn5swkbd27GetRequiredStringBufferSizeEv",
    "_ZN2nn5swkbd25GetRequiredWorkBufferSizeEb",
};
enum {
    KB_MAKE_PRESET,
    KB_SET_HEADER,
    KB_SET_GUIDE,
    KB_SET_INITIAL,
    KB_STRING_SIZE,
    KB_WORK_SIZE_FN
};

static const struct {
    // A max of 0 sets no limit, as the "Zelda" row expects, and a disabled value of 0 keeps what
    // the preset wrote.
    uint32_t preset, type, max, min, disabled;
    // utf8 selects the encoding of the returned text; window selects the real window, driven
    // through ZYQ_SWKBD_TEST, instead of the ready answer in ZYQ_SWKBD_ANSWER.
    uint8_t utf8, window;
    // Some rows traced: with a limit of 9, "ABCDEFGHIJKL" is cut to "ABCDEFGHI". With a limit of 3
    // units, two Chinese characters leave one unit, too few for the surrogate pair after them, so
    // the pair is dropped whole. Type 1 keeps only the digits of "a1b2c3", and "ab" with a minimum
    // of 3 ends as a cancel.
    const char *initial, *answer, *want; // want NULL: the default name
    uint32_t result;
} kb_cases[] = {
    {2, 8, 9, 0, 0x2c, 0, 0, NULL, "Epona", "Epona", 0},
    {2, 8, 9, 0, 0x2c, 0, 0, NULL, "ABCDEFGHIJKL", "ABCDEFGHI", 0},
    {2, 8, 9, 0, 0x2c, 0, 0, NULL, "a@b%c\\d e/f", "abcd e/f", 0},
    {2, 8, 9, 0, 0x2c, 0, 0, NULL, "<cancel>", "", SWKBD_CANCELED},
    {2, 8, 9, 0, 0x2c, 0, 0, NULL, "<initial>", NULL, 0},
    {0, 2, 0, 0, 0, 0, 0, "Zelda", "<initial>", "Zelda", 0},
    {0, 2, 0, 0, 0, 1, 0, NULL,
     "\xe5\xb0\x8f\xe9\xa9\xac"
     "Ab",
     "\xe5\xb0\x8f\xe9\xa9\xac"
     "Ab",
     0},
    {0, 2, 3, 0, 0, 0, 0, NULL, "\xe5\xb0\x8f\xe9\xa9\xac\xf0\x9f\x90\xb4",
     "\xe5\xb0\x8f\xe9\xa9\xac", 0},
    {0, 1, 0, 0, 0, 0, 0, NULL, "a1b2c3", "123", 0},
    {0, 2, 9, 3, 0, 0, 0, NULL, "ab", "", SWKBD_CANCELED},
    {2, 8, 9, 0, 0x2c, 0, 1, NULL, "ok", NULL, 0},
    {2, 8, 9, 0, 0x2c, 0, 1, NULL, "cancel", "", SWKBD_CANCELED},
};
enum { KB_CASES = sizeof kb_cases / sizeof kb_cases[0] };

static void put32(uint8_t *arg, uint32_t offset, uint32_t value)
{
    // Copied bytewise, so the offset need not be aligned and the byte array is not read through
    // another type.
    memcpy(arg + offset, &value, 4);
}

static uint32_t get32(const uint8_t *arg, uint32_t offset)
{
    uint32_t v;
    memcpy(&v, arg + offset, 4);
    return v;
}

static void put_work(uint8_t *arg, uint8_t *work)
{
    // The argument takes the work buffer as an address followed by its size, 16 bytes in all. The
    // position is asked from swkbd_arg_work_offset instead of being a constant like the other
    // offsets.
    uint64_t words[2] = {A(work), KB_WORK_SIZE};
    memcpy(arg + swkbd_arg_work_offset(), words, sizeof words);
}

static bool kb_layout(const uint64_t *fn, uint8_t *arg, uint8_t *work)
{
    // The SDK's own setters write the argument and the offsets used by the host keyboard read it
    // back. If the two disagree on the layout, the texts are not found.
    rt_call(gc, fn[KB_MAKE_PRESET], 2, A(arg), (uint64_t)2);
    rt_call(gc, fn[KB_SET_HEADER], 2, A(arg), u16("Hdr"));
    rt_call(gc, fn[KB_SET_GUIDE], 2, A(arg), u16("Gd"));
    // The work buffer is put in place before SetInitialText runs, here as in the cases of
    // probe_swkbd.
    put_work(arg, work);
    rt_call(gc, fn[KB_SET_INITIAL], 2, A(arg), u16("Zelda"));
    // The initial text is judged by its length alone, 5 units for "Zelda".
    return u16_is((const uint16_t *)(arg + SWKBD_ARG_HEADER), "Hdr") &&
           u16_is((const uint16_t *)(arg + SWKBD_ARG_GUIDE), "Gd") &&
           get32(arg, SWKBD_ARG_INIT_LEN) == 5;
}

// Reads the pads once after the keyboard's cases: the overlay's read, and the game's when the
// overlay's saw no button held, so that both reads of the pad input run in the probe.
static void pads_read_after_keyboard(void)
{
    uint64_t buttons;
    int32_t lx, ly, rx, ry;
    input_poll_ui(&buttons, &lx, &ly, &rx, &ry);
    if (!buttons)
        input_poll(&buttons, &lx, &ly, &rx, &ry);
}

static void probe_swkbd(void)
{
    // A game without the import is skipped, and census_calls excuses this key under the same
    // condition.
    if (!find_case("swkbd.ShowKeyboard")->bound) {
        printf("swkbd: skipped: this game does not import ShowKeyboard\n");
        return;
    }
    uint64_t fn[6];
    // Once the game imports the keyboard, the SDK functions that prepare its argument are
    // required, so a missing one ends the run.
    for (int i = 0; i < 6; i++)
        if (!(fn[i] = ldr_symbol(kb_sdk_names[i])))
            rt_fatal("probe-services: the SDK exports no %s", kb_sdk_names[i]);
    bool sizes = rt_call(gc, fn[KB_STRING_SIZE], 0) == STRING_SIZE &&
                 rt_call(gc, fn[KB_WORK_SIZE_FN], 1, (uint64_t)1) == KB_WORK_SIZE;
    probe_check(&tally, sizes, "  FAIL: SDK swkbd buffer sizes");

    uint32_t arg_size = swkbd_arg_size();
    uint8_t *arg = (uint8_t *)kmem(arg_size), *work = (uint8_t *)kmem(KB_WORK_SIZE);
    uint8_t *buffer = (uint8_t *)kmem(STRING_SIZE);
    uint64_t *string = (uint64_t *)kmem(16);
    // The output argument is a pair of words, the buffer's address and its size in bytes.
    string[0] = A(buffer), string[1] = STRING_SIZE;
    memset(arg, 0, arg_size);
    probe_check(
        &tally, kb_layout(fn, arg, work),
        "  FAIL: ShowKeyboardArg layout: header, guide or initial text not where swkbd reads "
        "them");

    // The expected text for rows without one of their own. It depends on the menu language, so it
    // is looked up and not written into the table.
    const char *name = menu_text(UI_SWKBD_DEFAULT_NAME);
    int passed = 0;
    for (int i = 0; i < KB_CASES; i++) {
        const auto &c = kb_cases[i];
        // Argument, work memory and output are reset for each row, so no text or limit carries
        // over. The output gets 0x55 bytes, so even the empty text of a cancelled row has to be
        // written by the override.
        memset(arg, 0, arg_size);
        memset(work, 0, KB_WORK_SIZE);
        memset(buffer, 0x55, STRING_SIZE);
        // The preset goes in first because it fills the configuration; the row's own type and
        // limits then replace its values.
        rt_call(gc, fn[KB_MAKE_PRESET], 2, A(arg), (uint64_t)c.preset);
        put32(arg, SWKBD_ARG_TYPE, c.type);
        put32(arg, SWKBD_ARG_MAX_LEN, c.max);
        put32(arg, SWKBD_ARG_MIN_LEN, c.min);
        if (c.disabled)
            put32(arg, SWKBD_ARG_DISABLED, c.disabled);
        arg[SWKBD_ARG_UTF8] = c.utf8;
        put_work(arg, work);
        if (c.initial)
            rt_call(gc, fn[KB_SET_INITIAL], 2, A(arg), u16(c.initial));
        // One of the two variables is set and both are removed after the call, so a row cannot be
        // answered by the value of an earlier one.
        setenv(c.window ? "ZYQ_SWKBD_TEST" : "ZYQ_SWKBD_ANSWER", c.answer, 1);
        uint32_t r = (uint32_t)call8("swkbd.ShowKeyboard", A(string), A(arg));
        unsetenv("ZYQ_SWKBD_TEST");
        unsetenv("ZYQ_SWKBD_ANSWER");
        const char *want = c.want ? c.want : name;
        bool text =
            c.utf8 ? !strcmp((const char *)buffer, want) : u16_is((const uint16_t *)buffer, want);
        // probe_check answers whether the check held, so adding its results counts the rows that
        // passed.
        passed +=
            probe_check(&tally, r == c.result && text, "  FAIL: swkbd case %d (%s%s): result %#x",
                        i, c.window ? "window " : "", c.answer, r);
    }
    pads_read_after_keyboard();
    printf("swkbd: %d of %d cases (arguments from the SDK's "
           "MakePreset/SetHeaderText/SetGuideText/SetInitialText; horse-name limits, disabled "
           "keys, cancel 0x29f, default name \"%s\", UTF-8 out, surrogate pairs, number pad, "
           "minimum length, the Win32 window with OK and Cancel)\n",
           passed, KB_CASES, name);
}

// --- Overlay texts -------------------------------------------------------------------------------

static void check_catalog(void)
{
    // Walks the ids by number, so the menu's ids must stay contiguous from UI_MENU_TITLE to
    // UI_MENU_LAST_ID. English has to be defined itself, while for Chinese it is enough that some
    // text comes back.
    for (int id = UI_MENU_TITLE; id <= UI_MENU_LAST_ID; id++) {
        UiTextId t = (UiTextId)id;
        probe_check(&tally, ui_text_defined("en", t) && *ui_text_in("en", t),
                    "  FAIL: menu text id %d lacks English", id);
        probe_check(&tally, *ui_text_in("zh-Hans", t) && *ui_text_in("zh-Hant", t),
                    "  FAIL: menu text id %d is empty in a Chinese menu", id);
    }
    // UI_TEXT_COUNT is the first id past the end and must give an empty string, not a read beyond
    // the table.
    probe_check(&tally, !ui_text_defined("en", UI_TEXT_COUNT) && !*ui_text_in("en", UI_TEXT_COUNT),
                "  FAIL: an id past the catalog gives text");
    // Japanese has keyboard texts but no menu texts of its own, so its menu must read as English.
    probe_check(&tally,
                !strcmp(ui_text_in("ja", UI_MENU_CONTINUE), ui_text_in("en", UI_MENU_CONTINUE)),
                "  FAIL: ja menu text is not English");
    probe_check(&tally,
                !strcmp(ui_text_in("de", UI_SWKBD_CANCEL), "Abbrechen") &&
                    !strcmp(ui_text_in("en", UI_SWKBD_OK), "OK") &&
                    !strcmp(ui_text_in("ko", UI_SWKBD_OK), "\xed\x99\x95\xec\x9d\xb8"),
                "  FAIL: keyboard texts changed");
    static const char *const codes[] = {"ja",    "en-US", "fr",    "de",    "it",    "es",
                                        "zh-CN", "ko",    "zh-TW", "en-GB", "fr-CA", "es-419"};
    for (const char *code : codes)
        probe_check(&tally, ui_text_defined(ui_text_lang(code), UI_SWKBD_OK),
                    "  FAIL: no keyboard row for %s", code);
    // An unknown language has no row of its own, yet asking for its text still gives the English
    // one.
    probe_check(&tally,
                !ui_text_defined("ru", UI_SWKBD_OK) && !strcmp(ui_text_in("ru", UI_SWKBD_OK), "OK"),
                "  FAIL: a Russian row is left");
    static const char *const langs[] = {"ja", "fr", "de", "it", "es", "zh-Hans", "zh-Hant", "ko"};
    // The names in the language list must read the same whatever the menu language is.
    for (int id = UI_MENU_LANGNAME_EN; id <= UI_MENU_LANGNAME_KO; id++)
        for (const char *lang : langs)
            probe_check(&tally,
                        !strcmp(ui_text_in(lang, (UiTextId)id), ui_text_in("en", (UiTextId)id)),
                        "  FAIL: language name %d differs in %s", id, lang);
    // These texts are used as number formats, so a translation must keep the conversions. The
    // search is for the literal characters, the doubled percent sign included.
    for (const char *lang : {"en", "zh-Hans", "zh-Hant"})
        probe_check(&tally,
                    strstr(ui_text_in(lang, UI_MENU_OV_GAME_PCT), "%.0f%%") &&
                        strstr(ui_text_in(lang, UI_MENU_OV_MAX_MS), "%.1f"),
                    "  FAIL: overlay format lost its conversion in %s", lang);
}

static void probe_menu_text(void)
{
    static const char *const key[] = {"ZYQ_MENU_LANG"};
    KeptKey kept = key_isolate(key[0]);
    cfg_reset(key, 1);
    check_catalog();
    for (const char *lang : {"zh-Hans", "zh-Hant", "en"}) {
        cfg_set(key[0], lang);
        // Compares pointers, not characters: menu_text must hand out the very catalog entry for
        // the chosen language, even where two languages share a wording.
        probe_check(&tally, menu_text(UI_MENU_CONTINUE) == ui_text_in(lang, UI_MENU_CONTINUE),
                    "  FAIL: menu_text ignores MENU_LANG=%s", lang);
    }
    // An empty setting means automatic choice. Its result depends on the user's system, so any of
    // the three menu languages is accepted.
    cfg_set(key[0], "");
    const char *lang = menu_text_lang();
    probe_check(&tally, !strcmp(lang, "en") || !strcmp(lang, "zh-Hans") || !strcmp(lang, "zh-Hant"),
                "  FAIL: bad auto menu language %s", lang);
    // Reset before restoring, because key_restore writes the store only if it held a value before;
    // otherwise the empty value set above would stay.
    cfg_reset(key, 1);
    key_restore(&kept);
}

// --- Menu gate -----------------------------------------------------------------------------------

enum : uint64_t { PAD_PLUS = 0x400, PAD_MINUS = 0x800 };

static void probe_menu_gate(void)
{
    // The gate's memory between calls: it stays set from the moment both buttons go down until
    // they are released, and this is what limits one hold to one toggle. The steps below depend on
    // its value and cannot be reordered.
    int held = 0;
    // The 1 is some other button, there to see whether the gate lets unrelated input through.
    uint64_t buttons = PAD_MINUS | 1;
    int32_t sticks[4] = {100, -200, 300, -400};
    int toggle = input_menu_gate(&held, 0, &buttons, sticks);
    probe_check(&tally,
                !toggle && buttons == (PAD_MINUS | 1) && sticks[0] == 100 && sticks[3] == -400 &&
                    !held,
                "  FAIL: Minus alone changed: toggle %d buttons %#llx", toggle,
                (unsigned long long)buttons);
    // Both buttons down: the toggle is reported, the two bits are taken out and the other button
    // remains, so 0xC01 becomes 1.
    buttons = PAD_MINUS | PAD_PLUS | 1;
    toggle = input_menu_gate(&held, 0, &buttons, sticks);
    probe_check(&tally, toggle == 1 && buttons == 1 && held,
                "  FAIL: Minus+Plus: toggle %d buttons %#llx", toggle, (unsigned long long)buttons);
    // The same hold continues with the menu now open. There must be no second toggle, and the game
    // sees no buttons and centred sticks.
    buttons = PAD_MINUS | PAD_PLUS;
    toggle = input_menu_gate(&held, 1, &buttons, sticks);
    probe_check(&tally, !toggle && !buttons && !sticks[0] && !sticks[1] && !sticks[2] && !sticks[3],
                "  FAIL: menu open: toggle %d buttons %#llx", toggle, (unsigned long long)buttons);
    // With the menu open, every button is withheld, not only the two that open it.
    buttons = PAD_PLUS | 1;
    sticks[0] = 5;
    input_menu_gate(&held, 1, &buttons, sticks);
    probe_check(&tally, !buttons && !sticks[0], "  FAIL: an open menu left buttons %#llx",
                (unsigned long long)buttons);
    // An empty pad ends the hold, so the next press of both buttons must toggle again.
    buttons = 0;
    input_menu_gate(&held, 0, &buttons, sticks);
    buttons = PAD_MINUS | PAD_PLUS;
    probe_check(&tally, input_menu_gate(&held, 0, &buttons, sticks) == 1,
                "  FAIL: the second hold did not toggle");
    // Starts a new sequence by hand: both buttons down, then Plus released first. The Minus that
    // is still down belongs to the hold and must not reach the game.
    held = 0;
    buttons = PAD_MINUS | PAD_PLUS;
    input_menu_gate(&held, 0, &buttons, sticks);
    buttons = PAD_MINUS;
    toggle = input_menu_gate(&held, 0, &buttons, sticks);
    probe_check(&tally, !toggle && !buttons && held,
                "  FAIL: Minus left down after Plus leaked: buttons %#llx",
                (unsigned long long)buttons);
    // Only after a full release does Minus count as an ordinary button again.
    buttons = 0;
    input_menu_gate(&held, 0, &buttons, sticks);
    buttons = PAD_MINUS | 1;
    toggle = input_menu_gate(&held, 0, &buttons, sticks);
    probe_check(&tally, !toggle && buttons == (PAD_MINUS | 1) && !held,
                "  FAIL: Minus after the release did not pass: buttons %#llx",
                (unsigned long long)buttons);
    printf(
        "menu gate: Minus alone passes, Minus+Plus is consumed and toggles once per hold, an open "
        "menu gives a neutral pad\n");
}

// --- Shared fonts --------------------------------------------------------------------------------

static void probe_fonts(void)
{
    char dir[1024], path[1100];
    ov_shared_font_dir(dir, sizeof dir);
    snprintf(path, sizeof path, "%s/0-standard.bfttf", dir);
    FILE *f = fopen(path, "rb");
    // Without the font files the two calls would end the process, so they are left to the child
    // runs, which also mark the cases as called.
    if (!f) {
        printf("pl: no shared fonts in %s (tools/extract_fonts.py); Address/Size checked as named "
               "fatals only\n",
               dir);
        return;
    }
    uint8_t head[12];
    size_t got = fread(head, 1, sizeof head, f);
    fseek(f, 0, SEEK_END);
    long long file_len = (long long)ftell(f);
    fclose(f);
    uint64_t size = call8("pl.GetSharedFontSize", 0);
    uint64_t address = call8("pl.GetSharedFontAddress", 0);
    // The size leaves out the first 8 bytes of the file, so a file of 1008 bytes must report 1000.
    probe_check(&tally, got == sizeof head && size && (long long)(size + 8) == file_len,
                "  FAIL: shared font 0: size %llu, file %lld bytes", (unsigned long long)size,
                file_len);
    // Steps back from the font data to the start of the file. It is read only after the address
    // has been found nonzero in the check below.
    const uint8_t *file = (const uint8_t *)(uintptr_t)(address - 8);
    probe_check(&tally,
                address && !memcmp(file, head, sizeof head) &&
                    ov_bfttf_size(file, size + 8) == size,
                "  FAIL: shared font 0: the address is not 8 bytes into the BFTTF file");
    // A second request must give the same place, since the game may keep the first address.
    probe_check(&tally, call8("pl.GetSharedFontAddress", 0) == address,
                "  FAIL: shared font 0: the address changed");
    printf("pl: shared font 0 (Standard) at %#llx, %llu bytes, BFTTF header checked (%s)\n",
           (unsigned long long)address, (unsigned long long)size, path);
}

// --- Check body ----------------------------------------------------------------------------------

static void probe_body(Cpu *cpu)
{
    // Stored before anything else, as all the groups call the guest through it.
    gc = cpu;
    probe_oe();
    probe_messages();
    probe_applet();
    probe_account();
    probe_time();
    // State 1 is required even when no font files are present.
    probe_check(&tally, (uint32_t)call8("pl.GetSharedFontLoadState", 0) == 1,
                "  FAIL: shared font load state");
    probe_input();
    probe_media_gfx();
    probe_swkbd();
    probe_menu_text();
    probe_menu_gate();
    probe_fonts();
}

// --- Child runs ----------------------------------------------------------------------------------

static int run_child(const char *mode)
{
    // The output buffer is replaced by each run. A child that cannot be started ends the probe,
    // while other results are left to the caller to judge.
    int status = plat_run_self(CHILD_ENV, mode, child_out, sizeof child_out, CHILD_TIMEOUT_MS);
    if (status < 0)
        rt_fatal("probe-services: cannot start the %s child", mode);
    return status;
}

static void check_uid_child(void)
{
    int status = run_child("uid");
    const char *line = strstr(child_out, "child uid ");
    unsigned long long high = 0, low = 0;
    // The child prints two groups of 16 digits without a gap, high word first, so the widths in
    // the pattern are what separates them. Their order must match the printf in child_main.
    bool same = status == 0 && line && sscanf(line, "child uid %16llx%16llx", &high, &low) == 2 &&
                high == probe_uid[1] && low == probe_uid[0];
    probe_check(&tally, same, "  FAIL: the second run's account UID differs (exit %u): %s",
                (unsigned)status, child_out);
    printf("account: UID %016llx%016llx in %s/account.uid, the same in a second run: %s\n",
           (unsigned long long)probe_uid[1], (unsigned long long)probe_uid[0], rt_config()->profile,
           same ? "yes" : "NO");
}

static void check_nvn_child(void)
{
    int status = run_child("nvn");
    // The starting values fail the check by themselves: if the child's line is missing or cut
    // short, known stays 0 or unknown stays 1.
    unsigned long long known = 0, expected = 0, unknown = 1;
    const char *line = strstr(child_out, "child nvn: ");
    int read = line ? sscanf(line, "child nvn: known %llx expected %llx unknown %llx", &known,
                             &expected, &unknown)
                    : 0;
    // The loader must return the address of the host's own table for a known name and 0 for one
    // that does not exist. Both addresses come from the child, as another process may place them
    // elsewhere.
    bool ok = status == 0 && read == 3 && known && known == expected && unknown == 0;
    if (probe_check(&tally, ok, "  FAIL: child nvn: exit %u, output: %s", (unsigned)status,
                    child_out))
        find_case("nvnBootstrapLoader")->calls++;
    printf("nvnBootstrapLoader: nvnDeviceGetProcAddress -> %#llx (proc table %#llx), unknown name "
           "-> %#llx\n",
           known, expected, unknown);
}

static void check_fatal_children(void)
{
    for (const auto &f : fatals) {
        int status;
        if (f.env) {
            char name[ENV_NAME_MAX + 1];
            const char *eq = strchr(f.env, '=');
            // Copies the part before '=', for example ZYQ_SHARED_FONTS. The variable is set in
            // this process so that the child inherits it, and removed right after the run.
            snprintf(name, sizeof name, "%.*s", (int)(eq - f.env), f.env);
            setenv(name, eq + 1, 1);
            status = run_child(f.mode);
            unsetenv(name);
        } else {
            status = run_child(f.mode);
        }
        // Both the exit status and the named message are required, so a child that crashes or
        // stops for another reason does not pass. Only then is the case credited with a call.
        if (probe_check(&tally, status == RT_FATAL_STATUS && strstr(child_out, f.fatal),
                        "  FAIL: child %s: exit %u, output: %s", f.mode, (unsigned)status,
                        child_out))
            find_case(f.key)->calls++;
        const char *fatal = strstr(child_out, "FATAL: ");
        if (fatal)
            printf("fatal stub %-20s child exit %u: %.*s\n", f.key, (unsigned)status,
                   (int)strcspn(fatal, "\n"), fatal);
        else
            printf("fatal stub %-20s child exit %u: %s\n", f.key, (unsigned)status,
                   "(no FATAL line)");
    }
}

// The child's case, on the guest main thread of the child.
static void child_main(Cpu *cpu)
{
    gc = cpu;
    if (!strcmp(child_mode, "uid")) {
        // Three zeroed words for the 24-byte handle and two for the id, on the host stack, which
        // the overrides can write to directly.
        uint64_t handle[USER_HANDLE_BYTES / 8] = {}, uid[2] = {};
        call8("account.Initialize");
        uint64_t open = call8("account.TryOpenPreselectedUser", (uint64_t)(uintptr_t)handle);
        uint64_t result =
            call8("account.GetUserId", (uint64_t)(uintptr_t)uid, (uint64_t)(uintptr_t)handle);
        // check_uid_child parses this line, so its beginning and the two 16-digit groups must stay
        // as they are.
        printf("child uid %016llx%016llx (open %u, result %#x)\n", (unsigned long long)uid[1],
               (unsigned long long)uid[0], (unsigned)(uint8_t)open, (unsigned)result);
        return;
    }
    if (!strcmp(child_mode, "nvn")) {
        uint64_t known =
            call8("nvnBootstrapLoader", (uint64_t)(uintptr_t)"nvnDeviceGetProcAddress");
        uint64_t unknown = call8("nvnBootstrapLoader", (uint64_t)(uintptr_t)"nvnNoSuchProc");
        // Parsed by check_nvn_child in this order. The 0x that # adds is accepted when reading
        // hexadecimal, and an address of 0 is printed as a plain 0.
        printf("child nvn: known %#llx expected %#llx unknown %#llx\n", (unsigned long long)known,
               (unsigned long long)nvn_proc_address("nvnDeviceGetProcAddress"),
               (unsigned long long)unknown);
        return;
    }
    if (!strcmp(child_mode, "opus")) {
        // One block supplies all the pointers: outputs at 8, 16 and 64 and the 16 input bytes at
        // 2048, well inside its 4096. The arguments are plausible so that the call gets as far as
        // its fatal message.
        uint64_t block = (uint64_t)(uintptr_t)mem_kernel_alloc(4096, 16);
        call8("codec.Decode", block, block + 8, block + 16, block + 64, 256, block + 2048, 16, 0);
    } else if (!strcmp(child_mode, "font-address")) {
        call8("pl.GetSharedFontAddress", 0);
    } else if (!strcmp(child_mode, "font-size")) {
        call8("pl.GetSharedFontSize", 0);
    } else {
        rt_fatal("probe-services: unknown child case %s", child_mode);
    }
    // Reached only if an override returned instead of ending the process. The parent then finds no
    // FATAL line and reports this text.
    printf("child %s: the call returned\n", child_mode);
}

// --- Closing census ------------------------------------------------------------------------------

static void census_calls(int other)
{
    // Runs after the children, because the fatal cases and the NVN loader are credited from their
    // results.
    int called = 0;
    for (const OvCase &c : ovs) {
        // The two cases this probe skips by itself when the game lacks the import. Other unbound
        // cases must still have been called by address.
        bool skipped = !c.bound && (!strcmp(c.key, "time.ClaimPeriodicBenefit") ||
                                    !strcmp(c.key, "swkbd.ShowKeyboard"));
        if (c.calls > 0)
            called++;
        probe_check(&tally, c.calls > 0 || skipped, "  FAIL: override %s was not called", c.key);
    }
    printf("called: %d of %d overrides through rt_dispatch (%d named fatal stubs in child "
           "processes); %d other overrides belong to the kernel and fs probes\n",
           called, CASES, FATALS, other);
}

int probe_services(void)
{
    const char *mode = getenv(CHILD_ENV);
    // A child takes this branch: it loads no game modules and makes no checks, so child_main must
    // manage with registered overrides alone. It returns 0 in any case, and the parent judges it
    // by what it prints.
    if (mode && *mode) {
        child_mode = mode;
        register_cases();
        hostfn_seal();
        kern_run_on_guest_main(child_main);
        // The parent reads this output to judge the run, so it is flushed before leaving.
        fflush(stdout);
        return 0;
    }

    // The order from here on is fixed: load the modules, take the census while the named slots are
    // still the game's imports, then register the cases, seal the table and start the guest
    // thread.
    ldr_load(rt_config()->exefs);
    int bound = 0, observed = 0;
    census_bindings(&bound, &observed);
    int version = rt_game_version();
    check_unbound(version);
    check_observers(observed);
    int other = check_linked(version);
    printf("bound: %d of %d overrides and %d of %d observers match relocations of the loaded "
           "modules\n",
           bound, CASES, observed, OBSERVERS);

    register_cases();
    // Closes registration, so every guest address the probe needs, the benefit callbacks included,
    // has to exist by now.
    hostfn_seal();
    kern_run_on_guest_main(probe_body);

    // The children follow the main body: the first compares its result with the id that
    // probe_account stored.
    check_uid_child();
    check_nvn_child();
    check_fatal_children();
    census_calls(other);
    printf("overrides %d, observers %d\n", hostfn_table_size(0), hostfn_table_size(1));
    // The result is decided by the tally alone: 1 after any failed check, 0 otherwise.
    if (tally.failures) {
        printf("probe-services: FAILED (%u of %u checks)\n", tally.failures, tally.checks);
        fflush(stdout);
        return 1;
    }
    printf("probe-services: passed\n");
    fflush(stdout);
    return 0;
}
