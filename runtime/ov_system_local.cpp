// Console services the host answers locally, each keeping the game on its offline path: play
// reports (nn::prepo) stay in the process, there is no tag reader (nn::nfp), error dialogs
// (nn::err) become log lines, diagnostics (nn::diag) and parental controls (nn::pctl) need
// nothing, add-on content (nn::aoc) is what the file system finds, the profanity filter
// (nn::ngc) leaves texts alone, the album refuses screenshots and there is no network
// (nn::nifm). A few start-up and memory functions of the game are observed for the log.
#include <stdio.h>

#include "core/kern.h"
#include "core/rt_core.h"
#include "runtime/fs_host.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/log.h"
#include "runtime/ov_system_internal.h"
#include "runtime/trace.h"

// Handlers here take the game's arguments from the cpu's x registers, and those that answer put
// the answer in x[0]. That register also carries the first argument, so a handler that needs both
// reads it before writing. The first table at the end ties mangled names to handlers that stand in
// for the game's function; the second ties them to observers, which run the original through
// rt_original and log around it. Two values outlive a call, the report counter and the tag reader
// state, and both are accessed atomically, so calls may come from several threads.
enum : uint64_t {
    // Results pack the module in the low 9 bits and the description above them: 64 << 9 | 115 =
    // 32768 + 115 = 0x8073.
    NFP_NO_DEVICE = 0x8073,     // module 115, description 64
    ALBUM_REFUSED = 0x3CF,      // module 463, description 1
    NIFM_UNAVAILABLE = 0x6A46E, // module 110, description 850
};

// Must stay above 1: the save handler logs when the remainder is 1, and no count leaves remainder
// 1 when divided by 1.
enum { REPORT_LOG_EVERY = 100 };

static uint64_t reports;
// 0 until Initialize, 1 after it, 0 again after Finalize. It is a flag and not a count, so one
// Finalize undoes any number of Initialize calls.
static int nfp_state;

static void ov_result_ok(Cpu *cpu)
{
    cpu->x[0] = 0;
}

// --- play reports ------------------------------------------------------------------------------

// Counted, never stored or sent; the 1st, 101st, 201st ... are logged.
static void ov_report_save(Cpu *cpu)
{
    // The addition returns the new count, so two threads saving at once get different numbers and
    // neither can skip or double a log line. Relaxed order is enough because no other data depends
    // on the counter.
    uint64_t count = __atomic_add_fetch(&reports, 1, __ATOMIC_RELAXED);
    if (count % REPORT_LOG_EVERY == 1)
        rt_log("prepo: play report kept local (not sent), %lld so far", (long long)count);
    cpu->x[0] = 0;
}

// --- tag reading -------------------------------------------------------------------------------

static void ov_nfp_initialize(Cpu *cpu)
{
    __atomic_store_n(&nfp_state, 1, __ATOMIC_RELEASE);
    cpu->x[0] = 0;
}

static void ov_nfp_finalize(Cpu *cpu)
{
    __atomic_store_n(&nfp_state, 0, __ATOMIC_RELEASE);
    cpu->x[0] = 0;
}

static void ov_nfp_state(Cpu *cpu)
{
    // The cast zero-extends, so the upper half of the register is clear. The acquire load pairs
    // with the release stores in Initialize and Finalize.
    cpu->x[0] = (uint32_t)__atomic_load_n(&nfp_state, __ATOMIC_ACQUIRE);
}

// Fails and also zeroes the count (second argument), so a caller that ignores the result still
// finds no devices to walk. The handle array is left unwritten.
static void ov_nfp_list(Cpu *cpu)
{
    if (int32_t *count = ov_arg_ptr<int32_t>(cpu, 1))
        *count = 0;
    cpu->x[0] = NFP_NO_DEVICE;
}

