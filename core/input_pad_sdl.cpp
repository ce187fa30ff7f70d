// The pad polling's device for SDL3's gamepads: the first connected gamepad, opened when one
// appears and closed when it goes. Every entry runs under the polling's lock.
//
// The polling reads the pads at its own pace, also before any window thread pumps SDL's events,
// so gamepad events are turned off and the pads are updated at each read instead.
#include <SDL3/SDL.h>

#include "core/input_poll.h"
#include "runtime/log.h"

// How far a trigger must be pulled to press ZL or ZR.
static const int16_t TRIGGER_PRESS = 8192;

static int started, usable;
static SDL_Gamepad *pad;
static int motion_wanted;

static const struct {
    SDL_GamepadButton button;
    uint8_t pad;
} BUTTONS[] = {
    {SDL_GAMEPAD_BUTTON_SOUTH, PAD_SOUTH},
    {SDL_GAMEPAD_BUTTON_EAST, PAD_EAST},
    {SDL_GAMEPAD_BUTTON_WEST, PAD_WEST},
    {SDL_GAMEPAD_BUTTON_NORTH, PAD_NORTH},
    {SDL_GAMEPAD_BUTTON_LEFT_STICK, PAD_LSTICK},
    {SDL_GAMEPAD_BUTTON_RIGHT_STICK, PAD_RSTICK},
    {SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, PAD_L},
    {SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, PAD_R},
    {SDL_GAMEPAD_BUTTON_START, PAD_START},
    {SDL_GAMEPAD_BUTTON_BACK, PAD_BACK},
    {SDL_GAMEPAD_BUTTON_DPAD_LEFT, PAD_DPAD_LEFT},
    {SDL_GAMEPAD_BUTTON_DPAD_UP, PAD_DPAD_UP},
    {SDL_GAMEPAD_BUTTON_DPAD_RIGHT, PAD_DPAD_RIGHT},
    {SDL_GAMEPAD_BUTTON_DPAD_DOWN, PAD_DPAD_DOWN},
    {SDL_GAMEPAD_BUTTON_LEFT_PADDLE1, PAD_LPADDLE1},
    {SDL_GAMEPAD_BUTTON_RIGHT_PADDLE1, PAD_RPADDLE1},
    {SDL_GAMEPAD_BUTTON_LEFT_PADDLE2, PAD_LPADDLE2},
    {SDL_GAMEPAD_BUTTON_RIGHT_PADDLE2, PAD_RPADDLE2},
};

static int sdl_start(void)
{
    if (started)
        return usable;
    started = 1;
    if (!SDL_InitSubSystem(SDL_INIT_GAMEPAD)) {
        rt_log("input: SDL gamepad init failed (%s); no pad input", SDL_GetError());
        return 0;
    }
    SDL_SetGamepadEventsEnabled(false);
    SDL_SetJoystickEventsEnabled(false);
    usable = 1;
    return 1;
}

static const SDL_SensorType MOTION_SENSORS[] = {SDL_SENSOR_ACCEL, SDL_SENSOR_GYRO};

static void motion_apply(void)
{
    for (SDL_SensorType type : MOTION_SENSORS)
        if (SDL_GamepadHasSensor(pad, type))
            SDL_SetGamepadSensorEnabled(pad, type, motion_wanted != 0);
}

static void pad_open(void)
{
    int count = 0;
    SDL_JoystickID *ids = SDL_GetGamepads(&count);
    if (ids && count > 0) {
        pad = SDL_OpenGamepad(ids[0]);
        if (pad) {
            rt_log("input: pad \"%s\" connected", SDL_GetGamepadName(pad));
            motion_apply();
        } else {
            rt_log("input: cannot open the pad (%s)", SDL_GetError());
        }
    }
    SDL_free(ids);
}

// The connected pad after the newest hot-plug changes, or NULL.
static SDL_Gamepad *pad_current(void)
{
    if (!sdl_start())
        return NULL;
    SDL_UpdateGamepads();
    if (pad && !SDL_GamepadConnected(pad)) {
        rt_log("input: pad \"%s\" disconnected", SDL_GetGamepadName(pad));
        SDL_CloseGamepad(pad);
        pad = NULL;
    }
    if (!pad)
        pad_open();
    return pad;
}

