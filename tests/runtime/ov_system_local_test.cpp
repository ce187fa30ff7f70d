// The services the host answers locally, called through the host-function window: play reports
// and when they are logged, the tag reader that never has a device and its availability event,
// error dialogs and diagnostics as log lines, add-on content from the folders beside the RomFS,
// the profanity filter, album and network answers, and the observers of the game's start-up and
// memory functions around a lifted stand-in for the game's own definitions.
//
// The window seals the registry and the counters are process state, so every case runs in a
// child.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "runtime/host.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"
#include "tests/support/child_checks.h"
#include "tests/support/lifted.h"
#include "tests/support/override_window.h"
#include "tests/support/settings.h"
#include "tests/support/temp_dir.h"

// The tests name guest functions by their mangled C++ symbols. The same string serves twice: the
// window is given it when it is built, in local_window() or through observe(), and call() then
// selects the function by it. A symbol added here for a new test therefore has to go into one of
// those window builders too.
static const char REPORT_SAVE[] = "_ZN2nn5prepo10PlayReport4SaveEv";
static const char REPORT_SAVE_UID[] = "_ZN2nn5prepo10PlayReport4SaveERKNS_7account3UidE";
static const char TRANSMISSION[] = "_ZN2nn5prepo28RequestImmediateTransmissionEv";
static const char CONNECTION_STATUS[] =
    "_ZN2nn5prepo27AddInternetConnectionStatusEPNS0_10PlayReportEPKcS4_S4_";
static const char SESSION_ID[] = "_ZN2nn5prepo12AddSessionIdEPNS0_10PlayReportEPKc";
static const char NFP_INITIALIZE[] = "_ZN2nn3nfp10InitializeEv";
static const char NFP_FINALIZE[] = "_ZN2nn3nfp8FinalizeEv";
static const char NFP_STATE[] = "_ZN2nn3nfp8GetStateEv";
static const char NFP_LIST[] = "_ZN2nn3nfp11ListDevicesEPNS0_12DeviceHandleEPii";
static const char NFP_AVAILABILITY[] =
    "_ZN2nn3nfp29AttachAvailabilityChangeEventEPNS_2os15SystemEventTypeE";
static const char NFP_DEVICE_STATE[] = "_ZN2nn3nfp14GetDeviceStateERKNS0_12DeviceHandleE";
// Each of these answers NO_DEVICE. GetDeviceState also takes a device handle but is kept out of
// the array, because it answers 0 instead. Both local_window() and the tag test walk this array,
// so a new entry is registered and checked without further edits.
static const char *const NFP_NEED_A_DEVICE[] = {
    "_ZN2nn3nfp5MountERKNS0_12DeviceHandleENS0_9ModelTypeENS0_11MountTargetE",
    "_ZN2nn3nfp9GetNpadIdEPjRKNS0_12DeviceHandleE",
    "_ZN2nn3nfp19AttachActivateEventEPNS_2os15SystemEventTypeERKNS0_12DeviceHandleE",
    "_ZN2nn3nfp21AttachDeactivateEventEPNS_2os15SystemEventTypeERKNS0_12DeviceHandleE",
    "_ZN2nn3nfp14StartDetectionERKNS0_12DeviceHandleE",
    "_ZN2nn3nfp13StopDetectionERKNS0_12DeviceHandleE",
    "_ZN2nn3nfp10GetTagInfoEPNS0_7TagInfoERKNS0_12DeviceHandleE",
    "_ZN2nn3nfp12GetModelInfoEPNS0_9ModelInfoERKNS0_12DeviceHandleE",
};
static const char SHOW_ERROR[] = "_ZN2nn3err9ShowErrorENS_6ResultE";
static const char DIAG_STARTUP[] = "nndiagStartup";
static const char ERR_CONTEXT[] = "_ZN2nn3err26InitializeContextWriterApiEv";
static const char PCTL_INITIALIZE[] = "_ZN2nn4pctl10InitializeEv";
static const char ABORT_OBSERVER[] = "_ZN2nn4diag34InitializeApplicationAbortObserverEv";
static const char NOT_NULL[] = "_ZN2nn4diag6detail11NotNullImplEm";
static const char AOC_INITIALIZE[] = "_ZN2nn3aoc10InitializeEv";
static const char AOC_LIST[] = "_ZN2nn3aoc16ListAddOnContentEPiii";
static const char AOC_COUNT[] = "_ZN2nn3aoc17CountAddOnContentEv";
static const char NGC_INITIALIZE[] = "_ZN2nn3ngc15ProfanityFilter10InitializeEPvm";
static const char NGC_MASK_MODE[] = "_ZN2nn3ngc15ProfanityFilter11SetMaskModeENS1_8MaskModeE";
static const char NGC_MASK[] = "_ZN2nn3ngc15ProfanityFilter24MaskProfanityWordsInTextEPiPcj";
static const char ALBUM_SAVE[] = "_ZN2nn5album21SaveCurrentScreenshotENS0_17AlbumReportOptionE";
static const char NIFM_INITIALIZE[] = "_ZN2nn4nifm10InitializeEv";
static const char NIFM_AVAILABLE[] = "_ZN2nn4nifm18IsNetworkAvailableEv";
static const char NIFM_ON_HOLD[] = "_ZN2nn4nifm22IsNetworkRequestOnHoldEv";
static const char NIFM_SUBMIT[] = "_ZN2nn4nifm20SubmitNetworkRequestEv";
static const char NIFM_HANDLE_ERROR[] = "_ZN2nn4nifm31HandleNetworkRequestErrorResultEv";
static const char NIFM_PROXY[] = "_ZN2nn4nifm22GetCurrentProxySettingEPNS0_12ProxySettingE";
static const char NIFM_ADDRESS[] = "_ZN2nn4nifm26GetCurrentPrimaryIpAddressEPNS_6socket6InAddrE";

