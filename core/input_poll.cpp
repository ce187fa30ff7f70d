// The pad polling.
//
// Keys, mouse and pad add up: the buttons of all three are pressed together, and each stick is
// the sum of its contributions, clamped per axis. The mouse moves the right stick by the motion
// since the previous poll, over the time since then.
//
// A poll runs every frame, so the settings it reads and the binding map built from them are
// kept until the store's version moves; looking each setting up every frame would cost more than
// the rest of the poll.
//
// The menu chord is watched by the game's poll only: the overlay's poll sees the pad without the
// keys, so a chord held on the keyboard would end its hold there and toggle again in the next
// game poll.
#include "core/input_poll.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include <algorithm>

#include "core/cfg.h"
#include "core/kern.h"
#include "core/menu.h"
#include "runtime/input.h"
#include "runtime/input_sdl.h"
#include "runtime/platform/platform.h"

// The time step assumed for the mouse at the first poll and after a pause.
static const double FRAME_S = 1.0 / 60, PAUSE_S = 0.25;
static const double GRAVITY = 9.80665;

// The settings the polling reads, again whenever the store's version moves.
typedef struct PollSettings {
    int read;
    unsigned version;
    float deadzone[2];
    float mouse_sens;
    const char *layout;
    int motion, rumble;
} PollSettings;

// Guards the device, the settings with the binding map built from them, and the poll's state.
static PlatMutex lock;
static const InputPadDevice *device;
static PollSettings settings;
static uint64_t last_poll_ns;
static int32_t motion_started;

static const InputPadDevice *device_locked(void)
{
    if (!device)
        device = input_pad_sdl();
    return device;
}

void input_pad_use(const InputPadDevice *d)
{
    plat_mutex_lock(&lock);
    device = d;
    plat_mutex_unlock(&lock);
}

static const PollSettings *settings_locked(void)
{
    unsigned version = cfg_version();
    if (settings.read && version == settings.version)
        return &settings;
    settings.read = 1;
    settings.version = version;
    for (int stick = 0; stick < 2; stick++)
        settings.deadzone[stick] = input_pad_deadzone(stick);
    // A number beyond a float's range would not convert; it is the largest sensitivity there is.
    settings.mouse_sens =
        (float)std::clamp(cfg_double("ZYQ_MOUSE_SENS", 1), -(double)FLT_MAX, (double)FLT_MAX);
    settings.layout = cfg_get("ZYQ_PAD_LAYOUT");
    settings.motion = cfg_bool("ZYQ_MOTION", 1);
    settings.rumble = cfg_bool("ZYQ_RUMBLE", 1);
    input_map_configure();
    return &settings;
}

static double poll_step_locked(uint64_t now)
{
    double dt = last_poll_ns && now > last_poll_ns ? (double)(now - last_poll_ns) / 1e9 : FRAME_S;
    last_poll_ns = now;
    return dt > PAUSE_S ? FRAME_S : dt;
}

static void stick_add(int32_t sum[2], const int32_t add[2])
{
    for (int i = 0; i < 2; i++)
        sum[i] = std::clamp(sum[i] + add[i], -INPUT_STICK_MAX, INPUT_STICK_MAX);
}

// The sticks of a poll are left x, left y, right x, right y, as the menu chord takes them.
static uint64_t keys_poll(int32_t sticks[4])
{
    uint8_t down[KEY_COUNT] = {};
    for (int key = KEY_NONE + 1; key < KEY_COUNT; key++)
        down[key] = (uint8_t)ikb_down(key);
    for (int stick = 0; stick < 2; stick++) {
        int32_t s[2];
        input_map_stick(down, stick, s);
        stick_add(&sticks[2 * stick], s);
    }
    return input_map_buttons(down);
}

static void mouse_poll(int32_t right[2], double dt, float sens)
{
    int32_t dx, dy, s[2];
    ikb_mouse_take(&dx, &dy);
    if (!ikb_captured() || (!dx && !dy))
        return;
    input_mouse_stick(dx, dy, dt, sens, s);
    stick_add(right, s);
}

static int east_labelled_a_locked(void)
{
    return device_locked()->label(PAD_EAST) == PAD_LABEL_A;
}

static uint64_t pad_poll_locked(int32_t sticks[4], const PollSettings *set)
{
    InputPadState pad = {};
    if (!device_locked()->read(&pad))
        return 0;
    const int32_t raw[2][2] = {{pad.lx, pad.ly}, {pad.rx, pad.ry}};
    for (int stick = 0; stick < 2; stick++) {
        int32_t s[2];
        input_pad_stick(raw[stick][0], raw[stick][1], set->deadzone[stick], s);
        stick_add(&sticks[2 * stick], s);
    }
    int layout = input_pad_layout_pick(set->layout, east_labelled_a_locked());
    return input_map_pad_buttons(pad.down, layout);
}

static int motion_enabled_locked(void)
{
    return __atomic_load_n(&motion_started, __ATOMIC_ACQUIRE) && settings_locked()->motion;
}

static void motion_poll_locked(uint64_t now)
{
    float sdl_acc[3], sdl_gyro[3];
    if (!motion_enabled_locked() || !device_locked()->motion(sdl_acc, sdl_gyro))
        return;
    double acc[3], gyro[3];
    input_motion_axes(sdl_acc, sdl_gyro, acc, gyro);
    motion_feed(motion_global(), acc, gyro, now);
}

static void poll_out(uint64_t pressed, const int32_t sticks[4], uint64_t *buttons, int32_t *lx,
                     int32_t *ly, int32_t *rx, int32_t *ry)
{
    *buttons = pressed;
    *lx = sticks[0];
    *ly = sticks[1];
    *rx = sticks[2];
    *ry = sticks[3];
}

