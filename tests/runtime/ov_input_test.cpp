// The pad service overrides, called through the host-function window on guest memory: the
// override table's symbols, the one connected controller in docked and handheld operation, pad
// states from the pad polling, idle touch screen, mouse and keyboard states, device handles,
// vibration devices, the motors' mix and rate limits on a fake clock, the six-axis states from
// the fusion, the trace, and the game's misuses that end the process.
//
// The overrides keep their state for the process, so every case runs in a child with a
// recording pad.
#include <cxxabi.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/kern.h"
#include "core/rt_core.h"
#include "runtime/hostfn.h"
#include "runtime/input.h"
#include "tests/support/guest_arena.h"
#include "tests/support/override_window.h"
#include "tests/support/pad_recorder.h"
#include "tests/support/settings.h"

// The names of this file, apart from those of the other test files of its batch.
namespace ov_input_test
{

// Calls the nn::hid overrides as guest code would and checks x0, the guest memory they write, the
// motor commands they send and the lines they log. hid() turns a short key into a mangled symbol
// through this table and calls it through window(); Guest supplies the memory behind pointer
// arguments. PadRecorder stands in for the physical pad, feeding button and stick state in and
// collecting rumble commands, while kern_test_clock() sets the time the overrides see. Cases that
// expect live controller states need the set-up calls first, and they run in a child under chosen
// settings.
static const struct {
    const char *key, *symbol, *signature;
} HID[] = {
    {"InitializeNpad", "_ZN2nn3hid14InitializeNpadEv", "nn::hid::InitializeNpad()"},
    {"SetSupportedNpadIdType", "_ZN2nn3hid22SetSupportedNpadIdTypeEPKjm",
     "nn::hid::SetSupportedNpadIdType(unsigned int const*, unsigned long)"},
    {"SetSupportedNpadStyleSet",
     "_ZN2nn3hid24SetSupportedNpadStyleSetENS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE",
     "nn::hid::SetSupportedNpadStyleSet(nn::util::BitFlagSet<32, nn::hid::NpadStyleTag>)"},
    {"GetNpadStyleSet", "_ZN2nn3hid15GetNpadStyleSetERKj",
     "nn::hid::GetNpadStyleSet(unsigned int const&)"},
    {"GetNpadStates.FullKey", "_ZN2nn3hid13GetNpadStatesEPNS0_16NpadFullKeyStateEiRKj",
     "nn::hid::GetNpadStates(nn::hid::NpadFullKeyState*, int, unsigned int const&)"},
    {"GetNpadStates.JoyDual", "_ZN2nn3hid13GetNpadStatesEPNS0_16NpadJoyDualStateEiRKj",
     "nn::hid::GetNpadStates(nn::hid::NpadJoyDualState*, int, unsigned int const&)"},
    {"GetNpadStates.JoyLeft", "_ZN2nn3hid13GetNpadStatesEPNS0_16NpadJoyLeftStateEiRKj",
     "nn::hid::GetNpadStates(nn::hid::NpadJoyLeftState*, int, unsigned int const&)"},
    {"GetNpadStates.JoyRight", "_ZN2nn3hid13GetNpadStatesEPNS0_17NpadJoyRightStateEiRKj",
     "nn::hid::GetNpadStates(nn::hid::NpadJoyRightState*, int, unsigned int const&)"},
    {"GetNpadStates.Handheld", "_ZN2nn3hid13GetNpadStatesEPNS0_17NpadHandheldStateEiRKj",
     "nn::hid::GetNpadStates(nn::hid::NpadHandheldState*, int, unsigned int const&)"},
    {"GetNpadState.FullKey", "_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj",
     "nn::hid::GetNpadState(nn::hid::NpadFullKeyState*, unsigned int const&)"},
    {"GetNpadState.Handheld", "_ZN2nn3hid12GetNpadStateEPNS0_17NpadHandheldStateERKj",
     "nn::hid::GetNpadState(nn::hid::NpadHandheldState*, unsigned int const&)"},
    {"GetNpadState.JoyDual", "_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyDualStateERKj",
     "nn::hid::GetNpadState(nn::hid::NpadJoyDualState*, unsigned int const&)"},
    {"InitializeTouchScreen", "_ZN2nn3hid21InitializeTouchScreenEv",
     "nn::hid::InitializeTouchScreen()"},
    {"GetTouchScreenStates",
     "_ZN2nn3hid20GetTouchScreenStatesILm16EEEiPNS0_16TouchScreenStateIXT_EEEi",
     "int nn::hid::GetTouchScreenStates<16ul>(nn::hid::TouchScreenState<16ul>*, int)"},
    {"SetNpadJoyHoldType", "_ZN2nn3hid18SetNpadJoyHoldTypeENS0_15NpadJoyHoldTypeE",
     "nn::hid::SetNpadJoyHoldType(nn::hid::NpadJoyHoldType)"},
    {"DisconnectNpad", "_ZN2nn3hid14DisconnectNpadERKj",
     "nn::hid::DisconnectNpad(unsigned int const&)"},
    {"ShowControllerSupport",
     "_ZN2nn3hid21ShowControllerSupportEPNS0_27ControllerSupportResultInfoERKNS0_"
     "20ControllerSupportArgE",
     "nn::hid::ShowControllerSupport(nn::hid::ControllerSupportResultInfo*, "
     "nn::hid::ControllerSupportArg const&)"},
    {"InitializeMouse", "_ZN2nn3hid15InitializeMouseEv", "nn::hid::InitializeMouse()"},
    {"InitializeKeyboard", "_ZN2nn3hid18InitializeKeyboardEv", "nn::hid::InitializeKeyboard()"},
    {"GetMouseStates", "_ZN2nn3hid14GetMouseStatesEPNS0_10MouseStateEi",
     "nn::hid::GetMouseStates(nn::hid::MouseState*, int)"},
    {"GetKeyboardState", "_ZN2nn3hid16GetKeyboardStateEPNS0_13KeyboardStateE",
     "nn::hid::GetKeyboardState(nn::hid::KeyboardState*)"},
    {"GetVibrationDeviceHandles",
     "_ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_"
     "4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE",
     "nn::hid::GetVibrationDeviceHandles(nn::hid::VibrationDeviceHandle*, int, unsigned int "
     "const&, nn::util::BitFlagSet<32, nn::hid::NpadStyleTag>)"},
    {"GetSixAxisSensorHandles",
     "_ZN2nn3hid23GetSixAxisSensorHandlesEPNS0_19SixAxisSensorHandleEiRKjNS_"
     "4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE",
     "nn::hid::GetSixAxisSensorHandles(nn::hid::SixAxisSensorHandle*, int, unsigned int const&, "
     "nn::util::BitFlagSet<32, nn::hid::NpadStyleTag>)"},
    {"InitializeVibrationDevice",
     "_ZN2nn3hid6detail25InitializeVibrationDeviceERKNS0_21VibrationDeviceHandleE",
     "nn::hid::detail::InitializeVibrationDevice(nn::hid::VibrationDeviceHandle const&)"},
    {"SendVibrationValue",
     "_ZN2nn3hid6detail18SendVibrationValueERKNS0_21VibrationDeviceHandleERKNS0_"
     "14VibrationValueE",
     "nn::hid::detail::SendVibrationValue(nn::hid::VibrationDeviceHandle const&, "
     "nn::hid::VibrationValue const&)"},
    {"SendVibrationValues",
     "_ZN2nn3hid6detail19SendVibrationValuesEPKNS0_21VibrationDeviceHandleEPKNS0_"
     "14VibrationValueEi",
     "nn::hid::detail::SendVibrationValues(nn::hid::VibrationDeviceHandle const*, "
     "nn::hid::VibrationValue const*, int)"},
    {"GetActualVibrationValue",
     "_ZN2nn3hid6detail23GetActualVibrationValueEPNS0_14VibrationValueERKNS0_"
     "21VibrationDeviceHandleE",
     "nn::hid::detail::GetActualVibrationValue(nn::hid::VibrationValue*, "
     "nn::hid::VibrationDeviceHandle const&)"},
    {"GetVibrationDeviceInfo",
     "_ZN2nn3hid6detail22GetVibrationDeviceInfoEPNS0_19VibrationDeviceInfoERKNS0_"
     "21VibrationDeviceHandleE",
     "nn::hid::detail::GetVibrationDeviceInfo(nn::hid::VibrationDeviceInfo*, "
     "nn::hid::VibrationDeviceHandle const&)"},
    {"IsVibrationDeviceMounted",
     "_ZN2nn3hid6detail24IsVibrationDeviceMountedEPbRKNS0_21VibrationDeviceHandleE",
     "nn::hid::detail::IsVibrationDeviceMounted(bool*, nn::hid::VibrationDeviceHandle const&)"},
    {"IsVibrationPermitted", "_ZN2nn3hid6detail20IsVibrationPermittedEPb",
     "nn::hid::detail::IsVibrationPermitted(bool*)"},
    {"PermitVibration", "_ZN2nn3hid6detail15PermitVibrationEb",
     "nn::hid::detail::PermitVibration(bool)"},
    {"StartSixAxisSensor", "_ZN2nn3hid6detail18StartSixAxisSensorERKNS0_19SixAxisSensorHandleE",
     "nn::hid::detail::StartSixAxisSensor(nn::hid::SixAxisSensorHandle const&)"},
    {"StopSixAxisSensor", "_ZN2nn3hid6detail17StopSixAxisSensorERKNS0_19SixAxisSensorHandleE",
     "nn::hid::detail::StopSixAxisSensor(nn::hid::SixAxisSensorHandle const&)"},
    {"GetSixAxisSensorStates",
     "_ZN2nn3hid6detail22GetSixAxisSensorStatesEPiPNS0_18SixAxisSensorStateEiRKNS0_"
     "19SixAxisSensorHandleE",
     "nn::hid::detail::GetSixAxisSensorStates(int*, nn::hid::SixAxisSensorState*, int, "
     "nn::hid::SixAxisSensorHandle const&)"},
    {"GetSixAxisSensorState",
     "_ZN2nn3hid6detail21GetSixAxisSensorStateEPNS0_18SixAxisSensorStateERKNS0_"
     "19SixAxisSensorHandleE",
     "nn::hid::detail::GetSixAxisSensorState(nn::hid::SixAxisSensorState*, "
     "nn::hid::SixAxisSensorHandle const&)"},
};

// Eight bytes of 0x55, the same as the fill byte used for output buffers, so a 64-bit read of
// memory that was never written gives exactly this value.
static const uint64_t UNTOUCHED = 0x5555555555555555;
// Times are in nanoseconds: MS is one millisecond and T0 is ten seconds, so T0 + 12 * MS stands
// for 10.012 seconds on the fake clock.
static const uint64_t T0 = 10000000000, MS = 1000000;

// A key missing from the table is reported as a test failure, not returned as null, so a typing
// mistake in a test shows up with its name.
static const char *symbol_of(const char *key)
{
    for (const auto &h : HID)
        if (strcmp(h.key, key) == 0)
            return h.symbol;
    ADD_FAILURE() << "no such override " << key;
    return "";
}

// The first call through the window seals the registry, so every override is given its slot
// before it.
static const OverrideWindow &window(void)
{
    // A function-local static is built once per process, and C++ makes other threads wait until it
    // is ready, so the guest threads of the concurrency case can share the window.
    static const OverrideWindow w = [] {
        std::vector<const char *> symbols;
        for (const auto &h : HID)
            symbols.push_back(h.symbol);
        return OverrideWindow(symbols);
    }();
    return w;
}

// Calls the override of the key through the window; x0 starts as UNTOUCHED when no argument
// is given. Returns x0.
static uint64_t hid(const char *key, const std::vector<uint64_t> &args = {})
{
    Cpu cpu = {};
    // An override without a result leaves x0 alone, so it returns its first argument, or UNTOUCHED
    // if it had none. Tests use this to tell no result from a result of 0.
    cpu.x[0] = UNTOUCHED;
    return window().call(&cpu, symbol_of(key), args);
}

// Guest memory handed to the overrides, bump-allocated in an arena.
static const uint64_t ARENA_SIZE = 0x40000;

namespace
{

// Guest addresses are used directly as host pointers here. Allocation only moves forward and
// nothing is given back, so a test has to fit its buffers into the 0x40000 bytes of the arena. The
// cursor has no lock, which limits alloc() and its callers to one thread.
struct Guest {
    GuestArena arena{GUEST_ARENA, ARENA_SIZE};
    uint64_t next = GUEST_ARENA;