// A real manual-clear event, never signalled: no reader ever becomes available.
static void ov_nfp_availability(Cpu *cpu)
{
    // Taken before x[0] becomes the result, since the event's address arrives in the same
    // register.
    uint64_t event = cpu->x[0];
    if (!event)
        rt_fatal("nn::nfp::AttachAvailabilityChangeEvent: null event");
    kern_bind_system_event(cpu, event, KERN_EVENT_MANUAL_CLEAR);
    cpu->x[0] = 0;
}

static void ov_nfp_device_state(Cpu *cpu)
{
    cpu->x[0] = 0;
}

// Shared by the calls that take a device handle. No argument is looked at: events given to the
// Attach calls stay unbound and output structures unwritten, so the result is all the caller gets.
static void ov_nfp_no_device(Cpu *cpu)
{
    cpu->x[0] = NFP_NO_DEVICE;
}

// --- errors and diagnostics --------------------------------------------------------------------

// The console's result: module in the low 9 bits, description in the next 13.
static void ov_show_error(Cpu *cpu)
{
    uint32_t result = (uint32_t)cpu->x[0];
    char from[OV_CALLER_CAP];
    // The shift binds tighter than the mask, so the description is (result >> 9) & 0x1FFF. Result
    // 0x8073 has module 115 and description 64 and prints as 2115-0064.
    rt_log("err: game error dialog %04u-%04u (result %#x) from %s", 2000 + (result & 0x1FF),
           result >> 9 & 0x1FFF, result, ov_caller(cpu, from));
}

static void ov_diag_startup(Cpu *)
{
    rt_log("diag: host diagnostics");
}

static void ov_err_context(Cpu *)
{
    rt_log("err: error contexts stay local");
}

static void ov_pctl_initialize(Cpu *)
{
    rt_log("pctl: no parental controls");
}

static void ov_abort_observer(Cpu *)
{
    rt_log("diag: the host crash reporter observes aborts");
}

// Answers 1 for a non-null argument and 0 for null. The null case is logged with its caller but is
// not fatal; the game goes on with the 0.
static void ov_diag_not_null(Cpu *cpu)
{
    if (cpu->x[0] == 0) {
        char from[OV_CALLER_CAP];
        rt_logf("diag: NotNullImpl(0) from %s\n", ov_caller(cpu, from));
    }
    cpu->x[0] = cpu->x[0] != 0;
}

// --- add-on content ----------------------------------------------------------------------------

static void ov_aoc_initialize(Cpu *)
{
    // Reduced to 0 or 1 so it can be subtracted from the list's total, which includes the port's
    // own pack. With 3 entries, one of them that pack, the line reports 2.
    int port = fs_aoc_port_pack() != 0;
    rt_log("aoc: %d add-on content present%s", fs_aoc_list(NULL, 0, 0) - port,
           port ? ", and the port's empty pack for the button prompts" : "");
}

static void ov_aoc_list(Cpu *cpu)
{
    int32_t *out = ov_arg_ptr<int32_t>(cpu, 0);
    // Both are 32-bit signed in the console's signature, so the casts drop the upper register
    // halves and let negative values show up in the check below.
    int offset = (int32_t)cpu->x[1], count = (int32_t)cpu->x[2];
    if (offset < 0 || count < 0)
        rt_fatal("aoc: ListAddOnContent range %d+%d", offset, count);
    cpu->x[0] = (uint64_t)fs_aoc_list(out, offset, count);
}

// Called without a buffer, fs_aoc_list gives the total. The port's pack is not subtracted here,
// unlike in the log line at initialization, so the count agrees with what the list call can
// return.
static void ov_aoc_count(Cpu *cpu)
{
    cpu->x[0] = (uint64_t)fs_aoc_list(NULL, 0, 0);
}

// --- texts, album and network ------------------------------------------------------------------

static void ov_profanity_mask(Cpu *cpu)
{
    if (int32_t *masked = ov_arg_ptr<int32_t>(cpu, 0))
        *masked = 0;
    cpu->x[0] = 0;
}

static void ov_screenshot(Cpu *cpu)
{
    cpu->x[0] = ALBUM_REFUSED;
}

