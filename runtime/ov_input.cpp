// The pad service overrides (nn::hid): one connected controller, the handheld one in handheld
// operation and a full-key player 1 when docked, whose buttons and sticks come from the pad
// polling; idle touch screen, mouse and keyboard states; vibration mixed into the host pad's two
// motors with a rate limit; and the six-axis sensor read from the motion fusion.
//
// Two reader-writer locks, never held together: `lock` for the controller state and the sampling
// numbers, `vib_lock` for vibration and the motor commands sent under it. The pad state is
// polled with neither held.
#include <math.h>
#include <string.h>

#include <algorithm>

#include "core/cfg.h"
#include "core/input_poll.h"
#include "core/kern.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/input.h"
#include "runtime/log.h"
#include "runtime/ov_system.h"
#include "runtime/platform/platform.h"

// The STYLE_ values are flag masks, while the STYLE_INDEX_ values are the type codes found in the
// low byte of a device handle. Handheld is flag 2 in a style set but type 4 in a handle, and
// full-key is flag 1 but type 3, so the two kinds must not be mixed.
enum : uint32_t {
    ID_HANDHELD = 0x20,
    ID_PLAYER_1 = 0,
    ID_OTHER = 0x10,
    ID_PLAYERS = 8,
    STYLE_FULL_KEY = 1,
    STYLE_HANDHELD = 2,
    STYLE_INDEX_FULL_KEY = 3,
    STYLE_INDEX_HANDHELD = 4,
    SIX_AXIS_DEVICE = 2,
    ATTR_CONNECTED = 1,
    IDS_MAX = 10,
};

// Vibration: how long a value plays, the least time between two changed motor commands and
// between two repeats of the same one, and the band edges of the console's two motors.
static const uint64_t RUMBLE_MS = 250, CHANGE_MS = 10, KEEP_ALIVE_MS = 50, MS = 1000000;
// The edges lie one octave apart, which is why light_share's log2(freq / FREQ_LOW) runs from
// exactly 0 to exactly 1 between them.
static const float FREQ_LOW = 160, FREQ_HIGH = 320;
// Counted in sampling numbers, not in calls or time. Mouse and keyboard reads draw from the same
// counter, so a multiple of 600 can also fall to one of them.
static const int TRACE_EVERY = 600;

// Copied whole into guest memory, so order and size are fixed: 8 + 8 + 16 + 4 + 4 = 40 bytes. The
// explicit pad makes the tail a named, zeroed field.
typedef struct NpadState {
    int64_t sampling;
    uint64_t buttons;
    int32_t lx, ly, rx, ry;
    uint32_t attributes;
    uint32_t pad;
} NpadState;

// 8 + 8 + 16 * 40 = 656 bytes. A count of 0 marks every touch slot as empty, so the slots stay
// zero.
typedef struct TouchScreenState {
    int64_t sampling;
    int64_t count;
    uint8_t touches[16][40];
} TouchScreenState;

typedef struct MouseState {
    int64_t sampling;
    int32_t x, y, dx, dy, wx, wy;
    uint32_t buttons;
    uint32_t attributes;
} MouseState;

typedef struct KeyboardState {
    int64_t sampling;
    uint32_t modifiers;
    uint32_t attributes;
    uint64_t keys[4];
} KeyboardState;

// Two bands, each with an amplitude and a frequency in Hz. side_mix splits both bands over the
// host's two motors.
typedef struct VibrationValue {
    float amp_low, freq_low, amp_high, freq_high;
} VibrationValue;

// The position is the side plus one: 1 for left, 2 for right. Both fields are 0 for a handle that
// is not the connected controller's.
typedef struct VibrationDeviceInfo {
    uint32_t type;
    uint32_t position;
} VibrationDeviceInfo;

typedef struct ControllerSupportResult {
    int8_t players;
    uint8_t pad[3];
    uint32_t selected;
} ControllerSupportResult;

// These records are copied with memcpy(sizeof) over memory that the game laid out, so a larger
// record would overwrite what follows it.
static_assert(sizeof(NpadState) == 40 && sizeof(TouchScreenState) == 656 &&
                  sizeof(MouseState) == 40 && sizeof(KeyboardState) == 48 &&
                  sizeof(VibrationValue) == 16 && sizeof(ControllerSupportResult) == 8,
              "the console's records");

// Silence, with each band at its edge frequency. It also replaces values that are not finite and
// answers queries about foreign handles.
static const VibrationValue NEUTRAL = {0, FREQ_LOW, 0, FREQ_HIGH};
// A controller lying still: an acceleration of one unit along negative z, no rotation, and the
// identity matrix as its direction.
static const MotionState AT_REST = {
    .delta_ns = 0,
    .sampling = 0,
    .acc = {0, 0, -1},
    .gyro = {0, 0, 0},
    .angle = {0, 0, 0},
    .dir = {1, 0, 0, 0, 1, 0, 0, 0, 1},
    .attributes = 0,
    .reserved = 0,
};

// Guards the fields from enabled to keyboard_ready. touch_sample is stepped atomically instead and
// needs no lock.
static PlatMutex lock;
// A game that never names its supported ids still gets the controller, because allowed starts at
// 1. Nothing is connected until InitializeNpad sets enabled.
static int enabled, allowed = 1;
static uint32_t styles = STYLE_FULL_KEY;
// One counter for pad, mouse and keyboard. Each device sees rising numbers, but with gaps when
// reads of the others fall in between.
static int64_t sample;
static int mouse_ready, keyboard_ready;
static int64_t touch_sample;

static PlatMutex vib_lock;
// While this is 0 the settings are read whatever the version number is, so no version value has to
// be reserved for "not read yet".
static int rumble_cfg_known;
static unsigned rumble_cfg_seen;
static double rumble_strength, rumble_curve;
static VibrationValue vib_last[2] = {NEUTRAL, NEUTRAL};
// When each side last received a value, in kern_now_ns time; 0 means the side has had none and is
// left out of the mix.
static uint64_t vib_at[2];
static int vib_allowed = 1;
// The last command given to input_rumble and its time. rumble_update_locked compares against these
// to limit the rate, so they change only when a command is really sent.
static uint16_t sent_low, sent_high;
static uint64_t sent_at;