    uint64_t alloc(size_t n, uint8_t fill = 0)
    {
        uint64_t at = next;
        memset((void *)(uintptr_t)at, fill, n);
        // Rounds up to 16 so that each block starts aligned: 4 bytes take 16, and 664 bytes take
        // 672. A size of 0 takes nothing, and the next block then gets the same address.
        next += (n + 15) & ~(size_t)15;
        return at;
    }

    // Many overrides take a reference to a 32-bit id or handle, which the guest passes as an
    // address; this makes such an address from a value.
    uint64_t u32(uint32_t v)
    {
        uint64_t at = alloc(4);
        memcpy((void *)(uintptr_t)at, &v, 4);
        return at;
    }

    // Copies the raw bytes of the value, so T has to be trivially copyable, as the plain structs
    // and arrays used here are.
    template <typename T>
    uint64_t put(const T &v)
    {
        uint64_t at = alloc(sizeof v);
        memcpy((void *)(uintptr_t)at, &v, sizeof v);
        return at;
    }

    // Copies the bytes out instead of casting the pointer, so any offset can be read as any plain
    // type without alignment or aliasing trouble.
    template <typename T>
    static T get(uint64_t at)
    {
        T v;
        memcpy(&v, (const void *)(uintptr_t)at, sizeof v);
        return v;
    }
};

// Used to read the state of every controller style in these tests. It takes 40 bytes: two 64-bit
// fields, four 32-bit stick axes and two 32-bit words. An attributes value of 1 marks a connected
// controller and 0 a disconnected one.
struct NpadState {
    int64_t sampling;
    uint64_t buttons;
    int32_t lx, ly, rx, ry;
    uint32_t attributes, pad;
};

// Four floats, 16 bytes without padding, which is what allows same() to compare the raw bytes.
struct VibrationValue {
    float amp_low, freq_low, amp_high, freq_high;
};

// What a device reads back before any value was sent, for a foreign handle, and after a value that
// is not a number: both amplitudes 0, with 160 Hz and 320 Hz as the frequencies.
static const VibrationValue NEUTRAL = {0, 160, 0, 320};

} // namespace

// The comparison is by bits, not by number, so a read-back must be an exact copy; even 0 and -0
// would count as different.
static bool same(const VibrationValue &a, const VibrationValue &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// Our log lines, without what other code printed.
static bool host_logged(const ChildResult &r, const std::string &line)
{
    // The closing newline is part of the search, so a line that merely begins with the expected
    // text does not match.
    return r.err.find("[host] " + line + "\n") != std::string::npos;
}

static void expect_passed(const ChildResult &r)
{
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The mode decides which single controller exists: docked gives a full-key controller with id 0,
// handheld gives a handheld one with id 0x20.
static std::vector<Setting> docked = {{"ZYQ_OPERATION_MODE", "docked"}};
static std::vector<Setting> handheld = {{"ZYQ_OPERATION_MODE", "handheld"}};

TEST(OvInput, TheTableHoldsEveryFunctionUnderItsMangledName)
{
    // This case needs no child, since it looks the overrides up without calling any of them.
    for (const auto &h : HID) {
        // Starts at a non-zero value so that a status that was never set cannot pass for success.
        int status = 1;
        char *text = abi::__cxa_demangle(h.symbol, nullptr, nullptr, &status);
        // ASSERT rather than EXPECT, because a failed demangling returns no string to compare.
        ASSERT_EQ(status, 0) << h.symbol;
        EXPECT_STREQ(text, h.signature);
        // __cxa_demangle allocates its result with malloc when given no buffer, so the caller has
        // to free it.
        free(text);
        EXPECT_NE(hostfn_override(h.symbol), nullptr) << h.signature;
    }
}

// Game-style set-up of the controller: initialize, supported ids and styles.
static void npad_setup(Guest &g, std::vector<uint32_t> ids, uint32_t styles)
{
    hid("InitializeNpad");
    // The four spare bytes give even an empty id list a block of its own, so its address is not
    // shared with the next allocation.
    uint64_t list = g.alloc(4 * ids.size() + 4);
    memcpy((void *)(uintptr_t)list, ids.data(), 4 * ids.size());
    hid("SetSupportedNpadIdType", {list, ids.size()});
    hid("SetSupportedNpadStyleSet", {styles});
}

// The buffer is filled with 0x55 first, so a zero in the returned state was really written by the
// override. The argument order with a count of 1 suits the GetNpadStates keys; GetNpadState takes
// no count and is called directly elsewhere.
static NpadState state_of(Guest &g, const char *kind, uint32_t id, uint64_t *x0 = nullptr)
{
    uint64_t out = g.alloc(sizeof(NpadState), 0x55);
    uint64_t r = hid(kind, {out, 1, g.u32(id)});
    if (x0)
        *x0 = r;
    return Guest::get<NpadState>(out);
}

TEST(OvInput, DockedOneFullKeyPlayer)
{
    ChildResult r = run_with_settings(docked, [] {
        PadRecorder &pad = PadRecorder::install();
        pad.state.down[PAD_SOUTH] = 1; // A on an Xbox pad
        pad.state.lx = 32767;
        Guest g;
        // Styles 3 allows both full-key (bit 0) and handheld (bit 1). The docked controller still
        // reports just style 1, as the next check shows.
        npad_setup(g, {0}, 3);
        EXPECT_EQ(hid("GetNpadStyleSet", {g.u32(0)}), 1u);
        EXPECT_EQ(hid("GetNpadStyleSet", {g.u32(0x20)}), 0u);
        uint64_t x0;
        NpadState s = state_of(g, "GetNpadStates.FullKey", 0, &x0);
        EXPECT_EQ(x0, 1u);
        EXPECT_EQ(s.attributes, 1u);
        EXPECT_EQ(s.buttons, 1u);
        EXPECT_EQ(s.lx, 32767);
        EXPECT_EQ(s.pad, 0u);
        // Asking for a controller that is not connected still writes a state, with attributes and
        // buttons at 0, and still uses up a sampling number.
        NpadState other = state_of(g, "GetNpadStates.Handheld", 0x20);
        EXPECT_EQ(other.attributes, 0u);
        EXPECT_EQ(other.buttons, 0u);
        EXPECT_EQ(other.sampling, s.sampling + 1) << "every state takes the next number";
        // The connected id is used here, so it is the style alone that makes these states read as
        // disconnected.
        for (const char *joycon :
             {"GetNpadStates.JoyDual", "GetNpadStates.JoyLeft", "GetNpadStates.JoyRight"})
            EXPECT_EQ(state_of(g, joycon, 0).attributes, 0u) << joycon;
        exit_with_test_result();
    });
    expect_passed(r);
    EXPECT_TRUE(host_logged(r, "hid: controllers initialized (one connected full-key controller)"))
        << r.err;
}

TEST(OvInput, HandheldOneHandheldController)
{
    ChildResult r = run_with_settings(handheld, [] {
        PadRecorder::install().state.down[PAD_EAST] = 1; // B on an Xbox pad
        Guest g;
        // Both ids are supported, yet just 0x20 has a controller in handheld operation; id 0
        // reports no style and no live state.
        npad_setup(g, {0, 0x20}, 3);
        EXPECT_EQ(hid("GetNpadStyleSet", {g.u32(0x20)}), 2u);
        EXPECT_EQ(hid("GetNpadStyleSet", {g.u32(0)}), 0u);
        NpadState s = state_of(g, "GetNpadStates.Handheld", 0x20);
        EXPECT_EQ(s.attributes, 1u);
        // PAD_EAST arrives as bit 1, value 2, where PAD_SOUTH in the docked case arrived as bit 0,
        // value 1.
        EXPECT_EQ(s.buttons, 2u);
        EXPECT_EQ(state_of(g, "GetNpadStates.FullKey", 0).attributes, 0u);
        EXPECT_EQ(state_of(g, "GetNpadStates.FullKey", 0x20).attributes, 0u)
            << "the handheld controller has no full-key state";
        // Style set 1 drops the handheld bit, so the controller goes from live to disconnected in
        // mid-run with no other change.
        hid("SetSupportedNpadStyleSet", {1});
        EXPECT_EQ(state_of(g, "GetNpadStates.Handheld", 0x20).attributes, 0u)
            << "a game that supports only full-key controllers sees none";
        exit_with_test_result();
    });
    expect_passed(r);
    EXPECT_TRUE(host_logged(r, "hid: controllers initialized (one connected handheld controller)"));
}

TEST(OvInput, ControllerStateFollowsTheGamesSetUp)
{
    ChildResult r = run_with_settings(docked, [] {
        PadRecorder::install();
        Guest g;
        // Reading before InitializeNpad is allowed: it gives a disconnected state rather than a
        // fatal error.
        EXPECT_EQ(state_of(g, "GetNpadStates.FullKey", 0).attributes, 0u)
            << "disconnected until InitializeNpad";
        EXPECT_EQ(hid("GetNpadStyleSet", {g.u32(0)}), 0u);
        hid("InitializeNpad");
        EXPECT_EQ(hid("GetNpadStyleSet", {g.u32(0)}), 1u) << "full-key from the start";
        EXPECT_EQ(state_of(g, "GetNpadStates.FullKey", 0).attributes, 1u);
        // Disconnecting an id without a controller must leave the connected one alone.
        hid("DisconnectNpad", {g.u32(3)});
        EXPECT_EQ(state_of(g, "GetNpadStates.FullKey", 0).attributes, 1u) << "another id";
        hid("DisconnectNpad", {g.u32(0)});
        EXPECT_EQ(state_of(g, "GetNpadStates.FullKey", 0).attributes, 0u);
        EXPECT_EQ(hid("GetNpadStyleSet", {g.u32(0)}), 0u);
        // The list names ids 1 and 2 but not 0, so the controller that was disconnected stays so.
        // The next list, 1 and 0, brings it back, even though 0 is not its first entry.
        uint64_t ids = g.put(std::array<uint32_t, 2>{1, 2});
        hid("SetSupportedNpadIdType", {ids, 2});
        EXPECT_EQ(state_of(g, "GetNpadStates.FullKey", 0).attributes, 0u);
        ids = g.put(std::array<uint32_t, 2>{1, 0});
        hid("SetSupportedNpadIdType", {ids, 2});
        EXPECT_EQ(state_of(g, "GetNpadStates.FullKey", 0).attributes, 1u)
            << "naming the id again connects it";
        // A null list is accepted when the count is 0, and it leaves no controller supported. With
        // a count of 1 the same null pointer ends the process, as the misuse cases show.
        hid("SetSupportedNpadIdType", {0, 0});
        EXPECT_EQ(state_of(g, "GetNpadStates.FullKey", 0).attributes, 0u) << "an empty list";
        exit_with_test_result();
    });
    expect_passed(r);
}

TEST(OvInput, OneStateWhateverTheCount)
{
    ChildResult r = run_with_settings(docked, [] {
        PadRecorder::install();
        Guest g;
        npad_setup(g, {0}, 1);
        // Room for four states, though one will be written; the next slot keeps its 0x55 bytes to
        // prove it.
        uint64_t out = g.alloc(4 * sizeof(NpadState), 0x55);
        EXPECT_EQ(hid("GetNpadStates.FullKey", {out, 4, g.u32(0)}), 1u);
        EXPECT_EQ(Guest::get<NpadState>(out).attributes, 1u);
        EXPECT_EQ(Guest::get<uint64_t>(out + sizeof(NpadState)), UNTOUCHED) << "one state only";
        uint64_t fresh = g.alloc(sizeof(NpadState), 0x55);
        EXPECT_EQ(hid("GetNpadStates.FullKey", {fresh, 0, g.u32(0)}), 0u);
        // The count is a 32-bit int, so 0xFFFFFFFF means -1. Like 0 it returns 0 and writes
        // nothing.
        EXPECT_EQ(hid("GetNpadStates.FullKey", {fresh, 0xFFFFFFFF, g.u32(0)}), 0u)
            << "a negative count";
        EXPECT_EQ(Guest::get<uint64_t>(fresh), UNTOUCHED);
        // GetNpadState writes one state and leaves x0 as it was.
        EXPECT_EQ(hid("GetNpadState.FullKey", {fresh, g.u32(0)}), fresh);
        NpadState one = Guest::get<NpadState>(fresh);
        EXPECT_EQ(one.attributes, 1u);
        // The first successful read took number 1. The two calls with no room for a state took
        // none, so this one gets 2.
        EXPECT_EQ(one.sampling, 2);
        hid("GetNpadState.JoyDual", {fresh, g.u32(0)});
        EXPECT_EQ(Guest::get<NpadState>(fresh).attributes, 0u);
        hid("GetNpadState.Handheld", {fresh, g.u32(0x20)});
        // The JoyDual read before it took number 3 although that style is not connected, which
        // leaves 4 for this one.
        EXPECT_EQ(Guest::get<NpadState>(fresh).sampling, 4);
        exit_with_test_result();
    });
    expect_passed(r);
}

TEST(OvInput, IdleTouchMouseAndKeyboard)
{
    ChildResult r = run_with_settings(docked, [] {
        PadRecorder::install();
        Guest g;
        hid("InitializeTouchScreen");
        // The state is 656 bytes long, and the 8 bytes behind it act as a guard against writing
        // too far.
        uint64_t touch = g.alloc(656 + 8, 0x55);
        EXPECT_EQ(hid("GetTouchScreenStates", {touch, 1}), 1u);
        EXPECT_EQ(Guest::get<int64_t>(touch), 1);
        for (uint64_t at = touch + 8; at < touch + 656; at += 8)
            EXPECT_EQ(Guest::get<uint64_t>(at), 0u) << at - touch;
        EXPECT_EQ(Guest::get<uint64_t>(touch + 656), UNTOUCHED);
        EXPECT_EQ(hid("GetTouchScreenStates", {touch, 0}), 0u);
        // A null output is harmless here, returning 0 just as a zero count does. The mouse and pad
        // reads are stricter and treat a null output as fatal.
        EXPECT_EQ(hid("GetTouchScreenStates", {0, 1}), 0u);
        EXPECT_EQ(hid("GetTouchScreenStates", {touch, 1}), 1u);
        // The two calls that returned 0 in between took no number, so the second real read gets 2.
        EXPECT_EQ(Guest::get<int64_t>(touch), 2) << "touch numbers of their own";
        // This pad read takes number 1 from the counter that pad, mouse and keyboard share, which
        // is why the mouse gets 2 and the keyboard 3 below. The touch reads before it did not move
        // that counter.
        state_of(g, "GetNpadStates.FullKey", 0);
        hid("InitializeMouse");
        hid("InitializeKeyboard");
        // Room for three states of 40 bytes. One is written and reported, and the guard check
        // reads the start of the second slot.
        uint64_t mouse = g.alloc(3 * 40, 0x55);
        EXPECT_EQ(hid("GetMouseStates", {mouse, 3}), 1u);
        EXPECT_EQ(Guest::get<int64_t>(mouse), 2) << "the pad's counter goes on";
        for (uint64_t at = mouse + 8; at < mouse + 40; at += 4)
            EXPECT_EQ(Guest::get<uint32_t>(at), 0u);
        EXPECT_EQ(Guest::get<uint64_t>(mouse + 40), UNTOUCHED);
        EXPECT_EQ(hid("GetMouseStates", {mouse, 0}), 0u);
        uint64_t keyboard = g.alloc(48 + 8, 0x55);
        EXPECT_EQ(hid("GetKeyboardState", {keyboard}), keyboard) << "no result";
        EXPECT_EQ(Guest::get<int64_t>(keyboard), 3);
        for (uint64_t at = keyboard + 8; at < keyboard + 48; at += 8)
            EXPECT_EQ(Guest::get<uint64_t>(at), 0u);
        EXPECT_EQ(Guest::get<uint64_t>(keyboard + 48), UNTOUCHED);
        EXPECT_EQ(hid("SetNpadJoyHoldType", {1}), 1u);
        // Just the low 32 bits are looked at, and they are 0 here, a valid type. x0 comes back
        // with its upper half intact, since the call has no result.
        EXPECT_EQ(hid("SetNpadJoyHoldType", {0xFFFFFFFF00000000}), 0xFFFFFFFF00000000)
            << "the hold type is a 32-bit word";
        uint64_t info = g.alloc(8, 0x55);
        EXPECT_EQ(hid("ShowControllerSupport", {info, 0}), 0u);
        // Read as one 64-bit word, the low half is the player count 1 and the high half the
        // controller id 0, which gives 1.
        EXPECT_EQ(Guest::get<uint64_t>(info), 1u) << "one player, controller id 0";
        // The result pointer may be null; the call then reports success and has nothing to fill
        // in.
        EXPECT_EQ(hid("ShowControllerSupport", {0, 0}), 0u);
        exit_with_test_result();
    });
    expect_passed(r);
}

TEST(OvInput, ControllerSupportNamesTheHandheldController)
{
    ChildResult r = run_with_settings(handheld, [] {
        Guest g;
        uint64_t info = g.alloc(8, 0x55);
        hid("ShowControllerSupport", {info, 0});
        // The low word is again one player, and the high word is now the handheld id: 0x20 shifted
        // up by 32 bits, plus 1, makes 0x2000000001.
        EXPECT_EQ(Guest::get<uint64_t>(info), 0x2000000001u);
        exit_with_test_result();
    });
    expect_passed(r);
}

namespace
{

// Handles written for a controller id and style set, at most count, and the call's answer.
struct Handles {
    uint64_t n;
    uint32_t h[2];
};

} // namespace

// Both slots start as 0xDEAD, so a slot the call did not fill can be recognized. The table in the
// next test expects that value wherever fewer than two handles are written.
static Handles handles(Guest &g, const char *fn, int count, uint32_t id, uint32_t styles)
{
    uint64_t out = g.put(std::array<uint32_t, 2>{0xDEAD, 0xDEAD});
    Handles r;
    r.n = hid(fn, {out, (uint64_t)count, g.u32(id), styles});
    r.h[0] = Guest::get<uint32_t>(out);
    r.h[1] = Guest::get<uint32_t>(out + 4);
    return r;
}

TEST(OvInput, VibrationAndSixAxisHandles)
{
    ChildResult r = run_with_settings(docked, [] {
        Guest g;
        // The expected handles follow a pattern: the low byte goes with the style, the next byte
        // is the controller id, and the bits from 16 up are the position. So 0x12004 is position
        // 1, id 0x20, low byte 4, and the six-axis handle 0x22004 differs just in having position
        // 2. Some rows set two style bits to pin down how the set is resolved, and rows with a
        // small count show that it limits both the writes and the answer.
        const struct {
            const char *fn;
            int count;
            uint32_t id, styles;
            uint64_t n;
            uint32_t first, second;
        } cases[] = {
            {"GetVibrationDeviceHandles", 2, 0, 1u << 0, 2, 0x3, 0x10003},
            {"GetVibrationDeviceHandles", 2, 0, 1u << 2, 2, 0x5, 0x10005},
            {"GetVibrationDeviceHandles", 1, 0, 1u << 0, 1, 0x3, 0xDEAD},
            {"GetVibrationDeviceHandles", 2, 0x20, 1u << 1, 2, 0x2004, 0x12004},
            {"GetVibrationDeviceHandles", 2, 1, 1u << 3, 1, 0x106, 0xDEAD},
            {"GetVibrationDeviceHandles", 2, 0, 1u << 4, 1, 0x10007, 0xDEAD},
            {"GetVibrationDeviceHandles", 2, 0, 1u << 5, 1, 0x8, 0xDEAD},
            {"GetVibrationDeviceHandles", 2, 0, 1u << 10, 1, 0xd, 0xDEAD},
            {"GetVibrationDeviceHandles", 2, 0, 1u << 8, 2, 0x4, 0x10004},
            {"GetVibrationDeviceHandles", 2, 0, 1u << 30 | 1u << 29, 2, 0x21, 0x10021},
            {"GetVibrationDeviceHandles", 2, 0, 1u << 29, 2, 0x20, 0x10020},
            {"GetVibrationDeviceHandles", 2, 0, 1u << 6, 0, 0xDEAD, 0xDEAD},
            {"GetVibrationDeviceHandles", 2, 0, 0, 0, 0xDEAD, 0xDEAD},
            {"GetVibrationDeviceHandles", 0, 0, 1, 0, 0xDEAD, 0xDEAD},
            {"GetVibrationDeviceHandles", 2, 0x10, 1, 2, 0x1003, 0x11003},
            {"GetSixAxisSensorHandles", 2, 0, 1u << 0, 1, 0x20003, 0xDEAD},
            {"GetSixAxisSensorHandles", 2, 0x20, 1u << 1, 1, 0x22004, 0xDEAD},
            {"GetSixAxisSensorHandles", 2, 0, 1u << 2, 2, 0x5, 0x10005},
            {"GetSixAxisSensorHandles", 1, 0, 1u << 2, 1, 0x5, 0xDEAD},
            {"GetSixAxisSensorHandles", 2, 0, 1u << 3, 1, 0x6, 0xDEAD},
            {"GetSixAxisSensorHandles", 2, 0, 1u << 4, 1, 0x10007, 0xDEAD},
            {"GetSixAxisSensorHandles", 2, 0, 1u << 5, 1, 0x20003, 0xDEAD},
            {"GetSixAxisSensorHandles", 2, 0, 1u << 7 | 1u << 8, 0, 0xDEAD, 0xDEAD},
            {"GetSixAxisSensorHandles", 2, 0, 1u << 11, 0, 0xDEAD, 0xDEAD},
            {"GetSixAxisSensorHandles", 2, 0, 1u << 8, 1, 0x20004, 0xDEAD},
            {"GetSixAxisSensorHandles", 2, 0, 1u << 6, 1, 0x20003, 0xDEAD},
            {"GetSixAxisSensorHandles", 2, 0, 1u << 6 | 1u << 29, 0, 0xDEAD, 0xDEAD},
            {"GetSixAxisSensorHandles", 2, 0, 0, 0, 0xDEAD, 0xDEAD},
        };
        // The style set is printed with each failure because most rows differ just in that value.
        for (const auto &c : cases) {
            Handles h = handles(g, c.fn, c.count, c.id, c.styles);
            EXPECT_EQ(h.n, c.n) << c.fn << " " << std::hex << c.styles;
            EXPECT_EQ(h.h[0], c.first) << c.fn << " " << std::hex << c.styles;
            EXPECT_EQ(h.h[1], c.second) << c.fn << " " << std::hex << c.styles;
        }
        exit_with_test_result();
    });
    expect_passed(r);
    // The table asks for devices many times, but the line names the handle of the first row, 0x3.
    // The sensor line likewise names 0x20003.
    EXPECT_TRUE(host_logged(r, "hid: the game asked for its vibration devices (first handle 0x3)"));
    EXPECT_TRUE(
        host_logged(r, "hid: the game asked for its six-axis sensor (first handle 0x20003)"));
}

TEST(OvInput, RumbleOffLeavesNoVibrationDevices)
{
    ChildResult r = run_with_settings({{"ZYQ_RUMBLE", "0"}, {"ZYQ_MOTION", "0"}}, [] {
        Guest g;
        // With rumble off the answer is 0 handles and the array is left as it was, so a game sees
        // a controller without motors.
        Handles h = handles(g, "GetVibrationDeviceHandles", 2, 0, 1);
        EXPECT_EQ(h.n, 0u);
        EXPECT_EQ(h.h[0], 0xDEADu);
        h = handles(g, "GetSixAxisSensorHandles", 2, 0, 1);
        // The two settings work differently: turning motion off still hands out the sensor handle,
        // and the readings go to rest instead, as the fusion case checks.
        EXPECT_EQ(h.n, 1u) << "motion off keeps the sensor";
        EXPECT_EQ(h.h[0], 0x20003u);
        exit_with_test_result();
    });
    expect_passed(r);
    EXPECT_TRUE(host_logged(r, "hid: no vibration devices (ZYQ_RUMBLE=0)"));
}

TEST(OvInput, VibrationDevicesOfTheConnectedController)
{
    ChildResult r = run_with_settings(docked, [] {
        Guest g;
        // The docked full-key controller owns 0x3 on the left and 0x10003 on the right. 0x5
        // belongs to another style, and 0x20003 is this controller's motion sensor, not a
        // vibration device.
        uint64_t left = g.u32(0x3), right = g.u32(0x10003), foreign = g.u32(0x5),
                 sensor = g.u32(0x20003);
        EXPECT_EQ(hid("InitializeVibrationDevice", {left}), 0u);
        // A foreign handle is not reported through the result, which is 0 as for a real device;
        // the difference shows in the log and in what reads back.
        EXPECT_EQ(hid("InitializeVibrationDevice", {foreign}), 0u);
        const struct {
            uint64_t handle;
            uint8_t mounted;
            uint32_t type, position;
        } cases[] = {{left, 1, 1, 1}, {right, 1, 1, 2}, {foreign, 0, 0, 0}, {sensor, 0, 0, 0}};
        for (const auto &c : cases) {
            // The outputs start as 9, so the zeros expected for handles that are not devices must
            // have been written, not left over.
            uint64_t mounted = g.alloc(1, 9), info = g.put(std::array<uint32_t, 2>{9, 9});
            EXPECT_EQ(hid("IsVibrationDeviceMounted", {mounted, c.handle}), 0u);
            EXPECT_EQ(Guest::get<uint8_t>(mounted), c.mounted);
            EXPECT_EQ(hid("GetVibrationDeviceInfo", {info, c.handle}), 0u);
            EXPECT_EQ(Guest::get<uint32_t>(info), c.type);
            EXPECT_EQ(Guest::get<uint32_t>(info + 4), c.position);
        }
        uint64_t v = g.put(VibrationValue{0.5f, 100, 0.25f, 400});
        // Sent before any value for a real device: it must not be stored.
        EXPECT_EQ(hid("SendVibrationValue", {foreign, v}), 0u);
        uint64_t actual = g.alloc(16, 0x55);
        hid("GetActualVibrationValue", {actual, foreign});
        EXPECT_TRUE(same(Guest::get<VibrationValue>(actual), NEUTRAL));
        hid("GetActualVibrationValue", {actual, left});
        EXPECT_TRUE(same(Guest::get<VibrationValue>(actual), NEUTRAL)) << "nothing sent yet";
        EXPECT_EQ(hid("SendVibrationValue", {left, v}), 0u);
        hid("GetActualVibrationValue", {actual, left});
        EXPECT_TRUE(same(Guest::get<VibrationValue>(actual), Guest::get<VibrationValue>(v)));
        // One amplitude that is not a number makes the whole value neutral, including the valid
        // 0.5 of the high band.
        uint64_t nan = g.put(VibrationValue{NAN, 160, 0.5f, 320});
        hid("SendVibrationValue", {right, nan});
        hid("GetActualVibrationValue", {actual, right});
        EXPECT_TRUE(same(Guest::get<VibrationValue>(actual), NEUTRAL)) << "not a number";
        // The right device comes first in the batch, so the result shows that values are paired
        // with handles by index and not by side.
        uint64_t two = g.put(std::array<uint32_t, 2>{0x10003, 0x3});
        uint64_t values = g.put(std::array<VibrationValue, 2>{VibrationValue{0.1f, 160, 0, 320},
                                                              VibrationValue{0.2f, 160, 0, 320}});
        EXPECT_EQ(hid("SendVibrationValues", {two, values, 2}), 0u);
        hid("GetActualVibrationValue", {actual, right});
        EXPECT_EQ(Guest::get<VibrationValue>(actual).amp_low, 0.1f);
        hid("GetActualVibrationValue", {actual, left});
        EXPECT_EQ(Guest::get<VibrationValue>(actual).amp_low, 0.2f);
        // Null arrays are accepted when the count is 0; with a count of 1 either of them being
        // null is fatal.
        EXPECT_EQ(hid("SendVibrationValues", {0, 0, 0}), 0u) << "an empty batch";
        uint64_t permitted = g.alloc(1, 9);
        EXPECT_EQ(hid("IsVibrationPermitted", {permitted}), 0u);
        EXPECT_EQ(Guest::get<uint8_t>(permitted), 1);
        // Just the low byte holds the bool, and in 0x100 that byte is 0, so this withdraws the
        // permission.
        EXPECT_EQ(hid("PermitVibration", {0x100}), 0u) << "a bool in the low byte";
        hid("IsVibrationPermitted", {permitted});
        EXPECT_EQ(Guest::get<uint8_t>(permitted), 0);
        exit_with_test_result();
    });
    expect_passed(r);
    EXPECT_TRUE(host_logged(r, "hid: vibration call for handle 0x5, not a device of the connected "
                               "controller: ignored"));
    EXPECT_TRUE(
        host_logged(r, "hid: first vibration value from the game: left 0.50@100 Hz 0.25@400 Hz"));
    EXPECT_TRUE(host_logged(
        r, "hid: first non-zero vibration from the game: left 0.50@100 Hz 0.25@400 Hz"));
    // The sensor handle was refused after 0x5 had already been logged, so no second line may
    // appear for it.
    EXPECT_EQ(r.err.find("handle 0x20003, not a device"), std::string::npos) << "logged once";
}

// Plays one value on a side of the docked controller at a time on the fake clock.
static void play(Guest &g, int side, VibrationValue v, uint64_t at)
{
    // The clock is set before the send, because the override takes the time of the value and of
    // any motor command from it.
    kern_test_clock(at);
    hid("SendVibrationValue", {g.u32(side ? 0x10003 : 0x3), g.put(v)});
}

// The high band stays at amplitude 0, so the motor speeds depend just on the low band's amplitude
// and frequency.
static VibrationValue low_band(float amp, float freq = 160)
{
    return {amp, freq, 0, 320};
}

// Full strength and a curve of 1 make the motor speed simply the amplitude times 65535, so the
// expected numbers can be worked out by hand.
static const std::vector<Setting> LINEAR = {
    {"ZYQ_OPERATION_MODE", "docked"}, {"ZYQ_RUMBLE_STRENGTH", "100"}, {"ZYQ_RUMBLE_CURVE", "1"}};

TEST(OvInput, MotorCommandsAreRateLimited)
{
    ChildResult r = run_with_settings(LINEAR, [] {
        PadRecorder &pad = PadRecorder::install();
        Guest g;
        // The waits count from the last command sent, not from the last value received. The one at
        // 12 ms is repeated at 62 ms, exactly 50 later, although an equal value came in at 30 ms.
        play(g, 0, low_band(1), T0);
        play(g, 0, low_band(0.5f), T0 + 5 * MS);  // a change within 10 ms waits
        play(g, 0, low_band(0.5f), T0 + 12 * MS); // then goes
        play(g, 0, low_band(0.5f), T0 + 30 * MS); // the same speeds: no repeat yet
        play(g, 0, low_band(0.5f), T0 + 62 * MS); // 50 ms on: kept alive
        play(g, 0, low_band(0.6f), T0 + 64 * MS); // a change within 10 ms waits
        // The last command went out just 4 ms earlier, which would hold back any other change. A
        // stop is let through so that the motors do not run on.
        play(g, 0, low_band(0), T0 + 66 * MS);    // stopping goes at once
        play(g, 0, low_band(0), T0 + 100 * MS);   // stopped stays quiet
        // Half amplitude is 32767.5, which rounds to 32768. The 0.6 value is missing because it
        // fell within the 10 ms wait and was replaced by the stop before it could go out.
        std::vector<PadRumble> want = {
            {65535, 0, 250, T0},
            {32768, 0, 250, T0 + 12 * MS},
            {32768, 0, 250, T0 + 62 * MS},
            {0, 0, 0, T0 + 66 * MS},
        };
        EXPECT_EQ(pad.take(), want);
        exit_with_test_result();
    });
    expect_passed(r);
    EXPECT_TRUE(host_logged(r, "hid: rumble strength 100%, curve 1.00, triggers off")) << r.err;
}

TEST(OvInput, BandsAndSidesMixIntoTwoMotors)
{
    ChildResult r = run_with_settings(LINEAR, [] {
        PadRecorder &pad = PadRecorder::install();
        Guest g;
        uint64_t t = T0;
        // take() hands over the commands since the last take. If none was sent, a command no check
        // expects is returned, so the test fails with a readable difference instead of calling
        // back() on an empty vector.
        auto last = [&] {
            std::vector<PadRumble> sent = pad.take();
            return sent.empty() ? PadRumble{1, 1, 1, 1} : sent.back();
        };
        play(g, 0, {0, 160, 1, 320}, t);
        EXPECT_EQ(last(), (PadRumble{0, 65535, 250, t})) << "320 Hz drives the light motor";
        // Each step moves the clock by 100 ms, well past the 10 ms wait, so the rate limit does
        // not hide a result here.
        play(g, 0, low_band(1, 226), t += 100 * MS);
        // 160 Hz belongs wholly to the low motor and 320 Hz, one octave up, wholly to the high
        // one. 226 Hz lies about 0.498 of the way in octaves, so the two motors get nearly equal
        // shares.
        double light = log2(226.0 / 160);
        PadRumble mixed = last();
        EXPECT_EQ(mixed.low, (uint16_t)lround((1 - light) * 65535)) << "226 Hz splits by octave";
        EXPECT_EQ(mixed.high, (uint16_t)lround(light * 65535));
        play(g, 0, low_band(0.3f), t += 100 * MS);
        // The left side still holds 0.3, and the result is the larger of the two, 0.8, rather than
        // their sum.
        play(g, 1, low_band(0.8f), t += 100 * MS);
        EXPECT_EQ(last().low, (uint16_t)lround(0.8 * 65535)) << "the stronger side";
        // The left value is now 200 ms old and, at 0.3, still beats the new 0.2 on the right.
        // After another 100 ms it no longer counts, and the 0.2 is what plays.
        play(g, 1, low_band(0.2f), t += 100 * MS);
        EXPECT_EQ(last().low, (uint16_t)lround(0.3 * 65535)) << "left, 200 ms old, still plays";
        play(g, 1, low_band(0.2f), t += 100 * MS);
        EXPECT_EQ(last().low, (uint16_t)lround(0.2 * 65535)) << "left, 300 ms old, no more";
        // The amplitudes 2 and -1 become 1 and 0. 100 Hz lies below the 160 Hz end and so goes
        // wholly to the low motor, which gives 65535.
        play(g, 1, {2, 100, -1, 1000}, t += 100 * MS);
        EXPECT_EQ(last().low, 65535) << "amplitudes clamped, frequencies at the ends";
        exit_with_test_result();
    });
    expect_passed(r);
}

TEST(OvInput, PermissionAndSettingsShapeTheMotors)
{
    ChildResult r = run_with_settings(LINEAR, [] {
        PadRecorder &pad = PadRecorder::install();
        Guest g;
        uint64_t t = T0;
        play(g, 0, low_band(1), t);
        // Just 2 ms after the motors started, so the stop below also shows that withdrawing
        // permission is not held back by the rate limit.
        kern_test_clock(t += 2 * MS);
        hid("PermitVibration", {0});
        // This value sends no command, but it is remembered, which matters for the next permission
        // change.
        play(g, 0, low_band(1), t += 100 * MS);
        std::vector<PadRumble> want = {{65535, 0, 250, T0}, {0, 0, 0, T0 + 2 * MS}};
        EXPECT_EQ(pad.take(), want) << "stopped at once and kept quiet";
        // Permission returns 100 ms after the value that was kept quiet, which is recent enough to
        // count. The motors start without the game sending anything new.
        kern_test_clock(t += 100 * MS);
        hid("PermitVibration", {1});
        EXPECT_EQ(pad.take(), (std::vector<PadRumble>{{65535, 0, 250, t}}))
            << "the value still fresh plays again";
        // The setting is changed in mid-run and takes effect with the next value: half of 65535
        // rounds to 32768.
        cfg_set("ZYQ_RUMBLE_STRENGTH", "50");
        play(g, 0, low_band(1), t += 100 * MS);
        EXPECT_EQ(pad.take(), (std::vector<PadRumble>{{32768, 0, 250, t}}));
        // A negative strength counts as 0, so the running motors receive a stop command.
        cfg_set("ZYQ_RUMBLE_STRENGTH", "-5");
        play(g, 0, low_band(1), t += 100 * MS);
        EXPECT_EQ(pad.take(), (std::vector<PadRumble>{{0, 0, 0, t}}));
        cfg_set("ZYQ_RUMBLE_STRENGTH", "100");
        // The curve is an exponent on the amplitude. With 0.1 raised to the lower limit of 0.2, an
        // amplitude of 0.25 becomes about 0.758; unclamped it would be about 0.871.
        cfg_set("ZYQ_RUMBLE_CURVE", "0.1");
        play(g, 0, low_band(0.25f), t += 100 * MS);
        EXPECT_EQ(pad.take()[0].low, (uint16_t)lround(pow(0.25, 0.2) * 65535))
            << "the curve clamped to 0.2";
        exit_with_test_result();
    });
    expect_passed(r);
}

// One six-axis state as raw bytes, so that whole states, guards included, can be compared with a
// single equality check.
typedef std::array<uint8_t, 96> Record;

// The reading of a motionless controller: gravity as -1 on the third axis and an identity matrix
// for the orientation, its ones at 0, 4 and 8. Everything else is 0, including the sampling number
// and the attributes, which sets it apart from a live state.
static Record at_rest(void)
{
    MotionState s = {};
    s.acc[2] = -1;
    s.dir[0] = s.dir[4] = s.dir[8] = 1;
    Record r;
    memcpy(r.data(), &s, sizeof s);
    return r;
}

// Asks for max states but returns max + 1, the last being a guard filled with 0xA5 that the
// override must not touch. The count starts as all ones, which reads as -1, so a count that was
// never written cannot pass. With max 0 just the guard remains.
static std::vector<Record> six_states(Guest &g, int max, uint32_t handle, int32_t *count)
{
    uint64_t states = g.alloc(96 * (size_t)(max + 1), 0xA5), n = g.u32(0xFFFFFFFF);
    EXPECT_EQ(hid("GetSixAxisSensorStates", {n, states, (uint64_t)max, g.u32(handle)}), 0u);
    *count = Guest::get<int32_t>(n);
    std::vector<Record> out(max + 1);
    for (int i = 0; i <= max; i++)
        out[i] = Guest::get<Record>(states + 96 * (uint64_t)i);
    return out;
}

TEST(OvInput, SixAxisStatesFromTheFusion)
{
    ChildResult r = run_with_settings(docked, [] {
        PadRecorder &pad = PadRecorder::install();
        Guest g;
        Record guard;
        guard.fill(0xA5);
        int32_t count;
        std::vector<Record> s = six_states(g, 16, 0x20003, &count);
        // The full count is delivered even with no samples to show, each slot holding the rest
        // state.
        EXPECT_EQ(count, 16);
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(s[i], at_rest()) << "before the start, slot " << i;
        EXPECT_EQ(s[16], guard);
        kern_test_clock(T0);
        hid("StartSixAxisSensor", {g.u32(0x20003)});
        // Starting the sensor must switch the pad's motion reporting on, and do so once.
        EXPECT_EQ(pad.motion_switches, std::vector<int>{1});
        s = six_states(g, 4, 0x20003, &count);
        EXPECT_EQ(s[0], at_rest()) << "started, no samples yet";
        const double down[3] = {0, 0, -1}, still[3] = {0, 0, 0};
        // Five samples 4 ms apart, from T0 to T0 + 16 ms. The read that follows is at 17 ms, when
        // the newest is 1 ms old.
        for (int i = 0; i < 5; i++)
            motion_feed(motion_global(), down, still, T0 + (uint64_t)i * 4 * MS);
        kern_test_clock(T0 + 17 * MS);
        s = six_states(g, 16, 0x20003, &count);
        EXPECT_EQ(count, 16);
        for (int i = 0; i < 16; i++) {
            MotionState m;
            memcpy(&m, s[i].data(), sizeof m);
            // Slots 0 to 4 hold numbers 5 down to 1, and slots 5 to 15 repeat number 1, so the
            // sixteen states asked for are filled from five samples.
            EXPECT_EQ(m.sampling, i < 5 ? 5 - i : 1) << "newest first, then the oldest again";
            EXPECT_EQ(m.attributes, 1u);
        }
        EXPECT_EQ(s[16], guard);
        uint64_t one = g.alloc(96, 0xA5);
        EXPECT_EQ(hid("GetSixAxisSensorState", {one, g.u32(0x20003)}), 0u);
        EXPECT_EQ(Guest::get<MotionState>(one).sampling, 5);
        hid("GetSixAxisSensorState", {one, g.u32(0x5)});
        EXPECT_EQ(Guest::get<Record>(one), at_rest()) << "a foreign sensor reads at rest";
        cfg_set("ZYQ_MOTION", "0");
        s = six_states(g, 2, 0x20003, &count);
        EXPECT_EQ(s[0], at_rest()) << "motion off";
        cfg_set("ZYQ_MOTION", "1");
        // Exactly 200 ms after the last sample, which already counts as too old.
        kern_test_clock(T0 + 16 * MS + 200 * MS);
        s = six_states(g, 2, 0x20003, &count);
        EXPECT_EQ(s[0], at_rest()) << "stale samples";
        // The clock goes back to where the samples were fresh, so that the rest state below can
        // come from the stop alone and not from their age.
        kern_test_clock(T0 + 17 * MS);
        hid("StopSixAxisSensor", {g.u32(0x20003)});
        s = six_states(g, 2, 0x20003, &count);
        EXPECT_EQ(s[0], at_rest()) << "stopped";
        s = six_states(g, 0, 0x20003, &count);
        EXPECT_EQ(count, 0);
        exit_with_test_result();
    });
    expect_passed(r);
    EXPECT_TRUE(host_logged(r, "hid: the game started the six-axis sensor (handle 0x20003)"));
    EXPECT_TRUE(host_logged(r, "hid: first six-axis read with live motion (5 samples)"));
    // Four states belong to the read just after the start. The larger read before the start, with
    // 16 states, is not the one this line describes.
    EXPECT_TRUE(host_logged(r, "hid: six-axis read with no motion samples: at rest (4 states)"));
    EXPECT_TRUE(host_logged(r, "hid: six-axis call for handle 0x5, not the connected controller's "
                               "sensor: reads at rest"));
}

TEST(OvInput, StartingTheSensorRealignsTheFusion)
{
    ChildResult r = run_with_settings(handheld, [] {
        PadRecorder::install();
        Guest g;
        const double up[3] = {0, 0, 1}, still[3] = {0, 0, 0};
        // This sample arrives before the sensor is started and points the opposite way, so the
        // fusion begins with an orientation that does not fit what comes later.
        motion_feed(motion_global(), up, still, T0);
        kern_test_clock(T0 + MS);
        hid("StartSixAxisSensor", {g.u32(0x22004)});
        const double down[3] = {0, 0, -1};
        motion_feed(motion_global(), down, still, T0 + 4 * MS);
        int32_t count;
        std::vector<Record> s = six_states(g, 1, 0x22004, &count);
        MotionState m;
        memcpy(&m, s[0].data(), sizeof m);
        // The sample from before the start was number 1, so the numbering runs on across the
        // start; just the orientation is set up afresh.
        EXPECT_EQ(m.sampling, 2);
        EXPECT_EQ(m.dir[8], 1) << "realigned to the new gravity";
        exit_with_test_result();
    });
    expect_passed(r);
}

TEST(OvInput, TraceLines)
{
    ChildResult r =
        run_with_settings({{"ZYQ_OPERATION_MODE", "docked"}, {"ZYQ_HID_TRACE", "1"}}, [] {
            PadRecorder &pad = PadRecorder::install();
            Guest g;
            npad_setup(g, {0}, 1);
            state_of(g, "GetNpadStates.FullKey", 0);
            pad.state.down[PAD_SOUTH] = 1;
            // This is sample 2, and its buttons differ from those of sample 1, which is why it is
            // logged. The read after it, sample 3, has the same buttons and must stay silent.
            state_of(g, "GetNpadStates.FullKey", 0);
            state_of(g, "GetNpadStates.FullKey", 0);
            // Runs 597 times and so takes samples 4 to 600. JoyDual is not connected, and of these
            // reads 600 is expected in the log while 599 must not be.
            for (int i = 3; i < 600; i++)
                state_of(g, "GetNpadStates.JoyDual", 0);
            exit_with_test_result();
        });
    expect_passed(r);
    EXPECT_TRUE(host_logged(r, "hid: first live GetNpadStates (style 1 id 0)")) << r.err;
    EXPECT_TRUE(host_logged(r, "hid: GetNpadStates buttons 0x1 (sample 2 style 1)"));
    EXPECT_EQ(r.err.find("(sample 3 style 1)"), std::string::npos) << "unchanged buttons";
    EXPECT_TRUE(host_logged(r, "hid: GetNpadStates not live (sample 600 want 0 id 0 styles 0x1 "
                               "enabled 1 allowed 1)"));
    EXPECT_EQ(r.err.find("(sample 599 want"), std::string::npos);
}

TEST(OvInputThreads, ConcurrentGuestThreads)
{
    ChildResult r = run_with_settings(LINEAR, [] {
        PadRecorder::install();
        Guest g;
        npad_setup(g, {0}, 1);
        std::vector<std::thread> threads;
        // Each thread appends to its own vector, so the results need no lock while the threads
        // run.
        std::vector<std::vector<int64_t>> seen(4);
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&g, &seen, t] {
                // Every thread works in its own 0x1000 bytes at a fixed place in the arena, from
                // 0x20000 on, because the Guest allocator is not made for several threads. The
                // state lies at the start of the block, with the id, handle and vibration value
                // from 0x800 on.
                uint64_t out = GUEST_ARENA + 0x20000 + (uint64_t)t * 0x1000;
                uint64_t id = out + 0x800, handle = out + 0x804, value = out + 0x810;
                memset((void *)(uintptr_t)id, 0, 4);
                // Even threads drive the left device and odd ones the right, so two threads
                // compete for each side while all four share the sampling counter.
                uint32_t h = t & 1 ? 0x10003 : 0x3;
                memcpy((void *)(uintptr_t)handle, &h, 4);
                VibrationValue v = low_band(0.1f * (float)t);
                memcpy((void *)(uintptr_t)value, &v, sizeof v);
                for (int i = 0; i < 500; i++) {
                    hid("GetNpadStates.FullKey", {out, 1, id});
                    seen[t].push_back(Guest::get<NpadState>(out).sampling);
                    hid("SendVibrationValue", {handle, value});
                }
            });
        // The threads must be finished before their vectors are read, and also before the arena
        // goes away.
        for (auto &t : threads)
            t.join();
        std::vector<int64_t> all;
        for (auto &s : seen)
            all.insert(all.end(), s.begin(), s.end());
        std::sort(all.begin(), all.end());
        // Four threads with 500 reads each must give exactly the numbers 1 to 2000 once sorted. A
        // repeated or skipped number would shift the ones after it and fail here. The set-up calls
        // take no number, so the count begins at 1.
        for (size_t i = 0; i < all.size(); i++)
            EXPECT_EQ(all[i], (int64_t)i + 1) << "every state its own number";
        (void)g;
        exit_with_test_result();
    });
    expect_passed(r);
}

// Arguments of the misuse cases: a zeroed guest buffer (controller id 0, an output, handle 0),
// and a pointer to controller id 9; other values are passed as they are.
static const uint64_t BUF = 0xB0F0000000000001, ID9 = 0xB0F0000000000009;
// All 64 bits are set, so a 32-bit parameter taken from the low half reads as -1 too.
static const uint64_t MINUS_1 = (uint64_t)-1;

// The game's misuses: each ends the process with its message.
TEST(OvInput, MisusesEndTheProcess)
{
    // The table is built in the parent, where no arena exists yet, which is why buffers appear as
    // markers. Most rows spoil one argument and keep the rest usable, so the message can be tied
    // to that one check. For the mouse and keyboard the null output is reported even though the
    // device was not initialized either.
    const struct {
        const char *fn;
        // In register order, beginning with x0.
        std::vector<uint64_t> args;
        // Without the FATAL prefix and the final newline, both of which are added when the output
        // is compared.
        const char *message;
    } cases[] = {
        {"SetSupportedNpadIdType",
         {BUF, 11},
         "nn::hid::SetSupportedNpadIdType: invalid id list (11 ids)"},
        {"SetSupportedNpadIdType",
         {0, 1},
         "nn::hid::SetSupportedNpadIdType: invalid id list (1 ids)"},
        {"GetNpadStyleSet", {0}, "nn::hid::GetNpadStyleSet: null controller id"},
        {"GetNpadStates.FullKey", {BUF, 1, 0}, "nn::hid::GetNpadStates: null controller id"},
        {"GetNpadStates.Handheld", {0, 1, BUF}, "nn::hid::GetNpadStates: null output"},
        {"GetNpadState.JoyDual", {BUF, 0}, "nn::hid::GetNpadStates: null controller id"},
        {"DisconnectNpad", {0}, "nn::hid::DisconnectNpad: null controller id"},
        {"SetNpadJoyHoldType", {2}, "nn::hid::SetNpadJoyHoldType: invalid hold type 2"},
        {"SetNpadJoyHoldType", {MINUS_1}, "nn::hid::SetNpadJoyHoldType: invalid hold type -1"},
        {"GetMouseStates", {0, 1}, "nn::hid::GetMouseStates: null output"},
        {"GetMouseStates", {BUF, 1}, "nn::hid::GetMouseStates before InitializeMouse"},
        {"GetKeyboardState", {0}, "nn::hid::GetKeyboardState: null output"},
        {"GetKeyboardState", {BUF}, "nn::hid::GetKeyboardState before InitializeKeyboard"},
        {"GetVibrationDeviceHandles",
         {BUF, 2, 0, 1},
         "nn::hid::GetVibrationDeviceHandles: null controller id"},
        {"GetVibrationDeviceHandles",
         {BUF, 2, ID9, 1},
         "nn::hid::GetVibrationDeviceHandles: invalid controller id 0x9"},
        {"GetVibrationDeviceHandles",
         {0, 2, BUF, 3},
         "nn::hid::GetVibrationDeviceHandles: no handle array for 2 handles (styles 0x3)"},
        {"GetSixAxisSensorHandles",
         {BUF, 2, 0, 1},
         "nn::hid::GetSixAxisSensorHandles: null controller id"},
        {"GetSixAxisSensorHandles",
         {BUF, 2, ID9, 1},
         "nn::hid::GetSixAxisSensorHandles: invalid controller id 0x9"},
        {"GetSixAxisSensorHandles",
         {0, 2, BUF, 1},
         "nn::hid::GetSixAxisSensorHandles: invalid arguments (count 2)"},
        {"GetSixAxisSensorHandles",
         {BUF, 0, BUF, 1},
         "nn::hid::GetSixAxisSensorHandles: invalid arguments (count 0)"},
        {"InitializeVibrationDevice",
         {0},
         "nn::hid::detail::InitializeVibrationDevice: null handle"},
        {"SendVibrationValue", {0, BUF}, "nn::hid::detail::SendVibrationValue: null handle"},
        {"SendVibrationValue", {BUF, 0}, "nn::hid::detail::SendVibrationValue: null value"},
        {"SendVibrationValues",
         {BUF, BUF, MINUS_1},
         "nn::hid::detail::SendVibrationValues: invalid batch (-1 values)"},
        {"SendVibrationValues",
         {0, BUF, 1},
         "nn::hid::detail::SendVibrationValues: invalid batch (1 values)"},
        {"SendVibrationValues",
         {BUF, 0, 1},
         "nn::hid::detail::SendVibrationValues: invalid batch (1 values)"},
        {"GetActualVibrationValue",
         {0, BUF},
         "nn::hid::detail::GetActualVibrationValue: null output"},
        {"GetActualVibrationValue",
         {BUF, 0},
         "nn::hid::detail::GetActualVibrationValue: null handle"},
        {"GetVibrationDeviceInfo",
         {0, BUF},
         "nn::hid::detail::GetVibrationDeviceInfo: null output"},
        {"GetVibrationDeviceInfo",
         {BUF, 0},
         "nn::hid::detail::GetVibrationDeviceInfo: null handle"},
        {"IsVibrationDeviceMounted",
         {0, BUF},
         "nn::hid::detail::IsVibrationDeviceMounted: null output"},
        {"IsVibrationDeviceMounted",
         {BUF, 0},
         "nn::hid::detail::IsVibrationDeviceMounted: null handle"},
        {"IsVibrationPermitted", {0}, "nn::hid::detail::IsVibrationPermitted: null output"},
        {"StartSixAxisSensor", {0}, "nn::hid::detail::StartSixAxisSensor: null handle"},
        {"StopSixAxisSensor", {0}, "nn::hid::detail::StopSixAxisSensor: null handle"},
        {"GetSixAxisSensorStates",
         {0, BUF, 1, BUF},
         "nn::hid::detail::GetSixAxisSensorStates: null count"},
        {"GetSixAxisSensorStates",
         {BUF, 0, 1, BUF},
         "nn::hid::detail::GetSixAxisSensorStates: null output"},
        {"GetSixAxisSensorStates",
         {BUF, BUF, 1, 0},
         "nn::hid::detail::GetSixAxisSensorStates: null handle"},
        {"GetSixAxisSensorState", {0, BUF}, "nn::hid::detail::GetSixAxisSensorState: null output"},
        {"GetSixAxisSensorState", {BUF, 0}, "nn::hid::detail::GetSixAxisSensorState: null handle"},
    };
    for (const auto &c : cases) {
        // Every row needs a fresh child: the misuse ends the process, and state left by one call
        // must not influence the next.
        ChildResult r = run_with_settings(docked, [&] {
            Guest g;
            // One zeroed block serves every marked argument, because zero bytes work as controller
            // id 0, as handle 0, as a vibration value and as an output.
            uint64_t buffer = g.alloc(0x1000), id9 = g.u32(9);
            std::vector<uint64_t> args;
            for (uint64_t a : c.args)
                args.push_back(a == BUF ? buffer : a == ID9 ? id9 : a);
            // There is no exit with a test result after this, since the override is expected to
            // end the child itself with the fatal status.
            hid(c.fn, args);
        });
        EXPECT_EQ(r.status, RT_FATAL_STATUS) << c.message << "\n" << r.err;
        std::string want = std::string("FATAL: ") + c.message + "\n";
        // Just the end of the output is compared, as other lines may have been logged before the
        // fatal one. The length is checked first because the subtraction is unsigned and would
        // wrap for a shorter output.
        EXPECT_TRUE(r.err.size() >= want.size() &&
                    r.err.compare(r.err.size() - want.size(), want.size(), want) == 0)
            << "want " << want << "got " << r.err;
    }
}

} // namespace ov_input_test