static const char ADDRESS_REGION[] = "_ZN2nn2os21AllocateAddressRegionEPmm";
static const char MEMORY_PAGES[] = "_ZN2nn2os19AllocateMemoryPagesEmm";

// UNTOUCHED is passed as the first argument, in x0, which is also where the result comes back. A
// handler that leaves x0 alone therefore returns the pattern, and one that answers 0 has visibly
// overwritten it. With a first argument of 0 the two could not be told apart.
static const uint64_t NO_DEVICE = 0x8073, UNTOUCHED = 0x5555555555555555;

static OverrideWindow local_window(void)
{
    std::vector<const char *> symbols = {
        REPORT_SAVE,      REPORT_SAVE_UID, TRANSMISSION,   CONNECTION_STATUS, SESSION_ID,
        NFP_INITIALIZE,   NFP_FINALIZE,    NFP_STATE,      NFP_LIST,          NFP_AVAILABILITY,
        NFP_DEVICE_STATE, SHOW_ERROR,      DIAG_STARTUP,   ERR_CONTEXT,       PCTL_INITIALIZE,
        ABORT_OBSERVER,   NOT_NULL,        AOC_INITIALIZE, AOC_LIST,          AOC_COUNT,
        NGC_INITIALIZE,   NGC_MASK_MODE,   NGC_MASK,       ALBUM_SAVE,        NIFM_INITIALIZE,
        NIFM_AVAILABLE,   NIFM_ON_HOLD,    NIFM_SUBMIT,    NIFM_HANDLE_ERROR, NIFM_PROXY,
        NIFM_ADDRESS};
    symbols.insert(symbols.end(), std::begin(NFP_NEED_A_DEVICE), std::end(NFP_NEED_A_DEVICE));
    return OverrideWindow(symbols);
}

// Runs the body in a child process with no settings of its own. A failed EXPECT is recorded in the
// child's memory, where the parent can't see it, so the body is followed by
// exit_with_test_result() to carry the outcome out. The parent learns of failures only if the
// caller hands the result to expect_child_passed().
template <typename F>
static ChildResult in_child(F body)
{
    return run_with_settings({}, [&] {
        body();
        exit_with_test_result();
    });
}

TEST(OvLocalReports, TheFirstAndEveryHundredthReportAreLogged)
{
    ChildResult r = in_child([] {
        OverrideWindow w = local_window();
        uint8_t report[256] = {};
        uint64_t identity[2] = {1, 2};
        // Even turns save without a user and odd turns with one, to show that both functions share
        // one counter. Separate counters would also give three log lines, but with the counts 1,
        // 101 and 1. Only a shared counter reaches the 201 that the parent looks for.
        for (int i = 0; i < 201; i++)
            EXPECT_EQ(i % 2 ? w.call(REPORT_SAVE_UID, {guest_addr(report), guest_addr(identity)})
                            : w.call(REPORT_SAVE, {guest_addr(report)}),
                      0u);
        // All three get four arguments, although some take fewer; the surplus only fills registers
        // those functions do not read. The exact total of three report lines checked below also
        // shows that these calls add none.
        for (const char *symbol : {TRANSMISSION, CONNECTION_STATUS, SESSION_ID})
            EXPECT_EQ(w.call(symbol, {guest_addr(report), guest_addr("a"), guest_addr("b"),
                                      guest_addr("c")}),
                      0u);
    });
    expect_child_passed(r);
    EXPECT_EQ(count_of(r.err, "prepo: play report kept local (not sent)"), 3u) << r.err;
    for (const char *count : {"1", "101", "201"})
        EXPECT_NE(r.err.find(std::string("[host] prepo: play report kept local (not sent), ") +
                             count + " so far\n"),
                  std::string::npos)
            << count;
}