// Accessed atomically, as the six-axis calls take neither of the two locks for it.
static int32_t six_running;

// One flag for each message that is logged a single time; once() sets them.
static int32_t logged_no_vibration, logged_vibration_handles, logged_six_handles,
    logged_vib_foreign, logged_six_foreign, logged_first_value, logged_first_nonzero,
    logged_six_start, logged_six_live, logged_six_rest;

// ZYQ_HID_TRACE, read once (-1 before), the first live state's sampling number and the previous
// call's buttons.
static int32_t trace_on = -1;
// Sampling numbers start at 1, so -1 cannot be mistaken for a real one.
static int64_t trace_first_live = -1;
static uint64_t trace_buttons;

// The atomic exchange gives 1 to exactly one caller, even when several threads arrive together.
static int once(int32_t *flag)
{
    return __atomic_exchange_n(flag, 1, __ATOMIC_ACQ_REL) == 0;
}

// A guest address is used as a host pointer unchanged, so address 0 becomes a null pointer that
// callers can test.
template <typename T>
static T *guest(uint64_t address)
{
    return (T *)(uintptr_t)address;
}

// Guest records are read and written whole, whatever their alignment.
static uint32_t read32(const void *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Asked anew on each call, so a switch between handheld and docked takes effect at once. Id, style
// and type must follow the same condition, or a handle or state request would match on one and
// fail on another.
static uint32_t connected_id(void)
{
    return ov_handheld() ? ID_HANDHELD : ID_PLAYER_1;
}

static uint32_t connected_style(void)
{
    return ov_handheld() ? STYLE_HANDHELD : STYLE_FULL_KEY;
}

static uint32_t connected_type(void)
{
    return ov_handheld() ? STYLE_INDEX_HANDHELD : STYLE_INDEX_FULL_KEY;
}

// The controller id behind the pointer; fatal for a null pointer.
static uint32_t id_at(uint64_t address, const char *fn)
{
    const uint32_t *id = guest<const uint32_t>(address);
    if (!id)
        rt_fatal("nn::hid::%s: null controller id", fn);
    return read32(id);
}

// Accepts 0 to 7, 0x10 and 0x20; an id of 8, for example, is fatal. Callers that use id_at alone
// let unknown ids through, and these simply fail to match the connected controller.
static uint32_t valid_id_at(uint64_t address, const char *fn)
{
    uint32_t id = id_at(address, fn);
    if (id >= ID_PLAYERS && id != ID_OTHER && id != ID_HANDHELD)
        rt_fatal("nn::hid::%s: invalid controller id %#x", fn, id);
    return id;
}

// The caller holds `lock` exclusively. Incrementing first makes 1 the first number given out.
static int64_t sample_next_locked(void)
{
    return ++sample;
}

// --- controller set-up -------------------------------------------------------------------------

static void ov_initialize_npad(Cpu *)
{
    plat_mutex_lock(&lock);
    enabled = 1;
    plat_mutex_unlock(&lock);
    rt_log("hid: controllers initialized (one connected %s controller)",
           ov_handheld() ? "handheld" : "full-key");
}

// Only the presence of the connected controller's id matters; the list itself is not kept. In
// handheld operation the list {0, 1} clears allowed and {0, 0x20} sets it. An empty list clears it
// too, and a null pointer is accepted when the count is 0.
static void ov_supported_ids(Cpu *cpu)
{
    const uint32_t *ids = guest<const uint32_t>(cpu->x[0]);
    uint64_t count = cpu->x[1];
    if (count > IDS_MAX || (!ids && count))
        rt_fatal("nn::hid::SetSupportedNpadIdType: invalid id list (%llu ids)",
                 (unsigned long long)count);
    // The id is fetched and the list scanned before the lock is taken, so the lock covers just the
    // store.
    uint32_t mine = connected_id();
    int found = 0;
    for (uint64_t i = 0; i < count; i++)
        found |= read32(ids + i) == mine;
    plat_mutex_lock(&lock);
    allowed = found;
    plat_mutex_unlock(&lock);
}

// The new set replaces the old one rather than adding to it. A style missing here makes the
// controller read as not connected in that style.
static void ov_supported_styles(Cpu *cpu)
{
    plat_mutex_lock(&lock);
    styles = (uint32_t)cpu->x[0];
    plat_mutex_unlock(&lock);
}

// The answer has at most one bit. With supported styles 0x1f it is 1 when docked and 2 in handheld
// operation; for another id, or before InitializeNpad, it is 0.
static void ov_style_set(Cpu *cpu)
{
    uint32_t id = id_at(cpu->x[0], "GetNpadStyleSet");
    uint32_t mine = connected_id(), style = connected_style();
    plat_mutex_lock_shared(&lock);
    uint32_t set = enabled && allowed && id == mine ? styles & style : 0;
    plat_mutex_unlock_shared(&lock);
    cpu->x[0] = set;
}

// The hold type is checked but not stored, since no joy-con state is ever reported as connected.
static void ov_hold_type(Cpu *cpu)
{
    int32_t type = (int32_t)cpu->x[0];
    if (type != 0 && type != 1)
        rt_fatal("nn::hid::SetNpadJoyHoldType: invalid hold type %lld", (long long)type);
}

// Clears the same flag that SetSupportedNpadIdType sets, so a later call of that function with the
// connected id in its list brings the controller back. Other ids are ignored.
static void ov_disconnect(Cpu *cpu)
{
    uint32_t id = id_at(cpu->x[0], "DisconnectNpad");
    if (id != connected_id())
        return;
    plat_mutex_lock(&lock);
    allowed = 0;
    plat_mutex_unlock(&lock);
}

// Answers at once with one player and the connected controller selected, and reports success. A
// null result pointer is allowed.
static void ov_controller_support(Cpu *cpu)
{
    if (void *out = guest<void>(cpu->x[0])) {
        ControllerSupportResult r = {1, {0, 0, 0}, connected_id()};
        memcpy(out, &r, sizeof r);
    }
    cpu->x[0] = 0;
}

// --- pad states --------------------------------------------------------------------------------

typedef struct PadView {
    // A copy taken under the lock, so that the live test and the trace judge by the same values
    // after it is released.
    int enabled, allowed;
    uint32_t styles;
} PadView;

static void npad_trace(const NpadState *s, int live, uint32_t want, uint32_t id, PadView v)
{
    int on = __atomic_load_n(&trace_on, __ATOMIC_ACQUIRE);
    // Threads that arrive together may each read the setting. That does no harm, as each stores
    // what it read and later calls skip this step.
    if (on < 0) {
        on = cfg_bool("ZYQ_HID_TRACE", 0);
        __atomic_store_n(&trace_on, on, __ATOMIC_RELEASE);
    }
    if (!on)
        return;
    // A local copy is needed because a failed compare-exchange overwrites the expected value with
    // the one it found.
    int64_t unset = -1;
    if (live && __atomic_compare_exchange_n(&trace_first_live, &unset, s->sampling, false,
                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        rt_log("hid: first live GetNpadStates (style %u id %#x)", want, id);
    // Logs a press only when the buttons differ from the previous call's and are not all released.
    // The sequence 0, 1, 1, 0, 1 gives two lines, because the release stores 0 again.
    uint64_t before = __atomic_exchange_n(&trace_buttons, s->buttons, __ATOMIC_ACQ_REL);
    if (s->buttons && s->buttons != before)
        rt_log("hid: GetNpadStates buttons %#llx (sample %lld style %u)",
               (unsigned long long)s->buttons, (long long)s->sampling, want);
    if (!live && !s->buttons && s->sampling % TRACE_EVERY == 0)
        rt_log("hid: GetNpadStates not live (sample %lld want %u id %#x styles %#x enabled %d "
               "allowed %d)",
               (long long)s->sampling, want, id, v.styles, v.enabled, v.allowed);
}

// Writes the newest state of the controller to out[0]; want is the style the state is for (0
// for the joy-con states, which are never connected).
static void npad_states(Cpu *cpu, uint32_t want)
{
    // Read before the count is looked at, so a null id pointer is fatal even when no states are
    // wanted.
    uint32_t id = id_at(cpu->x[2], "GetNpadStates");
    int count = (int)cpu->x[1];
    if (count <= 0) {
        cpu->x[0] = 0;
        return;
    }
    void *out = guest<void>(cpu->x[0]);
    if (!out)
        rt_fatal("nn::hid::GetNpadStates: null output");
    // Starting from zero gives a state that is not live centred sticks, no buttons and no
    // connected attribute.
    NpadState s = {};
    // Exclusive rather than shared, because taking a sampling number changes the counter. The
    // number advances for states that are not live as well.
    plat_mutex_lock(&lock);
    s.sampling = sample_next_locked();
    PadView v = {enabled, allowed, styles};
    plat_mutex_unlock(&lock);
    // The state is live only if the game enabled controllers, allows this id and style, and asks
    // for the style of the current mode. A full-key request in handheld operation therefore yields
    // an unconnected state.
    int live = want && v.enabled && v.allowed && id == connected_id() &&
               want == connected_style() && (v.styles & want);
    if (live) {
        s.attributes = ATTR_CONNECTED;
        // Called after `lock` is released, so polling the host cannot hold up other threads that
        // need the controller state.
        input_poll(&s.buttons, &s.lx, &s.ly, &s.rx, &s.ry);
    }
    npad_trace(&s, live, want, id, v);
    memcpy(out, &s, sizeof s);
    // One state is reported whatever the count was; slots after the first are left untouched.
    cpu->x[0] = 1;
}

// GetNpadState (out, id): GetNpadStates (out, 1, id), leaving x0 as it was.
static void npad_state(Cpu *cpu, uint32_t want)
{
    // npad_states writes its count to x0 of this copy, so the caller's registers are not
    // disturbed.
    Cpu call = *cpu;
    call.x[2] = cpu->x[1];
    call.x[1] = 1;
    npad_states(&call, want);
}

static void ov_states_full_key(Cpu *cpu)
{
    npad_states(cpu, STYLE_FULL_KEY);
}

static void ov_states_handheld(Cpu *cpu)
{
    npad_states(cpu, STYLE_HANDHELD);
}

// Serves the dual, left and right joy-con overloads alike. A style of 0 can never be live, yet the
// call still writes a zeroed state with a new sampling number.
static void ov_states_joycon(Cpu *cpu)
{
    npad_states(cpu, 0);
}

static void ov_state_full_key(Cpu *cpu)
{
    npad_state(cpu, STYLE_FULL_KEY);
}

static void ov_state_handheld(Cpu *cpu)
{
    npad_state(cpu, STYLE_HANDHELD);
}

static void ov_state_joycon(Cpu *cpu)
{
    npad_state(cpu, 0);
}

// --- touch screen, mouse, keyboard -------------------------------------------------------------

static void ov_initialize_touch(Cpu *) {}

// A null output gives 0 states here, whereas the mouse and pad calls treat it as fatal. Each
// successful call returns one state without touches.
static void ov_touch_states(Cpu *cpu)
{
    void *out = guest<void>(cpu->x[0]);
    if (!out || (int)cpu->x[1] <= 0) {
        cpu->x[0] = 0;
        return;
    }
    TouchScreenState s = {};
    s.sampling = __atomic_add_fetch(&touch_sample, 1, __ATOMIC_ACQ_REL);
    memcpy(out, &s, sizeof s);
    cpu->x[0] = 1;
}

static void ov_initialize_mouse(Cpu *)
{
    plat_mutex_lock(&lock);
    mouse_ready = 1;
    plat_mutex_unlock(&lock);
}

static void ov_initialize_keyboard(Cpu *)
{
    plat_mutex_lock(&lock);
    keyboard_ready = 1;
    plat_mutex_unlock(&lock);
}

// The next sampling number for an idle mouse or keyboard state; fatal before its Initialize.
static int64_t idle_sample(const int *ready, const char *fn, const char *init)
{
    // The ready flag is read and the number taken under one hold of the lock. The failure is
    // raised only after unlocking, so rt_fatal does not run with the lock held.
    plat_mutex_lock(&lock);
    int ok = *ready;
    int64_t n = ok ? sample_next_locked() : 0;
    plat_mutex_unlock(&lock);
    if (!ok)
        rt_fatal("nn::hid::%s before %s", fn, init);
    return n;
}

static void ov_mouse_states(Cpu *cpu)
{
    // Checked before the pointer, so a request for no states may pass a null output.
    if ((int)cpu->x[1] <= 0) {
        cpu->x[0] = 0;
        return;
    }
    void *out = guest<void>(cpu->x[0]);
    if (!out)
        rt_fatal("nn::hid::GetMouseStates: null output");
    MouseState s = {};
    s.sampling = idle_sample(&mouse_ready, "GetMouseStates", "InitializeMouse");
    memcpy(out, &s, sizeof s);
    cpu->x[0] = 1;
}

// Writes a single state with no count argument, and leaves x0 as it was.
static void ov_keyboard_state(Cpu *cpu)
{
    void *out = guest<void>(cpu->x[0]);
    if (!out)
        rt_fatal("nn::hid::GetKeyboardState: null output");
    KeyboardState s = {};
    s.sampling = idle_sample(&keyboard_ready, "GetKeyboardState", "InitializeKeyboard");
    memcpy(out, &s, sizeof s);
}

// --- device handles ----------------------------------------------------------------------------

static const struct {
    // Rows are tried in the order written and the first whose bit is in the style set answers, so
    // the order is part of the meaning: bit 10 is tested before bit 8.
    int style_bit;
    int handles;
    uint32_t type;
    // Index of the first handle. The row for bit 4 starts at 1, so its only handle carries the
    // index that vib_side takes for the right side.
    uint32_t first_index;
} VIBRATION_ROWS[] = {
    {0, 2, 3, 0}, {1, 2, 4, 0},     {2, 2, 5, 0}, {3, 1, 6, 0},     {4, 1, 7, 1},
    {5, 1, 8, 0}, {10, 1, 0x0d, 0}, {8, 2, 4, 0}, {30, 2, 0x21, 0}, {29, 2, 0x20, 0},
};

// Both callers have already rejected a null address. With n = 0 nothing is copied.
static void handles_write(uint64_t address, const uint32_t *handles, int n)
{
    memcpy(guest<void>(address), handles, sizeof *handles * (size_t)n);
}

// Declared early because the handle query below reads the settings before the vibration section
// defines the function.
static void rumble_settings_locked(void);

static void ov_vibration_handles(Cpu *cpu)
{
    static const char FN[] = "GetVibrationDeviceHandles";
    uint32_t id = valid_id_at(cpu->x[2], FN);
    int count = (int)cpu->x[1];
    uint32_t set = (uint32_t)cpu->x[3];
    // An empty request returns before the array is checked, so a null array is fatal only when
    // handles are really asked for.
    if (count <= 0 || !set) {
        cpu->x[0] = 0;
        return;
    }
    if (!cpu->x[0])
        rt_fatal("nn::hid::%s: no handle array for %d handles (styles %#x)", FN, count, set);
    // Reading the settings here puts their log line at the moment the game looks for its devices,
    // even if it never sends a value.
    plat_mutex_lock(&vib_lock);
    rumble_settings_locked();
    plat_mutex_unlock(&vib_lock);
    const char *rumble = cfg_get("ZYQ_RUMBLE");
    // Only the exact text "0" removes the devices; any other value, or none, keeps them.
    if (rumble && strcmp(rumble, "0") == 0) {
        if (once(&logged_no_vibration))
            rt_log("hid: no vibration devices (ZYQ_RUMBLE=%u)", 0u);
        cpu->x[0] = 0;
        return;
    }
    uint32_t handles[2] = {};
    int n = 0;
    for (const auto &row : VIBRATION_ROWS)
        if (set & 1u << row.style_bit) {
            // A handle holds the type in bits 0-7, the controller id in bits 8-15 and the index in
            // bits 16-23. Handheld (id 0x20) with style set 2 takes the row of type 4 and gives
            // 0x2004 for left and 0x12004 for right. A count of 1 yields just the first.
            n = std::min(row.handles, count);
            for (int j = 0; j < n; j++)
                handles[j] = row.type | id << 8 | (row.first_index + (uint32_t)j) << 16;
            break;
        }
    handles_write(cpu->x[0], handles, n);
    if (once(&logged_vibration_handles))
        rt_log("hid: the game asked for its vibration devices (first handle %#x)",
               n ? handles[0] : 0);
    cpu->x[0] = (uint64_t)n;
}

// The first base handle and count of six-axis sensors that the style set has.
static void six_axis_row(uint32_t set, uint32_t *base, int *handles)
{
    static const struct {
        // A row matches if any of its bits is in the set. The row with no sensors comes before the
        // one for bit 8, so a set holding both bit 7 and bit 8 gets none.
        uint32_t bits;
        // Type in the low byte and index from bit 16 on: 0x20003 is type 3 with index 2. The id
        // byte is left 0 for the caller to fill.
        uint32_t base;
        int handles;
    } ROWS[] = {
        {1u << 0, 0x20003, 1},
        {1u << 1, 0x20004, 1},
        {1u << 2, 5, 2},
        {1u << 3, 6, 1},
        {1u << 4, 0x10007, 1},
        {1u << 5, 0x20003, 1},
        {1u << 7 | 1u << 9 | 1u << 10 | 1u << 11, 0, 0},
        {1u << 8, 0x20004, 1},
    };
    for (const auto &row : ROWS)
        if (set & row.bits) {
            *base = row.base;
            *handles = row.handles;
            return;
        }
    // Reached when no row matched. Bit 6 then means one sensor, unless bit 29 or bit 30 is set
    // too.
    int plain = (set & 1u << 6) && !(set & (1u << 29 | 1u << 30));
    *base = plain ? 0x20003 : 0;
    *handles = plain ? 1 : 0;
}

// Stricter than the vibration query: a null array or a count below 1 is fatal, even for a style
// set that has no sensors.
static void ov_six_axis_handles(Cpu *cpu)
{
    static const char FN[] = "GetSixAxisSensorHandles";
    uint32_t id = valid_id_at(cpu->x[2], FN);
    int count = (int)cpu->x[1];
    if (!cpu->x[0] || count <= 0)
        rt_fatal("nn::hid::%s: invalid arguments (count %d)", FN, count);
    uint32_t base;
    int handles;
    six_axis_row((uint32_t)cpu->x[3], &base, &handles);
    int n = std::min(handles, count);
    uint32_t out[2] = {};
    // Handheld with style set 2 gives 0x20004 | 0x2000 = 0x22004. Player 1 with style set 4 has
    // two sensors, 5 and 0x10005, the index rising by one each time.
    for (int j = 0; j < n; j++)
        out[j] = (base | id << 8) + (uint32_t)j * 0x10000;
    handles_write(cpu->x[0], out, n);
    if (once(&logged_six_handles))
        rt_log("hid: the game asked for its six-axis sensor (first handle %#x)", n ? out[0] : 0);
    cpu->x[0] = (uint64_t)n;
}

static uint32_t handle_at(uint64_t address, const char *fn)
{
    const uint32_t *h = guest<const uint32_t>(address);
    if (!h)
        rt_fatal("nn::hid::detail::%s: null handle", fn);
    return read32(h);
}

// Compares type and id with the current mode. 0x12004 has type 4 and id 0x20, so it matches in
// handheld operation and stops matching once docked, where type 3 and id 0 are expected.
static int handle_is_connected(uint32_t h)
{
    return (h & 0xff) == connected_type() && (h >> 8 & 0xff) == connected_id();
}

// The side of an own vibration handle (0 left, 1 right), -1 for another controller's.
static int vib_side(uint64_t address, const char *fn)
{
    uint32_t h = handle_at(address, fn), index = h >> 16 & 0xff;
    if (handle_is_connected(h) && index <= 1)
        return (int)index;
    if (once(&logged_vib_foreign))
        rt_log("hid: vibration call for handle %#x, not a device of the connected controller: "
               "ignored",
               h);
    return -1;
}

// 1 for the connected controller's six-axis sensor.
static int six_own(uint32_t h)
{
    // Index 2 sets the sensor apart from the vibration devices of the same controller, which use 0
    // and 1.
    if (handle_is_connected(h) && (h >> 16 & 0xff) == SIX_AXIS_DEVICE)
        return 1;
    if (once(&logged_six_foreign))
        rt_log("hid: six-axis call for handle %#x, not the connected controller's sensor: "
               "reads at rest",
               h);
    return 0;
}

// --- vibration ---------------------------------------------------------------------------------

static void rumble_settings_locked(void)
{
    // Needs `vib_lock` held exclusively. The version test keeps the settings from being read again
    // for each vibration value while nothing has changed.
    unsigned version = cfg_version();
    if (rumble_cfg_known && version == rumble_cfg_seen)
        return;
    rumble_cfg_seen = version;
    double percent = cfg_double("ZYQ_RUMBLE_STRENGTH", 130);
    // Limits the strength to 0 to 300 percent. A NaN fails the comparison and becomes 0; the
    // default of 130 gives a factor of 1.3.
    percent = percent >= 0 ? std::min(percent, 300.0) : 0;
    rumble_strength = percent / 100;
    double curve = cfg_double("ZYQ_RUMBLE_CURVE", 0.6);
    // NaN is tested first because std::clamp would hand it back unchanged.
    rumble_curve = isnan(curve) ? 0.6 : std::clamp(curve, 0.2, 1.5);
    // Must come before rumble_cfg_known is set, so that the line appears for the first reading
    // only.
    if (!rumble_cfg_known)
        rt_log("hid: rumble strength %.0f%%, curve %.2f, triggers %s", percent, rumble_curve,
               input_rumble_triggers_enabled() ? "on" : "off");
    rumble_cfg_known = 1;
}

// The share of a band's amplitude that the light (high-frequency) motor plays: none at or below
// 160 Hz, all at or above 320 Hz, by octaves in between.
static double light_share(float freq)
{
    if (freq <= FREQ_LOW)
        return 0;
    if (freq >= FREQ_HIGH)
        return 1;
    // At 240 Hz this is log2(1.5), about 0.58, so the light motor plays the larger part. The tests
    // above keep zero and negative frequencies away from the logarithm.
    return log2(freq / FREQ_LOW);
}

// Limits an amplitude to 0 to 1; a negative value or NaN counts as 0.
static double amplitude(float a)
{
    return a > 0 ? std::min(a, 1.0f) : 0;
}

// Each band is split by its frequency, and the parts falling to one motor are joined as a root of
// squares. Amplitudes 0.6 and 0.8, both at 160 Hz, give heavy 1.0 and light 0. Two full bands
// there give about 1.41, which is why the caller limits the result to 1.
static void side_mix(const VibrationValue *v, double *heavy, double *light)
{
    double lo = amplitude(v->amp_low), hi = amplitude(v->amp_high);
    double s_lo = light_share(v->freq_low), s_hi = light_share(v->freq_high);
    *heavy = hypot(lo * (1 - s_lo), hi * (1 - s_hi));
    *light = hypot(lo * s_lo, hi * s_hi);
}

// Computes the motor levels from the latest values of both sides and sends them if the rate limit
// allows. The caller holds `vib_lock` exclusively and passes a time read under it.
static void rumble_update_locked(uint64_t now)
{
    rumble_settings_locked();
    double heavy = 0, light = 0;
    // While vibration is not permitted the loop does not run, both levels stay 0, and motors that
    // are on get a stop command.
    for (int side = 0; vib_allowed && side < 2; side++) {
        // Skips a side that has no value yet or whose value is 250 ms old or older. Of the
        // remaining sides the stronger one sets each motor, so left and right do not add up.
        if (!vib_at[side] || now - vib_at[side] >= RUMBLE_MS * MS)
            continue;
        double h, l;
        side_mix(&vib_last[side], &h, &l);
        heavy = std::max(heavy, h);
        light = std::max(light, l);
    }
    uint16_t low =
        rumble_motor((float)std::min(heavy, 1.0), (float)rumble_curve, (float)rumble_strength);
    uint16_t high =
        rumble_motor((float)std::min(light, 1.0), (float)rumble_curve, (float)rumble_strength);
    int on = low || high;
    uint64_t since = now - sent_at;
    int changed = low != sent_low || high != sent_high;
    // A stop goes out at once, another change after 10 ms, and an unchanged level is repeated
    // every 50 ms at the soonest while on. A change 4 ms after the last command is held back, but
    // vib_last keeps the value and the next update takes it into account.
    int send = changed ? !on || since >= CHANGE_MS * MS : on && since >= KEEP_ALIVE_MS * MS;
    if (!send)
        return;
    input_rumble(low, high, on ? (uint32_t)RUMBLE_MS : 0);
    sent_low = low;
    sent_high = high;
    sent_at = now;
}

static void value_log(int side, const VibrationValue *v)
{
    const char *name = side ? "right" : "left";
    if (once(&logged_first_value))
        rt_log("hid: first vibration value from the game: %s %.2f@%.0f Hz %.2f@%.0f Hz", name,
               v->amp_low, v->freq_low, v->amp_high, v->freq_high);
    // once() stands last, so a quiet value does not use up the flag.
    if ((v->amp_low > 0.01f || v->amp_high > 0.01f) && once(&logged_first_nonzero))
        rt_log("hid: first non-zero vibration from the game: %s %.2f@%.0f Hz %.2f@%.0f Hz", name,
               v->amp_low, v->freq_low, v->amp_high, v->freq_high);
}

static void play(int side, const VibrationValue *value)
{
    // Comes before the side test, so a null value is fatal even for a handle that would be
    // ignored.
    if (!value)
        rt_fatal("nn::hid::detail::SendVibrationValue: null value");
    if (side < 0)
        return;
    VibrationValue v;
    memcpy(&v, value, sizeof v);
    // One field that is not finite discards the whole value, so infinities and NaN reach neither
    // the mix nor a later GetActualVibrationValue.
    if (!isfinite(v.amp_low) || !isfinite(v.freq_low) || !isfinite(v.amp_high) ||
        !isfinite(v.freq_high))
        v = NEUTRAL;
    value_log(side, &v);
    plat_mutex_lock(&vib_lock);
    // Read after locking, so threads store their times in the order they enter. A time taken
    // earlier could lie before sent_at, and the unsigned difference would wrap to a huge age.
    uint64_t now = kern_now_ns();
    vib_last[side] = v;
    vib_at[side] = now;
    rumble_update_locked(now);
    plat_mutex_unlock(&vib_lock);
}

// The side is not used; the call is made for its null check and its one-time note about a foreign
// handle.
static void ov_vib_init(Cpu *cpu)
{
    vib_side(cpu->x[0], "InitializeVibrationDevice");
    cpu->x[0] = 0;
}

static void ov_vib_send(Cpu *cpu)
{
    int side = vib_side(cpu->x[0], "SendVibrationValue");
    play(side, guest<const VibrationValue>(cpu->x[1]));
    cpu->x[0] = 0;
}

static void ov_vib_send_many(Cpu *cpu)
{
    const uint32_t *handles = guest<const uint32_t>(cpu->x[0]);
    const VibrationValue *values = guest<const VibrationValue>(cpu->x[1]);
    int count = (int)cpu->x[2];
    if (count < 0 || (count > 0 && (!handles || !values)))
        rt_fatal("nn::hid::detail::SendVibrationValues: invalid batch (%d values)", count);
    // Each pair is handled as a single send, so a foreign handle in the batch is skipped while the
    // others still play.
    for (int i = 0; i < count; i++)
        play(vib_side((uint64_t)(uintptr_t)(handles + i), "SendVibrationValues"), values + i);
    cpu->x[0] = 0;
}

// The output pointer of a detail function; fatal when null.
static void *output(uint64_t address, const char *fn)
{
    void *out = guest<void>(address);
    if (!out)
        rt_fatal("nn::hid::detail::%s: null output", fn);
    return out;
}

// Returns the last value received for the side, whatever its age and whether or not vibration is
// permitted. A foreign handle reads as NEUTRAL.
static void ov_vib_actual(Cpu *cpu)
{
    static const char FN[] = "GetActualVibrationValue";
    void *out = output(cpu->x[0], FN);
    int side = vib_side(cpu->x[1], FN);
    VibrationValue v = NEUTRAL;
    if (side >= 0) {
        plat_mutex_lock_shared(&vib_lock);
        v = vib_last[side];
        plat_mutex_unlock_shared(&vib_lock);
    }
    memcpy(out, &v, sizeof v);
    cpu->x[0] = 0;
}

static void ov_vib_info(Cpu *cpu)
{
    static const char FN[] = "GetVibrationDeviceInfo";
    void *out = output(cpu->x[0], FN);
    int side = vib_side(cpu->x[1], FN);
    VibrationDeviceInfo info = {};
    if (side >= 0)
        info = {1, (uint32_t)side + 1};
    memcpy(out, &info, sizeof info);
    cpu->x[0] = 0;
}

// Only the connected controller's own handles count as mounted, so the answer for a given handle
// can change with the operation mode.
static void ov_vib_mounted(Cpu *cpu)
{
    static const char FN[] = "IsVibrationDeviceMounted";
    uint8_t *out = (uint8_t *)output(cpu->x[0], FN);
    *out = vib_side(cpu->x[1], FN) >= 0;
    cpu->x[0] = 0;
}

static void ov_vib_permitted(Cpu *cpu)
{
    uint8_t *out = (uint8_t *)output(cpu->x[0], "IsVibrationPermitted");
    plat_mutex_lock_shared(&vib_lock);
    *out = (uint8_t)vib_allowed;
    plat_mutex_unlock_shared(&vib_lock);
    cpu->x[0] = 0;
}

static void ov_vib_permit(Cpu *cpu)
{
    plat_mutex_lock(&vib_lock);
    // The argument is a bool, of which only the low byte of the register is looked at.
    vib_allowed = (cpu->x[0] & 0xff) != 0;
    // Updating straight away stops the motors when permission is withdrawn, without waiting for
    // the next value. When it is granted again, values younger than 250 ms resume.
    rumble_update_locked(kern_now_ns());
    plat_mutex_unlock(&vib_lock);
    cpu->x[0] = 0;
}

// --- six-axis sensor ---------------------------------------------------------------------------

static void ov_six_start(Cpu *cpu)
{
    uint32_t h = handle_at(cpu->x[0], "StartSixAxisSensor");
    if (six_own(h)) {
        if (once(&logged_six_start))
            rt_log("hid: the game started the six-axis sensor (handle %#x)", h);
        // The fusion is restarted and host motion input started before the flag is released, so a
        // thread that sees six_running set also sees both steps done.
        motion_restart(motion_global());
        input_motion_start();
        __atomic_store_n(&six_running, 1, __ATOMIC_RELEASE);
    }
    cpu->x[0] = 0;
}

// Clears only the flag, after which reads return the rest state; the fusion and the host's motion
// input are not touched here.
static void ov_six_stop(Cpu *cpu)
{
    if (six_own(handle_at(cpu->x[0], "StopSixAxisSensor")))
        __atomic_store_n(&six_running, 0, __ATOMIC_RELEASE);
    cpu->x[0] = 0;
}

// Fills max states from the fusion, the oldest sample read repeated into the slots it has no
// samples for, or all at rest; the number of states written.
static int six_fill(uint64_t states, int max, uint64_t handle, const char *fn)
{
    // Returns before the pointers are checked, so a request for no states may pass null ones.
    if (max <= 0)
        return 0;
    MotionState *out = (MotionState *)output(states, fn);
    int own = six_own(handle_at(handle, fn));
    int running = __atomic_load_n(&six_running, __ATOMIC_ACQUIRE);
    MotionState read[MOTION_RING];
    // Asks for at most MOTION_RING samples, the size of the local array, however many states the
    // game wants. A foreign handle, a stopped sensor or disabled motion input leads to the rest
    // states below.
    int n = own && running && input_motion_enabled()
                ? motion_read(motion_global(), read, std::min(max, (int)MOTION_RING), kern_now_ns())
                : 0;
    if (n > 0) {
        memcpy(out, read, sizeof *read * (size_t)n);
        // Samples come newest first, so read[n - 1] is the oldest. With max 16 and 3 samples,
        // slots 3 to 15 repeat read[2], and the game gets as many states as it asked for.
        for (int i = n; i < max; i++)
            memcpy(out + i, &read[n - 1], sizeof *read);
        if (once(&logged_six_live))
            rt_log("hid: first six-axis read with live motion (%u samples)", (unsigned)n);
        return max;
    }
    for (int i = 0; i < max; i++)
        memcpy(out + i, &AT_REST, sizeof AT_REST);
    // Tests running first, so reads made before the sensor is started do not use up the message.
    if (running && once(&logged_six_rest))
        rt_log("hid: six-axis read with no motion samples: at rest (%u states)", (unsigned)max);
    return max;
}

static void ov_six_states(Cpu *cpu)
{
    static const char FN[] = "GetSixAxisSensorStates";
    void *count = guest<void>(cpu->x[0]);
    if (!count)
        rt_fatal("nn::hid::detail::%s: null count", FN);
    // The count is written only after the states are filled; it equals the requested number, or 0
    // for a request of none or fewer.
    int32_t n = six_fill(cpu->x[1], (int)cpu->x[2], cpu->x[3], FN);
    memcpy(count, &n, sizeof n);
    cpu->x[0] = 0;
}

static void ov_six_state(Cpu *cpu)
{
    // One state is always written, live or at rest, so the returned count carries no news and is
    // dropped.
    six_fill(cpu->x[0], 1, cpu->x[1], "GetSixAxisSensorState");
    cpu->x[0] = 0;
}

// --- the override table ------------------------------------------------------------------------

RT_OVERRIDE(ov_rec_initialize_npad, "_ZN2nn3hid14InitializeNpadEv", ov_initialize_npad, 0);
RT_OVERRIDE(ov_rec_supported_ids, "_ZN2nn3hid22SetSupportedNpadIdTypeEPKjm", ov_supported_ids, 0);
RT_OVERRIDE(ov_rec_supported_styles,
            "_ZN2nn3hid24SetSupportedNpadStyleSetENS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE",
            ov_supported_styles, 0);
RT_OVERRIDE(ov_rec_style_set, "_ZN2nn3hid15GetNpadStyleSetERKj", ov_style_set, 0);
// The GetNpadStates overloads differ only in the state type inside the mangled name, and that name
// decides which style the handler assumes.
RT_OVERRIDE(ov_rec_states_full_key, "_ZN2nn3hid13GetNpadStatesEPNS0_16NpadFullKeyStateEiRKj",
            ov_states_full_key, 0);
RT_OVERRIDE(ov_rec_states_joy_dual, "_ZN2nn3hid13GetNpadStatesEPNS0_16NpadJoyDualStateEiRKj",
            ov_states_joycon, 0);
RT_OVERRIDE(ov_rec_states_joy_left, "_ZN2nn3hid13GetNpadStatesEPNS0_16NpadJoyLeftStateEiRKj",
            ov_states_joycon, 0);
RT_OVERRIDE(ov_rec_states_joy_right, "_ZN2nn3hid13GetNpadStatesEPNS0_17NpadJoyRightStateEiRKj",
            ov_states_joycon, 0);
RT_OVERRIDE(ov_rec_states_handheld, "_ZN2nn3hid13GetNpadStatesEPNS0_17NpadHandheldStateEiRKj",
            ov_states_handheld, 0);
RT_OVERRIDE(ov_rec_state_full_key, "_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj",
            ov_state_full_key, 0);
RT_OVERRIDE(ov_rec_state_handheld, "_ZN2nn3hid12GetNpadStateEPNS0_17NpadHandheldStateERKj",
            ov_state_handheld, 0);
RT_OVERRIDE(ov_rec_state_joy_dual, "_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyDualStateERKj",
            ov_state_joycon, 0);
RT_OVERRIDE(ov_rec_initialize_touch, "_ZN2nn3hid21InitializeTouchScreenEv", ov_initialize_touch, 0);
// The template instance for 16 touches, which has to agree with the 16 slots of TouchScreenState.
RT_OVERRIDE(ov_rec_touch_states,
            "_ZN2nn3hid20GetTouchScreenStatesILm16EEEiPNS0_16TouchScreenStateIXT_EEEi",
            ov_touch_states, 0);
RT_OVERRIDE(ov_rec_hold_type, "_ZN2nn3hid18SetNpadJoyHoldTypeENS0_15NpadJoyHoldTypeE", ov_hold_type,
            0);
RT_OVERRIDE(ov_rec_disconnect, "_ZN2nn3hid14DisconnectNpadERKj", ov_disconnect, 0);
RT_OVERRIDE(ov_rec_controller_support,
            "_ZN2nn3hid21ShowControllerSupportEPNS0_27ControllerSupportResultInfoERKNS0_"
            "20ControllerSupportArgE",
            ov_controller_support, 0);
RT_OVERRIDE(ov_rec_initialize_mouse, "_ZN2nn3hid15InitializeMouseEv", ov_initialize_mouse, 0);
RT_OVERRIDE(ov_rec_initialize_keyboard, "_ZN2nn3hid18InitializeKeyboardEv", ov_initialize_keyboard,
            0);
RT_OVERRIDE(ov_rec_mouse_states, "_ZN2nn3hid14GetMouseStatesEPNS0_10MouseStateEi", ov_mouse_states,
            0);
RT_OVERRIDE(ov_rec_keyboard_state, "_ZN2nn3hid16GetKeyboardStateEPNS0_13KeyboardStateE",
            ov_keyboard_state, 0);
RT_OVERRIDE(ov_rec_vibration_handles,
            "_ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_"
            "4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE",
            ov_vibration_handles, 0);
RT_OVERRIDE(ov_rec_six_axis_handles,
            "_ZN2nn3hid23GetSixAxisSensorHandlesEPNS0_19SixAxisSensorHandleEiRKjNS_"
            "4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE",
            ov_six_axis_handles, 0);
RT_OVERRIDE(ov_rec_vib_init,
            "_ZN2nn3hid6detail25InitializeVibrationDeviceERKNS0_21VibrationDeviceHandleE",
            ov_vib_init, 0);
RT_OVERRIDE(ov_rec_vib_send,
            "_ZN2nn3hid6detail18SendVibrationValueERKNS0_21VibrationDeviceHandleERKNS0_"
            "14VibrationValueE",
            ov_vib_send, 0);
RT_OVERRIDE(ov_rec_vib_send_many,
            "_ZN2nn3hid6detail19SendVibrationValuesEPKNS0_21VibrationDeviceHandleEPKNS0_"
            "14VibrationValueEi",
            ov_vib_send_many, 0);
RT_OVERRIDE(ov_rec_vib_actual,
            "_ZN2nn3hid6detail23GetActualVibrationValueEPNS0_14VibrationValueERKNS0_"
            "21VibrationDeviceHandleE",
            ov_vib_actual, 0);
RT_OVERRIDE(ov_rec_vib_info,
            "_ZN2nn3hid6detail22GetVibrationDeviceInfoEPNS0_19VibrationDeviceInfoERKNS0_"
            "21VibrationDeviceHandleE",
            ov_vib_info, 0);
RT_OVERRIDE(ov_rec_vib_mounted,
            "_ZN2nn3hid6detail24IsVibrationDeviceMountedEPbRKNS0_21VibrationDeviceHandleE",
            ov_vib_mounted, 0);
RT_OVERRIDE(ov_rec_vib_permitted, "_ZN2nn3hid6detail20IsVibrationPermittedEPb", ov_vib_permitted,
            0);
RT_OVERRIDE(ov_rec_vib_permit, "_ZN2nn3hid6detail15PermitVibrationEb", ov_vib_permit, 0);
RT_OVERRIDE(ov_rec_six_start, "_ZN2nn3hid6detail18StartSixAxisSensorERKNS0_19SixAxisSensorHandleE",
            ov_six_start, 0);
RT_OVERRIDE(ov_rec_six_stop, "_ZN2nn3hid6detail17StopSixAxisSensorERKNS0_19SixAxisSensorHandleE",
            ov_six_stop, 0);
RT_OVERRIDE(ov_rec_six_states,
            "_ZN2nn3hid6detail22GetSixAxisSensorStatesEPiPNS0_18SixAxisSensorStateEiRKNS0_"
            "19SixAxisSensorHandleE",
            ov_six_states, 0);
RT_OVERRIDE(ov_rec_six_state,
            "_ZN2nn3hid6detail21GetSixAxisSensorStateEPNS0_18SixAxisSensorStateERKNS0_"
            "19SixAxisSensorHandleE",
            ov_six_state, 0);