// The pad opened last, or the connected one when none is open; the other entries run right
// after a read and leave updating the pads to it.
static SDL_Gamepad *pad_known(void)
{
    return pad ? pad : pad_current();
}

static int32_t axis(SDL_GamepadAxis a, int up)
{
    int32_t v = SDL_GetGamepadAxis(pad, a);
    // SDL's y axes point down; -32768 has no positive twin.
    v = up ? -v : v;
    return v < -INPUT_STICK_MAX ? -INPUT_STICK_MAX : v > INPUT_STICK_MAX ? INPUT_STICK_MAX : v;
}

static int sdl_read(InputPadState *out)
{
    if (!pad_current())
        return 0;
    for (const auto &b : BUTTONS)
        out->down[b.pad] = SDL_GetGamepadButton(pad, b.button);
    out->down[PAD_ZL] = SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER) >= TRIGGER_PRESS;
    out->down[PAD_ZR] = SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) >= TRIGGER_PRESS;
    out->lx = axis(SDL_GAMEPAD_AXIS_LEFTX, 0);
    out->ly = axis(SDL_GAMEPAD_AXIS_LEFTY, 1);
    out->rx = axis(SDL_GAMEPAD_AXIS_RIGHTX, 0);
    out->ry = axis(SDL_GAMEPAD_AXIS_RIGHTY, 1);
    return 1;
}

static int sdl_label(int code)
{
    if (!pad_known())
        return PAD_LABEL_UNKNOWN;
    for (const auto &b : BUTTONS)
        if (b.pad == code)
            switch (SDL_GetGamepadButtonLabel(pad, b.button)) {
            case SDL_GAMEPAD_BUTTON_LABEL_A:
                return PAD_LABEL_A;
            case SDL_GAMEPAD_BUTTON_LABEL_B:
                return PAD_LABEL_B;
            case SDL_GAMEPAD_BUTTON_LABEL_X:
                return PAD_LABEL_X;
            case SDL_GAMEPAD_BUTTON_LABEL_Y:
                return PAD_LABEL_Y;
            case SDL_GAMEPAD_BUTTON_LABEL_CROSS:
                return PAD_LABEL_CROSS;
            case SDL_GAMEPAD_BUTTON_LABEL_CIRCLE:
                return PAD_LABEL_CIRCLE;
            case SDL_GAMEPAD_BUTTON_LABEL_SQUARE:
                return PAD_LABEL_SQUARE;
            case SDL_GAMEPAD_BUTTON_LABEL_TRIANGLE:
                return PAD_LABEL_TRIANGLE;
            default:
                return PAD_LABEL_UNKNOWN;
            }
    return PAD_LABEL_UNKNOWN;
}

static int sdl_rumble(uint16_t low, uint16_t high, uint32_t ms)
{
    return pad_known() && SDL_RumbleGamepad(pad, low, high, ms);
}

static void sdl_motion_enable(int on)
{
    motion_wanted = on;
    if (pad_known())
        motion_apply();
}

static int sdl_motion(float acc[3], float gyro[3])
{
    return pad_known() && SDL_GamepadSensorEnabled(pad, SDL_SENSOR_ACCEL) &&
           SDL_GamepadSensorEnabled(pad, SDL_SENSOR_GYRO) &&
           SDL_GetGamepadSensorData(pad, SDL_SENSOR_ACCEL, acc, 3) &&
           SDL_GetGamepadSensorData(pad, SDL_SENSOR_GYRO, gyro, 3);
}

static const InputPadDevice sdl_device = {
    .read = sdl_read,
    .label = sdl_label,
    .rumble = sdl_rumble,
    .motion_enable = sdl_motion_enable,
    .motion = sdl_motion,
};

const InputPadDevice *input_pad_sdl(void)
{
    return &sdl_device;
}