TEST(OvLocalTags, NoReaderEverHasADevice)
{
    expect_child_passed(in_child([] {
        OverrideWindow w = local_window();
        EXPECT_EQ(w.call(NFP_STATE), 0u);
        EXPECT_EQ(w.call(NFP_INITIALIZE), 0u);
        EXPECT_EQ(w.call(NFP_STATE), 1u);
        // The count starts at 7 so that the 0 written by ListDevices can be seen. The next call
        // passes a null count pointer and must give the same result without writing through it.
        int32_t count = 7;
        uint8_t handles[64];
        EXPECT_EQ(w.call(NFP_LIST, {guest_addr(handles), guest_addr(&count), 4}), NO_DEVICE);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(w.call(NFP_LIST, {guest_addr(handles), 0, 4}), NO_DEVICE);
        uint64_t device = 0;
        EXPECT_EQ(w.call(NFP_DEVICE_STATE, {guest_addr(&device)}), 0u);
        uint8_t out[64];
        memset(out, 0x55, sizeof out);
        // The arguments are the same for every function, so their roles differ: where the handle
        // is the first parameter, out stands in for it, and where an output comes first, out is
        // the target. The 0x55 fill then shows that a refused call did not write to the first byte
        // of that target.
        for (const char *symbol : NFP_NEED_A_DEVICE)
            EXPECT_EQ(w.call(symbol, {guest_addr(out), guest_addr(&device)}), NO_DEVICE) << symbol;
        EXPECT_EQ(out[0], 0x55) << "nothing written";
        EXPECT_EQ(w.call(NFP_FINALIZE), 0u);
        EXPECT_EQ(w.call(NFP_STATE), 0u);
    }));
}

TEST(OvLocalTags, TheAvailabilityEventIsAManualClearEventNeverSignalled)
{
    // The event lives in the caller's storage and has to be attached before the kernel calls can
    // use its address. After one signal two waits in a row both return 1; an event that clears
    // itself would return 0 on the second. Only the explicit clear brings it back to 0.
    expect_child_passed(in_child([] {
        OverrideWindow w = local_window();
        uint8_t event[256] = {};
        EXPECT_EQ(w.call(NFP_AVAILABILITY, {guest_addr(event)}), 0u);
        EXPECT_EQ(kern_wait_system_event(guest_addr(event), 1000000), 0) << "never signalled";
        kern_signal_system_event(guest_addr(event));
        EXPECT_EQ(kern_wait_system_event(guest_addr(event), 0), 1);
        EXPECT_EQ(kern_wait_system_event(guest_addr(event), 0), 1) << "a wait does not clear it";
        kern_clear_system_event(guest_addr(event));
        EXPECT_EQ(kern_wait_system_event(guest_addr(event), 0), 0);
    }));
    // A fatal error ends the process, so the null case needs a child of its own and can't follow
    // the checks above.
    expect_child_fatal(in_child([] { local_window().call(NFP_AVAILABILITY, {0}); }),
                       "nn::nfp::AttachAvailabilityChangeEvent: null event");
}