// For the proxy and address queries the output structure stays unwritten, so the nonzero result is
// what tells the caller not to read it.
static void ov_nifm_unavailable(Cpu *cpu)
{
    cpu->x[0] = NIFM_UNAVAILABLE;
}

// --- observers ---------------------------------------------------------------------------------

static void obs_address_region(Cpu *cpu)
{
    // Output pointer and size are saved first because the original call reuses these registers,
    // x[0] for its result.
    const uint64_t *out = ov_arg_ptr<const uint64_t>(cpu, 0);
    uint64_t size = cpu->x[1];
    // Runs whether or not tracing is on; the trace flag governs the log line alone. The address is
    // read back only on success with a non-null pointer, and is otherwise logged as 0.
    uint32_t result = (uint32_t)rt_original(cpu);
    if (rt_trace & RT_TRACE_HOSTCALL)
        rt_log("AllocateAddressRegion size %#llx result %#x address %#llx",
               (unsigned long long)size, result,
               (unsigned long long)(result == 0 && out ? *out : 0));
}

static void obs_memory_pages(Cpu *cpu)
{
    uint64_t address = cpu->x[0], size = cpu->x[1];
    uint32_t result = (uint32_t)rt_original(cpu);
    if (rt_trace & RT_TRACE_HOSTCALL)
        rt_log("AllocateMemoryPages address %#llx size %#llx result %#x",
               (unsigned long long)address, (unsigned long long)size, result);
}

// The first line is written before the original runs, so a step that hangs or dies leaves an ENTER
// without its RETURN as the last trace of where start-up stopped.
static void startup_step(Cpu *cpu, const char *name)
{
    rt_log("ENTER %s", name);
    rt_original(cpu);
    rt_log("RETURN %s", name);
}

static void obs_os_initialize(Cpu *cpu)
{
    startup_step(cpu, "nnosInitialize");
}

static void obs_sdk_initialize(Cpu *cpu)
{
    startup_step(cpu, "nninitInitializeSdkModule");
}

static void obs_startup(Cpu *cpu)
{
    startup_step(cpu, "nninitStartup");
}

// The second line only appears when the game's main function returns.
static void obs_main(Cpu *cpu)
{
    startup_step(cpu, "nnMain");
}

