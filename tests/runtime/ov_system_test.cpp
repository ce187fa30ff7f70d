// The application environment, performance and applet overrides, called through the
// host-function window: the operation mode from configuration, the focus the window layer feeds,
// the notification-message ring (full, empty, null targets, a pop that blocks until another
// thread pushes), the volume balance, the argument checks that end the process, and the constant
// answers.
//
// The window seals the registry and the unit keeps process state, so every case runs in a child.
#include <math.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/ov_system.h"
#include "runtime/platform/platform.h"
#include "tests/support/child_checks.h"
#include "tests/support/lifted.h"
#include "tests/support/override_window.h"
#include "tests/support/settings.h"

// The names of this file, apart from those of the other test files of its batch.
namespace ov_system_test
{

// OE_INITIALIZE is the one symbol here that system_window() does not list. It is observed, not
// replaced, so its own test adds it to an empty window with a definition to run behind it.
static const char OE_INITIALIZE[] = "_ZN2nn2oe10InitializeEv";
static const char APM_INITIALIZE[] = "_ZN2nn3apm10InitializeEv";
static const char INITIALIZE_APPLET[] = "_ZN2nn2oe16InitializeAppletEv";
static const char ENABLE_SCREENSHOT[] = "_ZN2nn2oe16EnableScreenShotEv";
static const char OPERATION_MODE[] = "_ZN2nn2oe16GetOperationModeEv";
static const char PERFORMANCE_MODE[] = "_ZN2nn2oe18GetPerformanceModeEv";
static const char PERFORMANCE_CONFIG[] =
    "_ZN2nn2oe27SetPerformanceConfigurationENS0_15PerformanceModeEi";
static const char CPU_BOOST[] = "_ZN2nn2oe15SetCpuBoostModeENS0_12CpuBoostModeE";
static const char DISPLAY_VERSION[] = "_ZN2nn2oe17GetDisplayVersionEPNS0_14DisplayVersionE";
static const char FOCUS_MODE[] = "_ZN2nn2oe20SetFocusHandlingModeENS0_17FocusHandlingModeE";
static const char FOCUS_STATE[] = "_ZN2nn2oe20GetCurrentFocusStateEv";
static const char RESUME_ENABLED[] = "_ZN2nn2oe28SetResumeNotificationEnabledEb";
static const char PREVIOUS_PROGRAM[] = "_ZN2nn6applet23GetPreviousProgramIndexEv";
static const char APPLET_ARUID[] = "_ZN2nn6applet23GetAppletResourceUserIdEv";
static const char AM_ARUID[] = "_ZN2nn2am23GetAppletResourceUserIdEv";
static const char LAUNCH_PARAMETER[] = "_ZN2nn2oe21TryPopLaunchParameterEPmPvm";
static const char GET_BALANCE[] = "_ZN2nn2oe24GetExpectedVolumeBalanceEPfS1_";
static const char SET_BALANCE[] = "_ZN2nn2oe24SetExpectedVolumeBalanceEff";
static const char ACTIVE_TIME[] = "_ZN2nn2oe25GetProgramTotalActiveTimeEv";
static const char INACTIVITY_EXTENDED[] = "_ZN2nn2oe38SetUserInactivityDetectionTimeExtendedEb";
static const char FINISH_LOGO[] = "_ZN2nn2oe17FinishStartupLogoEv";
static const char TRY_POP[] = "_ZN2nn2oe25TryPopNotificationMessageEPj";
static const char POP[] = "_ZN2nn2oe22PopNotificationMessageEv";
static const char ENTER_EXIT_SECTION[] = "_ZN2nn2oe31EnterExitRequestHandlingSectionEv";
static const char EXTENSION_MODE[] = "_ZN2nn2oe43GetUserInactivityDetectionTimeExtensionModeEv";
static const char IS_EXTENDED[] = "_ZN2nn2oe37IsUserInactivityDetectionTimeExtendedEv";
static const char PSEUDO_DEVICE_ID[] = "_ZN2nn2oe17GetPseudoDeviceIdEPNS_4util4UuidE";

// Passed in x0, the register that also carries the result. If it comes back unchanged, the
// function left x0 alone; a 0 in its place was written on purpose.
static const uint64_t UNTOUCHED = 0x5555555555555555;

// Gives each child a window with every override these tests call. The window belongs to the
// process that builds it, so the function is called inside the child body and not in the parent.
static OverrideWindow system_window(void)
{
    return OverrideWindow{APM_INITIALIZE,
                          INITIALIZE_APPLET,
                          ENABLE_SCREENSHOT,
                          OPERATION_MODE,
                          PERFORMANCE_MODE,
                          PERFORMANCE_CONFIG,
                          CPU_BOOST,
                          DISPLAY_VERSION,
                          FOCUS_MODE,
                          FOCUS_STATE,
                          RESUME_ENABLED,
                          PREVIOUS_PROGRAM,
                          APPLET_ARUID,
                          AM_ARUID,
                          LAUNCH_PARAMETER,
                          GET_BALANCE,
                          SET_BALANCE,
                          ACTIVE_TIME,
                          INACTIVITY_EXTENDED,
                          FINISH_LOGO,
                          TRY_POP,
                          POP,
                          ENTER_EXIT_SECTION,
                          EXTENSION_MODE,
                          IS_EXTENDED,
                          PSEUDO_DEVICE_ID};
}

// Passes two floats the way AArch64 does, in the low 32 bits of v0 and v1. The argument list of
// call() fills integer registers, so the Cpu is prepared by hand and the list stays empty. The
// memcpy moves the bit pattern; assigning the float directly to an integer would convert its
// value, turning 0.25 into 0 in place of 0x3E800000.
static void set_balance(const OverrideWindow &w, float first, float second)
{
    Cpu cpu = {};
    uint32_t bits[2];
    memcpy(&bits[0], &first, 4);
    memcpy(&bits[1], &second, 4);
    cpu.v[0] = bits[0];
    cpu.v[1] = bits[1];
    w.call(&cpu, SET_BALANCE, {});
}

TEST(OvSystemOperationMode, DockedAndHandheldAnswerTheModesAndTheExport)
{
    // The third row leaves the setting out and must match the docked row, which fixes docked as
    // the default. The operation mode, the performance mode and ov_handheld() all follow from the
    // same setting, so each row checks that they agree.
    const struct {
        const char *mode; // NULL: the table default
        uint64_t operation, performance;
        int handheld;
        const char *logged;
    } cases[] = {
        {"docked", 1, 1, 0, "docked (performance boost)"},
        {"handheld", 0, 0, 1, "handheld (performance normal)"},
        {NULL, 1, 1, 0, "docked (performance boost)"},
    };
    for (const auto &c : cases) {
        std::vector<Setting> settings;
        if (c.mode)
            settings.push_back({"ZYQ_OPERATION_MODE", c.mode});
        ChildResult r = run_case(settings, [&] {
            OverrideWindow w = system_window();
            EXPECT_EQ(w.call(OPERATION_MODE), c.operation);
            EXPECT_EQ(w.call(PERFORMANCE_MODE), c.performance);
            EXPECT_EQ(ov_handheld(), c.handheld);
            // The setting is switched to the opposite mode after the first answers. ov_handheld()
            // must not follow it, or the game and the host side could disagree about the mode in
            // the middle of a run.
            cfg_set("ZYQ_OPERATION_MODE", c.handheld ? "docked" : "handheld");
            EXPECT_EQ(ov_handheld(), c.handheld) << "decided once for the run";
        });
        expect_child_passed(r);
        std::string line = std::string("oe: operation mode reported to the game: ") + c.logged;
        // The second search starts one character after the first hit and must find nothing. If the
        // line is missing altogether, at is npos and at + 1 wraps to 0, so the second search
        // covers the whole text and only the first check fails.
        size_t at = r.err.find(line);
        EXPECT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << "logged once";
    }
}

TEST(OvSystemOperationMode, AnyOtherSpellingEndsTheProcess)
{
    // The comparison is exact: a capital letter or a trailing space is refused and not quietly
    // taken as the default. The setting is judged when a mode is asked for, which is why the child
    // has to make a call to reach the error.
    for (const char *mode : {"Docked", "handheld "})
        expect_child_fatal(
            run_case({{"ZYQ_OPERATION_MODE", mode}}, [] { system_window().call(OPERATION_MODE); }),
            std::string("ZYQ_OPERATION_MODE must be docked or handheld, not '") + mode + "'");
}

TEST(OvSystemFocus, TheGameStaysInFocusUnlessFocusIsNotAssumed)
{
    // oe_set_focus() returns 1 if the state changed and 0 if not. Without the setting, focus is
    // assumed, so losing it changes nothing and the game keeps reading state 1.
    expect_child_passed(run_case({}, [] {
        OverrideWindow w = system_window();
        EXPECT_EQ(w.call(FOCUS_STATE), 1u);
        EXPECT_EQ(oe_set_focus(1), 0);
        EXPECT_EQ(oe_set_focus(0), 0);
        EXPECT_EQ(w.call(FOCUS_STATE), 1u);
    }));
    expect_child_passed(run_case({{"ZYQ_ASSUME_FOCUS", "0"}}, [] {
        OverrideWindow w = system_window();
        // With the assumption switched off, the first loss of focus already counts as a change,
        // which shows that the run starts in focus. The game reads 2 while focus is lost and 1
        // once it is back, and a repeated loss returns 0.
        EXPECT_EQ(oe_set_focus(0), 1);
        EXPECT_EQ(w.call(FOCUS_STATE), 2u);
        EXPECT_EQ(oe_set_focus(0), 0) << "no change";
        EXPECT_EQ(oe_set_focus(1), 1);
        EXPECT_EQ(w.call(FOCUS_STATE), 1u);
    }));
}

TEST(OvSystemFocus, HandlingModesZeroToThreeAreAccepted)
{
    ChildResult r = run_case({}, [] {
        OverrideWindow w = system_window();
        for (uint64_t mode : {0, 1, 2, 3})
            w.call(FOCUS_MODE, {mode});
    });
    expect_child_passed(r);
    for (const char *mode : {"0", "1", "2", "3"})
        EXPECT_NE(r.err.find(std::string("oe: focus handling mode ") + mode + " from "),
                  std::string::npos)
            << r.err;
    // The mode is read as a signed 32-bit value, so 4 is just above the accepted range and
    // 0xFFFFFFFF is reported as -1. Each fatal call gets a child of its own, because the process
    // ends with it.
    expect_child_fatal(run_case({}, [] { system_window().call(FOCUS_MODE, {4}); }),
                       "nn::oe::SetFocusHandlingMode: unknown mode 4");
    expect_child_fatal(run_case({}, [] { system_window().call(FOCUS_MODE, {0xFFFFFFFF}); }),
                       "nn::oe::SetFocusHandlingMode: unknown mode -1");
}

TEST(OvSystemFocus, InBootModeTheHandlingModeIsACheckpoint)
{
    ChildResult r = run_case({}, [] {
        // The boot flag is set before the window is built and the call is made. In this mode the
        // call reports a checkpoint in place of the usual focus line, and the child must still end
        // with success.
        rt_config_edit()->boot = 1;
        system_window().call(FOCUS_MODE, {1});
    });
    expect_child_passed(r);
    EXPECT_NE(r.err.find("boot: checkpoint reached (SetFocusHandlingMode)"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("oe: focus handling mode"), std::string::npos);
}

TEST(OvSystemMessages, ThirtyThreePushesKeepTheFirstThirtyTwoInOrder)
{
    expect_child_passed(run_case({}, [] {
        OverrideWindow w = system_window();
        // The ring holds 32 messages, so of 101 to 133 the last one finds no room. The newest
        // message is the one lost, not the oldest: the pops below return 101 to 132 in order.
        for (uint32_t m = 1; m <= 33; m++)
            oe_push_message(100 + m);
        uint32_t message = 0;
        for (uint32_t m = 1; m <= 32; m++) {
            // The function returns a bool, and the AArch64 calling convention defines only its low
            // byte, so the rest of x0 is masked off before the comparison.
            EXPECT_EQ(w.call(TRY_POP, {guest_addr(&message)}) & 0xFF, 1u);
            EXPECT_EQ(message, 100 + m);
        }
        message = 7;
        EXPECT_EQ(w.call(TRY_POP, {guest_addr(&message)}), 0u) << "the 33rd was dropped";
        EXPECT_EQ(message, 7u);
        // After 32 pushes and 32 pops the ring positions have gone round once. This push and pop
        // show that they still agree. The pop does not block, because the message is already
        // there.
        oe_push_message(OE_MESSAGE_FOCUS_CHANGED);
        EXPECT_EQ(w.call(POP), 15u) << "the ring goes on after it wrapped";
    }));
}

TEST(OvSystemMessages, TryPopOfAnEmptyRingAndWithANullTarget)
{
    expect_child_passed(run_case({}, [] {
        OverrideWindow w = system_window();
        uint32_t message = 0xABCD;
        EXPECT_EQ(w.call(TRY_POP, {guest_addr(&message)}), 0u);
        EXPECT_EQ(message, 0xABCDu) << "an empty ring leaves the target";
        oe_push_message(31);
        oe_push_message(32);
        // With no target, 31 is still removed from the ring and is lost to the caller. The next
        // pop therefore delivers 32, not 31.
        EXPECT_EQ(w.call(TRY_POP, {0}), 1u) << "a null target still takes the message";
        EXPECT_EQ(w.call(TRY_POP, {guest_addr(&message)}), 1u);
        EXPECT_EQ(message, 32u);
    }));
}

// pop_on_guest_main() is a plain function that gets nothing but a Cpu, so it can't capture the
// test's variables. The window goes in and the measurements come out through these statics. The
// test reads them only after kern_run_on_guest_main() has returned, and the window it points to
// must live until then.
static const OverrideWindow *blocking_window;
static uint64_t blocking_message, blocking_ns;
static int core_held_after;

// Starts a thread that pushes 33 after 50 ms and meanwhile pops from the empty ring, so the pop
// has to wait. The core is checked directly after the pop returns, before anything else could take
// it. The join is required: destroying a std::thread that is still joinable ends the process.
static void pop_on_guest_main(Cpu *cpu)
{
    std::thread late([] {
        plat_sleep_ms(50);
        oe_push_message(33);
    });
    uint64_t t0 = kern_now_ns();
    blocking_message = blocking_window->call(cpu, POP, {});
    blocking_ns = kern_now_ns() - t0;
    core_held_after = kern_core_held();
    late.join();
}

TEST(OvSystemMessagesThreads, PopBlocksOnTheGuestMainThreadUntilAHostThreadPushes)
{
    expect_child_passed(run_case({}, [] {
        OverrideWindow w = system_window();
        blocking_window = &w;
        kern_run_on_guest_main(pop_on_guest_main);
        EXPECT_EQ(blocking_message, 33u);
        // The bound is 40 ms and not the full 50, because the clock is read after the other thread
        // has started and part of its sleep may already be over. A pop that did not block would
        // return far sooner.
        EXPECT_GE(blocking_ns, 40000000u);
        EXPECT_EQ(core_held_after, 1) << "the core is taken back after the wait";
    }));
}

TEST(OvSystemMessagesThreads, PopsOnSeveralThreadsLoseAndRepeatNothing)
{
    expect_child_passed(run_case({}, [] {
        OverrideWindow w = system_window();
        // Four poppers take 200 messages each, 800 in all, which is exactly the number pushed. If
        // one were dropped, some popper would wait forever on an empty ring, so the pusher has to
        // keep the ring from filling up.
        enum { POPPERS = 4, EACH = 200, AHEAD = 16 };
        std::vector<uint64_t> got[POPPERS];
        std::atomic<uint32_t> popped{0};
        std::vector<std::thread> poppers;
        for (int p = 0; p < POPPERS; p++)
            poppers.emplace_back([&, p] {
                for (int i = 0; i < EACH; i++) {
                    // Each thread appends only to its own vector, so these need no lock, and they
                    // are read only after the joins. The counter goes up after the pop has
                    // returned, so it can lag behind the ring but never run ahead of it; the
                    // pusher may wait a little too long but can't overfill.
                    got[p].push_back(w.call(POP));
                    popped++;
                }
            });
        // The ring holds 32: the pusher stays at most 16 ahead, so nothing is dropped.
        for (uint32_t m = 0; m < POPPERS * EACH; m++) {
            // No more messages can have been popped than the m pushed so far, so the unsigned
            // difference does not wrap. A push happens only while it is below 16, which leaves at
            // most 16 messages unaccounted for, half of what the ring holds.
            while (m - popped.load() >= AHEAD)
                plat_sleep_ms(1);
            oe_push_message(m);
        }
        for (std::thread &t : poppers)
            t.join();
        std::vector<int> seen(POPPERS * EACH);
        // Each message is its own index from 0 to 799. A count of 0 means it was lost and 2 that
        // it was delivered twice; at() throws for a value that was never pushed, where [] would
        // write outside the vector.
        for (const auto &g : got)
            for (uint64_t m : g)
                seen.at(m)++;
        for (size_t m = 0; m < seen.size(); m++)
            EXPECT_EQ(seen[m], 1) << "message " << m;
    }));
}

TEST(OvSystemBalance, ValuesInRangeAreKeptAndReadBack)
{
    expect_child_passed(run_case({}, [] {
        OverrideWindow w = system_window();
        float first = -1, second = -1;
        // Both variables start at -1, a value outside the valid range, so reading 1.0 proves that
        // it was written. The balance is 1.0 on both sides until the game sets it.
        w.call(GET_BALANCE, {guest_addr(&first), guest_addr(&second)});
        EXPECT_EQ(first, 1.0f);
        EXPECT_EQ(second, 1.0f);
        // 1.0 and 0.0 are the ends of the range and both are accepted. All values in this test are
        // exact in binary, so comparing them with == is sound.
        set_balance(w, 1.0f, 0.0f);
        w.call(GET_BALANCE, {guest_addr(&first), guest_addr(&second)});
        EXPECT_EQ(first, 1.0f);
        EXPECT_EQ(second, 0.0f);
        set_balance(w, 0.25f, 0.75f);
        first = -1;
        w.call(GET_BALANCE, {guest_addr(&first), 0});
        EXPECT_EQ(first, 0.25f) << "a null pointer skips only its own value";
        w.call(GET_BALANCE, {0, guest_addr(&second)});
        EXPECT_EQ(second, 0.75f);
    }));
}

TEST(OvSystemBalance, ValuesOutOfRangeEndTheProcess)
{
    const struct {
        float first, second;
        const char *shown;
    } cases[] = {
        {1.5f, 0.5f, "1.5/0.5"},   {0.5f, 1.5f, "0.5/1.5"}, {-0.1f, 0.5f, "-0.1/0.5"},
        {0.5f, -0.1f, "0.5/-0.1"}, {NAN, 0.5f, "nan/0.5"},
    };
    for (const auto &c : cases)
        expect_child_fatal(run_case({}, [&] { set_balance(system_window(), c.first, c.second); }),
                           std::string("nn::oe::SetExpectedVolumeBalance: balance ") + c.shown +
                               " out of range");
}

TEST(OvSystemPerformance, RequestsAreLoggedAndUnknownModesEndTheProcess)
{
    ChildResult r = run_case({}, [] {
        OverrideWindow w = system_window();
        // Only the mode is checked; the configuration is not judged and appears in the log in
        // hexadecimal. Modes 0 and 1 are accepted here and 2 is fatal, while the CPU boost mode
        // also accepts 2 and fails from 3 on.
        w.call(PERFORMANCE_CONFIG, {1, 0x92220008});
        w.call(PERFORMANCE_CONFIG, {0, 0x20004});
        for (uint64_t mode : {0, 1, 2})
            w.call(CPU_BOOST, {mode});
    });
    expect_child_passed(r);
    EXPECT_NE(r.err.find("oe: performance request mode 1 configuration 0x92220008: the host OS "
                         "schedules the CPU"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("oe: performance request mode 0 configuration 0x20004"),
              std::string::npos);
    expect_child_fatal(run_case({}, [] { system_window().call(PERFORMANCE_CONFIG, {2, 0}); }),
                       "nn::oe::SetPerformanceConfiguration: invalid mode 2");
    expect_child_fatal(run_case({}, [] { system_window().call(CPU_BOOST, {3}); }),
                       "nn::oe::SetCpuBoostMode: unknown mode 3");
    // The boost mode is read as signed, so a check against the upper limit alone would let this
    // value pass as -1.
    expect_child_fatal(run_case({}, [] { system_window().call(CPU_BOOST, {0xFFFFFFFF}); }),
                       "nn::oe::SetCpuBoostMode: unknown mode -1");
}

TEST(OvSystemAnswers, ConstantAnswersAndTheRecordsTheyFill)
{
    ChildResult r = run_case({}, [] {
        OverrideWindow w = system_window();
        // The answer is -1 across the full 64 bits. A 32-bit -1 would leave the upper half of x0
        // at zero and fail this comparison.
        EXPECT_EQ(w.call(PREVIOUS_PROGRAM), UINT64_MAX);
        EXPECT_EQ(w.call(APPLET_ARUID), 1u);
        EXPECT_EQ(w.call(AM_ARUID), 1u);
        EXPECT_EQ(w.call(EXTENSION_MODE, {UNTOUCHED}), 0u);
        EXPECT_EQ(w.call(IS_EXTENDED, {UNTOUCHED}), 0u);
        // These seven leave x0 as it was. Some of them also write a log line, which the parent
        // looks for after the child has ended.
        for (const char *nothing :
             {ENABLE_SCREENSHOT, RESUME_ENABLED, INACTIVITY_EXTENDED, ENTER_EXIT_SECTION,
              APM_INITIALIZE, INITIALIZE_APPLET, FINISH_LOGO})
            EXPECT_EQ(w.call(nothing, {UNTOUCHED}), UNTOUCHED) << nothing;

        // There is never a launch parameter: the answer is false and the size is set to 0, which
        // the starting value of 99 makes visible. A null size pointer is accepted and only skips
        // that write.
        uint64_t size = 99;
        uint8_t parameter[16] = {};
        EXPECT_EQ(w.call(LAUNCH_PARAMETER, {guest_addr(&size), guest_addr(parameter), 16}) & 0xFF,
                  0u);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(w.call(LAUNCH_PARAMETER, {0, 0, 0}), 0u);

        // The record is 16 bytes: five characters of text and eleven zeros. The buffer is larger
        // and filled with 0xEE, so the comparison shows that the padding was really written, and
        // byte 16 shows that nothing went past the end.
        uint8_t version[20];
        memset(version, 0xEE, sizeof version);
        EXPECT_EQ(w.call(DISPLAY_VERSION, {0}), 0u) << "a null pointer does nothing";
        w.call(DISPLAY_VERSION, {guest_addr(version)});
        EXPECT_EQ(memcmp(version, "3.0.1\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
        EXPECT_EQ(version[16], 0xEE);

        // The id fills all 16 bytes with characters, so there is no room for a terminator. The
        // 17th byte catches a string copy that would add one and write past the caller's record.
        uint8_t id[17];
        memset(id, 0xEE, sizeof id);
        EXPECT_EQ(w.call(PSEUDO_DEVICE_ID, {guest_addr(id)}), guest_addr(id)) << "x0 stays";
        EXPECT_EQ(memcmp(id, "jyv-recomp-host1", 16), 0);
        EXPECT_EQ(id[16], 0xEE) << "no terminating zero";
        EXPECT_EQ(w.call(PSEUDO_DEVICE_ID, {0}), 0u);
    });
    expect_child_passed(r);
    for (const char *line : {"[host] apm: the host schedules the CPU\n",
                             "[host] oe: applet interfaces: the host process needs none\n",
                             "[host] oe: the game finished its startup logo\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line;
}

TEST(OvSystemAnswers, ActiveTimeGrowsInNanosecondsSinceTheProgramWasLoaded)
{
    expect_child_passed(run_case({}, [] {
        OverrideWindow w = system_window();
        int64_t t1 = (int64_t)w.call(ACTIVE_TIME);
        plat_sleep_ms(2);
        int64_t t2 = (int64_t)w.call(ACTIVE_TIME);
        EXPECT_GT(t1, 0);
        // A sleep of 2 ms must add at least 2000000, which fixes the unit: a count in microseconds
        // would grow by only about 2000 and fail.
        EXPECT_GE(t2 - t1, 2000000);
        // The test program has not run for an hour: the count starts at its load.
        EXPECT_LT(t2, (int64_t)3600 * 1000000000);
    }));
}

TEST(OvSystemObservers, InitializeIsLoggedAndRunsTheGamesOwnDefinition)
{
    ChildResult r = run_case({}, [] {
        lifted_link();
        OverrideWindow w{};
        w.observe(OE_INITIALIZE, LIFTED_ADD);
        EXPECT_EQ(w.call(OE_INITIALIZE, {2, 3}), 5u);
    });
    expect_child_passed(r);
    EXPECT_NE(r.err.find("[host] oe: application environment: a local host process\n"),
              std::string::npos)
        << r.err;
}

// The services the diagnostic probe calls by their guest symbols, and the observers it expects:
// the unit's records must answer each of them.
TEST(OvSystemRecords, EveryServiceTheProbeCallsHasAnOverride)
{
    // The symbols are only looked up and not called, so this test builds no window and runs in the
    // test process itself. Some long names are split over several literals, which the compiler
    // joins. A comma added between the pieces would turn one name into two that do not exist.
    static const char *const probed[] = {
        "_ZN2nn2oe18GetDesiredLanguageEv",
        "_ZN2nn8settings29GetAvailableLanguageCodeCountEv",
        "_ZN2nn8settings25GetAvailableLanguageCodesEPNS0_12LanguageCodeEi",
        "_ZN2nn2oe27SetPerformanceConfigurationENS0_15PerformanceModeEi",
        "_ZN2nn2oe15SetCpuBoostModeENS0_12CpuBoostModeE",
        "_ZN2nn2oe16GetOperationModeEv",
        "_ZN2nn2oe18GetPerformanceModeEv",
        "_ZN2nn2oe20SetFocusHandlingModeENS0_17FocusHandlingModeE",
        "_ZN2nn2oe20GetCurrentFocusStateEv",
        "_ZN2nn2oe28SetResumeNotificationEnabledEb",
        "_ZN2nn2oe42SetOperationModeChangedNotificationEnabledEb",
        "_ZN2nn2oe44SetPerformanceModeChangedNotificationEnabledEb",
        "_ZN2nn6applet23GetPreviousProgramIndexEv",
        "_ZN2nn6applet23GetAppletResourceUserIdEv",
        "_ZN2nn2am23GetAppletResourceUserIdEv",
        "_ZN2nn2oe21TryPopLaunchParameterEPmPvm",
        "_ZN2nn2oe24GetExpectedVolumeBalanceEPfS1_",
        "_ZN2nn2oe24SetExpectedVolumeBalanceEff",
        "_ZN2nn2oe25GetProgramTotalActiveTimeEv",
        "_ZN2nn2oe38SetUserInactivityDetectionTimeExtendedEb",
        "_ZN2nn2oe44SetUserInactivityDetectionTimeExtendedUnsafeEb",
        "_ZN2nn2oe17FinishStartupLogoEv",
        "_ZN2nn2oe25TryPopNotificationMessageEPj",
        "_ZN2nn2oe22PopNotificationMessageEv",
        "_ZN2nn5prepo10PlayReport4SaveEv",
        "_ZN2nn5prepo10PlayReport4SaveERKNS_7account3UidE",
        "_ZN2nn5prepo28RequestImmediateTransmissionEv",
        "_ZN2nn5prepo27AddInternetConnectionStatusEPNS0_10PlayReportEPKcS4_S4_",
        "_ZN2nn3nfp10InitializeEv",
        "_ZN2nn3nfp8FinalizeEv",
        "_ZN2nn3nfp8GetStateEv",
        "_ZN2nn3nfp11ListDevicesEPNS0_12DeviceHandleEPii",
        "_ZN2nn3nfp29AttachAvailabilityChangeEventEPNS_2os15SystemEventTypeE",
        "_ZN2nn3nfp14GetDeviceStateERKNS0_12DeviceHandleE",
        "_ZN2nn3nfp5MountERKNS0_12DeviceHandleENS0_9ModelTypeENS0_11MountTargetE",
        "_ZN2nn3nfp9GetNpadIdEPjRKNS0_12DeviceHandleE",
        "_ZN2nn3nfp19AttachActivateEventEPNS_2os15SystemEventTypeERKNS0_12DeviceHandleE",
        "_ZN2nn3nfp21AttachDeactivateEventEPNS_2os15SystemEventTypeERKNS0_12DeviceHandleE",
        "_ZN2nn3nfp14StartDetectionERKNS0_12DeviceHandleE",
        "_ZN2nn3nfp13StopDetectionERKNS0_12DeviceHandleE",
        "_ZN2nn3nfp10GetTagInfoEPNS0_7TagInfoERKNS0_12DeviceHandleE",
        "_ZN2nn3nfp12GetModelInfoEPNS0_9ModelInfoERKNS0_12DeviceHandleE",
        "_ZN2nn3err9ShowErrorENS_6ResultE",
        "nndiagStartup",
        "_ZN2nn3aoc10InitializeEv",
        "_ZN2nn3aoc16ListAddOnContentEPiii",
        "_ZN2nn3err26InitializeContextWriterApiEv",
        "_ZN2nn4pctl10InitializeEv",
        "_ZN2nn4diag34InitializeApplicationAbortObserverEv",
        "_ZN2nn7account10InitializeEv",
        "_ZN2nn7account22TryOpenPreselectedUserEPNS0_10UserHandleE",
        "_ZN2nn7account9CloseUserERKNS0_10UserHandleE",
        "_ZN2nn7account9GetUserIdEPNS0_3UidERKNS0_10UserHandleE",
        "_ZN2nn7account16GetUserExistenceEPbRKNS0_3UidE",
        "_ZN2nn7account11GetNicknameEPNS0_8NicknameERKNS0_3UidE",
        "_ZN2nn4time10InitializeEv",
        "_ZN2nn4time8FinalizeEv",
        "_ZN2nn4time13IsInitializedEv",
        "_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE",
        "_ZN2nn4time26StandardNetworkSystemClock14GetCurrentTimeEPNS0_9PosixTimeE",
        "_ZN2nn4time19StandardSteadyClock3nowEv",
        "_ZN2nn4time14ToCalendarTimeEPNS0_12CalendarTimeEPNS0_22CalendarAdditionalInfoERKNS0_"
        "9PosixTimeE",
        "_ZN2nn4time19ToCalendarTimeInUtcERKNS0_9PosixTimeE",
        "_ZN2nn4time18ToPosixTimeFromUtcERKNS0_12CalendarTimeE",
        "_ZN2nn4time13ClockSnapshotC1Ev",
        "_ZN2nn4time13ClockSnapshot29CreateWithStandardSystemClockEPS1_",
        "_ZN2nn4time20CalculateSpanBetweenEPNS_8TimeSpanERKNS0_13ClockSnapshotES5_",
        "_ZN2nn4time48CalculateStandardUserSystemClockDifferenceByUserERKNS0_13ClockSnapshotES3_",
        "_ZN2nn4time39ClaimPeriodicBenefitWithUserSystemClockEPNS0_"
        "27PeriodicBenefitClaimContextERKNS0_13ClockSnapshotERKNS_8TimeSpanES8_PKNS0_"
        "25CheckCalendarTimeCallbackE",
        "_ZN2nn4time6detail56GetStandardUserSystemClockAutomaticCorrectionUpdatedTimeEPNS0_"
        "20SteadyClockTimePointE",
        "_ZN2nn4time6detail35GetDeviceLocationNameAndUpdatedTimeEPNS0_12LocationNameEPNS0_"
        "20SteadyClockTimePointE",
        "_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE",
        "_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE",
        "_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE",
    };
    // The test uses EXPECT and names the symbol, so one run lists every service without an
    // override and does not stop at the first.
    for (const char *symbol : probed)
        EXPECT_NE(hostfn_override(symbol), nullptr) << symbol;
    // Observers are found through a lookup of their own, because they run beside the game's
    // definition where an override takes its place. Finding one of these names among the overrides
    // would not satisfy this check.
    for (const char *symbol : {"_ZN2nn2oe10InitializeEv", "_ZN2nn2os21AllocateAddressRegionEPmm",
                               "_ZN2nn2os19AllocateMemoryPagesEmm", "nnosInitialize",
                               "nninitInitializeSdkModule", "nninitStartup", "nnMain"})
        EXPECT_NE(hostfn_observer(symbol), nullptr) << symbol;
}

} // namespace ov_system_test