TEST(OvLocalDiagnostics, ErrorsAndDiagnosticsBecomeLogLines)
{
    ChildResult r = in_child([] {
        OverrideWindow w = local_window();
        w.call(SHOW_ERROR, {0x7C67});
        // These four only write a log line and leave x0 as it was, so the pattern must come back
        // unchanged. Their lines are looked for in the parent, once the child has ended.
        for (const char *symbol : {DIAG_STARTUP, ERR_CONTEXT, PCTL_INITIALIZE, ABORT_OBSERVER})
            EXPECT_EQ(w.call(symbol, {UNTOUCHED}), UNTOUCHED) << symbol;
        EXPECT_EQ(w.call(NOT_NULL, {5}), 1u);
        EXPECT_EQ(w.call(NOT_NULL, {0}), 0u);
    });
    expect_child_passed(r);
    // The dialog code is derived from the result value. The low nine bits of 0x7c67 are 0x67, or
    // 103, and 2000 is added to give 2103; the bits above them, 0x7c67 >> 9, give 62, printed as
    // 0062. The text after "from" is not compared.
    EXPECT_NE(r.err.find("[host] err: game error dialog 2103-0062 (result 0x7c67) from "),
              std::string::npos)
        << r.err;
    for (const char *line :
         {"[host] diag: host diagnostics\n", "[host] err: error contexts stay local\n",
          "[host] pctl: no parental controls\n",
          "[host] diag: the host crash reporter observes aborts\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line;
    // NotNullImpl was called with 5 and with 0, and only the zero may leave a line. That line
    // comes without the "[host] " prefix the other messages carry, so the second check makes sure
    // the prefixed form does not appear.
    EXPECT_EQ(count_of(r.err, "diag: NotNullImpl(0) from "), 1u);
    EXPECT_EQ(r.err.find("[host] diag: NotNullImpl"), std::string::npos) << "the plain writer";
}

TEST(OvLocalAddOnContent, ThePacksAreTheFoldersBesideTheRomfs)
{
    TempDir t;
    // Only 1 and 5 count as packs. The others are near misses: 300 is a number but is still left
    // out, x is not a number, and 7 is a plain file with a numeric name. The folders are made in
    // the parent, before the child starts, so they exist when it looks for them.
    for (const char *folder : {"romfs", "aoc/1", "aoc/5", "aoc/300", "aoc/x"})
        plat_file_mkdir_p((t / folder).c_str());
    write_text(t / "aoc/7", "a file, not a pack");
    ChildResult r = in_child([&] {
        // The configuration keeps a bare pointer, and the temporary string is gone at the end of
        // this statement, hence the strdup. The path is set before the first add-on call, because
        // the aoc folder is found relative to it.
        rt_config_edit()->romfs = strdup((t / "romfs").c_str());
        OverrideWindow w = local_window();
        w.call(AOC_INITIALIZE);
        EXPECT_EQ(w.call(AOC_COUNT), 2u);
        int32_t packs[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
        // The arguments are the target, the offset of the first pack and the room in the target;
        // the answer is the number of entries written. With packs 1 and 5, offset 0 and room 8
        // give 2, offset 1 gives 1 with pack 5 in slot 0, and room 0 gives 0. Slots past the
        // answer keep their -1.
        EXPECT_EQ(w.call(AOC_LIST, {guest_addr(packs), 0, 8}), 2u);
        EXPECT_EQ(packs[0], 1);
        EXPECT_EQ(packs[1], 5);
        EXPECT_EQ(packs[2], -1);
        packs[0] = -1;
        EXPECT_EQ(w.call(AOC_LIST, {guest_addr(packs), 1, 8}), 1u);
        EXPECT_EQ(packs[0], 5);
        EXPECT_EQ(w.call(AOC_LIST, {guest_addr(packs), 0, 1}), 1u);
        EXPECT_EQ(w.call(AOC_LIST, {guest_addr(packs), 0, 0}), 0u);
    });
    expect_child_passed(r);
    EXPECT_NE(r.err.find("[host] aoc: 2 add-on content present\n"), std::string::npos) << r.err;
    // Offset and room are read as signed 32-bit values and a negative one is fatal. 0xFFFFFFFF
    // shows up in the message as -1, and 0x80000000 as -2147483648.
    expect_child_fatal(in_child([] {
                           int32_t packs[8];
                           local_window().call(AOC_LIST, {guest_addr(packs), 0xFFFFFFFF, 8});
                       }),
                       "aoc: ListAddOnContent range -1+8");
    expect_child_fatal(in_child([] {
                           int32_t packs[8];
                           local_window().call(AOC_LIST, {guest_addr(packs), 0, 0x80000000});
                       }),
                       "aoc: ListAddOnContent range 0+-2147483648");
}

TEST(OvLocalOffline, TextsAlbumAndNetworkAnswers)
{
    expect_child_passed(in_child([] {
        OverrideWindow w = local_window();
        uint8_t work[64];
        EXPECT_EQ(w.call(NGC_INITIALIZE, {guest_addr(work), sizeof work}), 0u);
        EXPECT_EQ(w.call(NGC_MASK_MODE, {guest_addr(work), 1}), 0u);
        int32_t masked = 9;
        char text[] = "words";
        // The filter reports no masked words and leaves the text as it is. The count starts at 9
        // so the written 0 is visible, and a null count pointer is accepted.
        EXPECT_EQ(w.call(NGC_MASK, {guest_addr(&masked), guest_addr(text), sizeof text}), 0u);
        EXPECT_EQ(masked, 0);
        EXPECT_STREQ(text, "words");
        EXPECT_EQ(w.call(NGC_MASK, {0, guest_addr(text), sizeof text}), 0u);
        EXPECT_EQ(w.call(ALBUM_SAVE, {0}), 0x3CFu);
        for (const char *symbol : {NIFM_INITIALIZE, NIFM_AVAILABLE, NIFM_ON_HOLD})
            EXPECT_EQ(w.call(symbol, {UNTOUCHED}), 0u) << symbol;
        // SubmitNetworkRequest leaves x0 alone, while the three functions before it really answer
        // 0. Passing the same pattern to all four is what separates the two behaviours.
        EXPECT_EQ(w.call(NIFM_SUBMIT, {UNTOUCHED}), UNTOUCHED);
        uint8_t out[64] = {};
        for (const char *symbol : {NIFM_HANDLE_ERROR, NIFM_PROXY, NIFM_ADDRESS})
            EXPECT_EQ(w.call(symbol, {guest_addr(out)}), 0x6A46Eu) << symbol;
    }));
}

// The lifted stand-in answers x0 + x1 as the game's own definition.
static OverrideWindow observed_window(void)
{
    // The lifted functions are linked first, because observe() is then given LIFTED_ADD as the
    // definition that runs behind each observed symbol. The window starts empty: these symbols are
    // watched, not replaced.
    lifted_link();
    OverrideWindow w{};
    for (const char *symbol : {ADDRESS_REGION, MEMORY_PAGES, "nnosInitialize",
                               "nninitInitializeSdkModule", "nninitStartup", "nnMain"})
        w.observe(symbol, LIFTED_ADD);
    return w;
}

TEST(OvLocalObservers, MemoryFunctionsAreLoggedOnlyWithHostTracing)
{
    uint64_t address = 0x12345000;
    ChildResult r = in_child([&] {
        OverrideWindow w = observed_window();
        uint64_t out = address;
        EXPECT_EQ(w.call(ADDRESS_REGION, {guest_addr(&out), 0x10}), guest_addr(&out) + 0x10)
            << "the game's result is left as it is";
        EXPECT_EQ(w.call(MEMORY_PAGES, {0x1000, 0x2000}), 0x3000u);
        rt_trace |= RT_TRACE_HOSTCALL;
        EXPECT_EQ(w.call(ADDRESS_REGION, {guest_addr(&out), (uint64_t)0 - guest_addr(&out)}), 0u);
        w.call(ADDRESS_REGION, {guest_addr(&out), 0x10});
        // A null pointer gives the result 0x10, not 0, so the observer must log the call without
        // reading an address through the pointer.
        w.call(ADDRESS_REGION, {0, 0x10});
        w.call(MEMORY_PAGES, {0x1000, 0x2000});
    });
    expect_child_passed(r);
    // Four region calls were made, but the first came before the trace flag was set, so three
    // lines remain. In the same way only the second of the two AllocateMemoryPages calls is
    // logged.
    EXPECT_EQ(count_of(r.err, "AllocateAddressRegion size"), 3u) << r.err;
    EXPECT_NE(r.err.find("result 0 address 0x12345000\n"), std::string::npos)
        << "the address only with a result of 0";
    EXPECT_EQ(count_of(r.err, "AllocateMemoryPages address 0x1000 size 0x2000 result 0x3000\n"),
              1u);
}

TEST(OvLocalObservers, StartUpFunctionsAreLoggedAroundTheGamesOwn)
{
    ChildResult r = in_child([] {
        OverrideWindow w = observed_window();
        for (const char *symbol :
             {"nnosInitialize", "nninitInitializeSdkModule", "nninitStartup", "nnMain"})
            EXPECT_EQ(w.call(symbol, {40, 2}), 42u) << symbol;
    });
    expect_child_passed(r);
    // All eight lines are joined into one string and searched for as a whole. This checks the
    // order, with ENTER ahead of RETURN for each function, and also that no other line comes
    // between them.
    std::string expected;
    for (const char *name :
         {"nnosInitialize", "nninitInitializeSdkModule", "nninitStartup", "nnMain"})
        expected += std::string("[host] ENTER ") + name + "\n[host] RETURN " + name + "\n";
    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
}