// Handlers that ignore their arguments serve several signatures, such as both Save overloads. A 0
// from ov_ret_zero means success for an Initialize but "no" for the two nifm queries.
RT_OVERRIDE_TABLE(ov_local_records) = {
    {"_ZN2nn5prepo10PlayReport4SaveEv", ov_report_save, 0},
    {"_ZN2nn5prepo10PlayReport4SaveERKNS_7account3UidE", ov_report_save, 0},
    {"_ZN2nn5prepo28RequestImmediateTransmissionEv", ov_result_ok, 0},
    {"_ZN2nn5prepo27AddInternetConnectionStatusEPNS0_10PlayReportEPKcS4_S4_", ov_result_ok, 0},
    {"_ZN2nn5prepo12AddSessionIdEPNS0_10PlayReportEPKc", ov_result_ok, 0},
    {"_ZN2nn3nfp10InitializeEv", ov_nfp_initialize, 0},
    {"_ZN2nn3nfp8FinalizeEv", ov_nfp_finalize, 0},
    {"_ZN2nn3nfp8GetStateEv", ov_nfp_state, 0},
    {"_ZN2nn3nfp11ListDevicesEPNS0_12DeviceHandleEPii", ov_nfp_list, 0},
    {"_ZN2nn3nfp29AttachAvailabilityChangeEventEPNS_2os15SystemEventTypeE", ov_nfp_availability, 0},
    {"_ZN2nn3nfp14GetDeviceStateERKNS0_12DeviceHandleE", ov_nfp_device_state, 0},
    {"_ZN2nn3nfp5MountERKNS0_12DeviceHandleENS0_9ModelTypeENS0_11MountTargetE", ov_nfp_no_device,
     0},
    {"_ZN2nn3nfp9GetNpadIdEPjRKNS0_12DeviceHandleE", ov_nfp_no_device, 0},
    {"_ZN2nn3nfp19AttachActivateEventEPNS_2os15SystemEventTypeERKNS0_12DeviceHandleE",
     ov_nfp_no_device, 0},
    {"_ZN2nn3nfp21AttachDeactivateEventEPNS_2os15SystemEventTypeERKNS0_12DeviceHandleE",
     ov_nfp_no_device, 0},
    {"_ZN2nn3nfp14StartDetectionERKNS0_12DeviceHandleE", ov_nfp_no_device, 0},
    {"_ZN2nn3nfp13StopDetectionERKNS0_12DeviceHandleE", ov_nfp_no_device, 0},
    {"_ZN2nn3nfp10GetTagInfoEPNS0_7TagInfoERKNS0_12DeviceHandleE", ov_nfp_no_device, 0},
    {"_ZN2nn3nfp12GetModelInfoEPNS0_9ModelInfoERKNS0_12DeviceHandleE", ov_nfp_no_device, 0},
    {"_ZN2nn3err9ShowErrorENS_6ResultE", ov_show_error, 0},
    {"nndiagStartup", ov_diag_startup, 0},
    {"_ZN2nn3err26InitializeContextWriterApiEv", ov_err_context, 0},
    {"_ZN2nn4pctl10InitializeEv", ov_pctl_initialize, 0},
    {"_ZN2nn4diag34InitializeApplicationAbortObserverEv", ov_abort_observer, 0},
    {"_ZN2nn4diag6detail11NotNullImplEm", ov_diag_not_null, 0},
    {"_ZN2nn3aoc10InitializeEv", ov_aoc_initialize, 0},
    {"_ZN2nn3aoc16ListAddOnContentEPiii", ov_aoc_list, 0},
    {"_ZN2nn3aoc17CountAddOnContentEv", ov_aoc_count, 0},
    {"_ZN2nn3ngc15ProfanityFilter10InitializeEPvm", ov_ret_zero, 0},
    {"_ZN2nn3ngc15ProfanityFilter11SetMaskModeENS1_8MaskModeE", ov_ret_zero, 0},
    {"_ZN2nn3ngc15ProfanityFilter24MaskProfanityWordsInTextEPiPcj", ov_profanity_mask, 0},
    {"_ZN2nn5album21SaveCurrentScreenshotENS0_17AlbumReportOptionE", ov_screenshot, 0},
    // Success, no network, not on hold.
    {"_ZN2nn4nifm10InitializeEv", ov_ret_zero, 0},
    {"_ZN2nn4nifm18IsNetworkAvailableEv", ov_ret_zero, 0},
    {"_ZN2nn4nifm22IsNetworkRequestOnHoldEv", ov_ret_zero, 0},
    {"_ZN2nn4nifm20SubmitNetworkRequestEv", ov_nop, 0},
    {"_ZN2nn4nifm31HandleNetworkRequestErrorResultEv", ov_nifm_unavailable, 0},
    {"_ZN2nn4nifm22GetCurrentProxySettingEPNS0_12ProxySettingE", ov_nifm_unavailable, 0},
    {"_ZN2nn4nifm26GetCurrentPrimaryIpAddressEPNS_6socket6InAddrE", ov_nifm_unavailable, 0},
};

// These functions still do their work in the game's own code, so a handler added here has to call
// rt_original or the function's effect is lost.
RT_OBSERVER_TABLE(ov_local_observers) = {
    {"_ZN2nn2os21AllocateAddressRegionEPmm", obs_address_region, 0},
    {"_ZN2nn2os19AllocateMemoryPagesEmm", obs_memory_pages, 0},
    {"nnosInitialize", obs_os_initialize, 0},
    {"nninitInitializeSdkModule", obs_sdk_initialize, 0},
    {"nninitStartup", obs_startup, 0},
    {"nnMain", obs_main, 0},
};