// The hold of the menu chord, across the game's polls (under lock).
static int menu_chord_held;

void input_poll(uint64_t *buttons, int32_t *lx, int32_t *ly, int32_t *rx, int32_t *ry)
{
    int32_t sticks[4] = {};
    plat_mutex_lock(&lock);
    uint64_t now = kern_now_ns();
    double dt = poll_step_locked(now);
    const PollSettings *set = settings_locked();
    uint64_t pressed = keys_poll(sticks);
    mouse_poll(&sticks[2], dt, set->mouse_sens);
    pressed |= pad_poll_locked(sticks, set);
    motion_poll_locked(now);
    int toggle = input_menu_gate(&menu_chord_held, menu_is_open(), &pressed, sticks);
    plat_mutex_unlock(&lock);
    // The menu takes locks of its own and wakes the window thread; neither belongs under ours.
    if (toggle)
        menu_toggle();
    poll_out(pressed, sticks, buttons, lx, ly, rx, ry);
}

void input_poll_ui(uint64_t *buttons, int32_t *lx, int32_t *ly, int32_t *rx, int32_t *ry)
{
    int32_t sticks[4] = {};
    plat_mutex_lock(&lock);
    uint64_t pressed = pad_poll_locked(sticks, settings_locked());
    plat_mutex_unlock(&lock);
    poll_out(pressed, sticks, buttons, lx, ly, rx, ry);
}

int input_rumble(uint16_t low, uint16_t high, uint32_t ms)
{
    plat_mutex_lock(&lock);
    // A player who turns rumble off while the motors run stops them with the game's next command.
    if (!settings_locked()->rumble) {
        low = high = 0;
        ms = 0;
    }
    int taken = device_locked()->rumble(low, high, ms);
    plat_mutex_unlock(&lock);
    return taken;
}

uint16_t rumble_motor(float amplitude, float curve, float strength)
{
    if (!(amplitude > 0) || !(strength > 0))
        return 0;
    double shaped = pow(std::min(amplitude, 1.0f), curve > 0 ? curve : 1) * strength;
    return shaped >= 1 ? UINT16_MAX : (uint16_t)lround(shaped * UINT16_MAX);
}

int input_rumble_triggers_enabled(void)
{
    return 0;
}

void input_motion_start(void)
{
    plat_mutex_lock(&lock);
    if (!__atomic_exchange_n(&motion_started, 1, __ATOMIC_ACQ_REL))
        device_locked()->motion_enable(1);
    plat_mutex_unlock(&lock);
}

int input_motion_enabled(void)
{
    plat_mutex_lock(&lock);
    int on = motion_enabled_locked();
    plat_mutex_unlock(&lock);
    return on;
}

void input_motion_axes(const float sdl_acc[3], const float sdl_gyro[3], double acc[3],
                       double gyro[3])
{
    acc[0] = -sdl_acc[0] / GRAVITY;
    acc[1] = sdl_acc[2] / GRAVITY;
    acc[2] = -sdl_acc[1] / GRAVITY;
    gyro[0] = sdl_gyro[0];
    gyro[1] = -(double)sdl_gyro[2];
    gyro[2] = sdl_gyro[1];
}

int input_pad_layout(void)
{
    plat_mutex_lock(&lock);
    int east = device_locked()->label(PAD_EAST), south = device_locked()->label(PAD_SOUTH);
    plat_mutex_unlock(&lock);
    if (east == PAD_LABEL_A)
        return PAD_LAYOUT_NINTENDO;
    return south != PAD_LABEL_UNKNOWN ? PAD_LAYOUT_XBOX : -1;
}

int input_pad_label(int pad)
{
    plat_mutex_lock(&lock);
    int label = device_locked()->label(pad);
    plat_mutex_unlock(&lock);
    return label;
}

void input_map_snapshot(InputMap *out)
{
    plat_mutex_lock(&lock);
    // An edit made from the settings between two polls must be seen by the next edit.
    settings_locked();
    *out = input_map;
    plat_mutex_unlock(&lock);
}

// Nothing of the pad polling boosts the camera.
float input_camera_boost(void)
{
    return 1.0f;
}

// The wait of input_capture: what was held at its previous call.
static uint8_t capture_keys[KEY_COUNT], capture_pads[PAD_COUNT];
static int capture_escape;

static int capture_press_locked(const uint8_t *keys, const InputPadState *pad, int escape, int *id)
{
    if (escape && !capture_escape)
        return INPUT_CAPTURE_CANCEL;
    for (int key = KEY_NONE + 1; key < KEY_COUNT; key++)
        if (keys[key] && !capture_keys[key]) {
            *id = key;
            return INPUT_CAPTURE_KEY;
        }
    for (int button = PAD_NONE + 1; button < PAD_COUNT; button++)
        if (pad->down[button] && !capture_pads[button]) {
            *id = button;
            return INPUT_CAPTURE_PAD;
        }
    return INPUT_CAPTURE_NONE;
}

int input_capture(bool reset, int *id)
{
    uint8_t keys[KEY_COUNT] = {};
    for (int key = KEY_NONE + 1; key < KEY_COUNT; key++)
        keys[key] = (uint8_t)ikb_down(key);
    int escape = ikb_escape();
    InputPadState pad = {};
    plat_mutex_lock(&lock);
    if (!device_locked()->read(&pad))
        pad = {};
    int got = reset ? INPUT_CAPTURE_NONE : capture_press_locked(keys, &pad, escape, id);
    memcpy(capture_keys, keys, sizeof capture_keys);
    memcpy(capture_pads, pad.down, sizeof capture_pads);
    capture_escape = escape;
    plat_mutex_unlock(&lock);
    return got;
}
