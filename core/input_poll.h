// The pad polling: each frame's console pad input, composed from the held keys, the mouse and a
// host pad through the binding map; the host pad's motors, shaped by the rumble curve; and its
// motion sensors, fed into the six-axis fusion once the game starts its sensor.
//
// The host pad is reached through a device table: SDL3's gamepads, or a fake that tests install
// before the first use. Every function may be called from any thread; the device is called under
// the polling's own lock only.
#pragma once

#include <stdint.h>

#include "runtime/input_map.h"

// What the polling reads of one host pad.
typedef struct InputPadState {
    uint8_t down[PAD_COUNT]; // 1 while the pad button of that code is held
    int32_t lx, ly, rx, ry;  // sticks in -32767..32767, y up, before any dead zone
} InputPadState;

// The labels printed on a pad's face buttons.
enum {
    PAD_LABEL_UNKNOWN,
    PAD_LABEL_A,
    PAD_LABEL_B,
    PAD_LABEL_X,
    PAD_LABEL_Y,
    PAD_LABEL_CROSS,
    PAD_LABEL_CIRCLE,
    PAD_LABEL_SQUARE,
    PAD_LABEL_TRIANGLE,
};

typedef struct InputPadDevice {
    // The connected pad's buttons and sticks; 0 when no pad is connected.
    int (*read)(InputPadState *out);
    // The label on the pad button at that position, PAD_LABEL_UNKNOWN without a pad.
    int (*label)(int pad);
    // Runs the low- and high-frequency motors for ms milliseconds; (0, 0, 0) stops them. 0 when
    // no motor took the command.
    int (*rumble)(uint16_t low, uint16_t high, uint32_t ms);
    // Turns the accelerometer and gyroscope on or off, also for pads connected later.
    void (*motion_enable)(int on);
    // The newest accelerometer (m/s^2) and gyroscope (rad/s) readings in SDL's axes (x right,
    // y up, z toward the player); 0 when the pad has none.
    int (*motion)(float acc[3], float gyro[3]);
} InputPadDevice;

// SDL3's gamepads: the first connected one.
const InputPadDevice *input_pad_sdl(void);
// Chooses the device; the SDL gamepads unless a test chose another before the first use.
void input_pad_use(const InputPadDevice *device);

// This frame's console buttons (binding-map action bits) and sticks for the game; the binding map
// is rebuilt from the settings first whenever they changed. PLUS with MINUS opens or closes the
// overlay menu and is not the game's; while the menu is open the game sees an idle pad.
void input_poll(uint64_t *buttons, int32_t *lx, int32_t *ly, int32_t *rx, int32_t *ry);
// The host pad alone as the overlay reads it, menu open or not: its console buttons through the
// binding map and its sticks past the dead zones. The keys are left out (the overlay has them as
// its own events), and so are the mouse motion, the menu chord and the motion sensors, which stay
// the game poll's.
void input_poll_ui(uint64_t *buttons, int32_t *lx, int32_t *ly, int32_t *rx, int32_t *ry);
// Runs the host pad's motors (0 when ZYQ_RUMBLE is off); the device's answer.
int input_rumble(uint16_t low, uint16_t high, uint32_t ms);
// The motor speed for an amplitude 0..1 under the rumble curve (an exponent: below 1 lifts weak
// values) and strength (a factor); 0 for amplitude or strength 0, saturating at 65535.
uint16_t rumble_motor(float amplitude, float curve, float strength);
// Whether the pad's trigger motors are driven: never by this polling.
int input_rumble_triggers_enabled(void);
// The game started its six-axis sensor: the pad's motion sensors feed the global fusion from now
// on.
void input_motion_start(void);
// Non-zero while live motion input is on (started, and ZYQ_MOTION not off).
int input_motion_enabled(void);
// SDL's sensor axes to the console's (x right, y away from the player, z up), acceleration from
// m/s^2 (gravity read as up) to g (gravity read as down).
void input_motion_axes(const float sdl_acc[3], const float sdl_gyro[3], double acc[3],
                       double gyro[3]);
// The layout of the connected pad's labels (PAD_LAYOUT_NINTENDO when the east button is A),
// negative when unknown or without a pad.
int input_pad_layout(void);
// The label on the connected pad's button at that position.
int input_pad_label(int pad);
// A copy of the live binding map, rebuilt from the settings first when they changed.
void input_map_snapshot(InputMap *out);
// The camera speed factor of the input layer (1 when nothing boosts it).
float input_camera_boost(void);

// What input_capture saw.
enum {
    INPUT_CAPTURE_NONE,   // nothing yet
    INPUT_CAPTURE_KEY,    // a binding-map key was pressed; *id is its code
    INPUT_CAPTURE_PAD,    // a pad button was pressed; *id is its code
    INPUT_CAPTURE_CANCEL, // Escape was pressed
};
// Waits, one call per frame, for the next key or pad button pressed since the previous call.
// reset starts a new wait: what is held at that moment counts only once it is released and
// pressed again. Escape comes first, then keys, then pad buttons, each by its lowest code.
int input_capture(bool reset, int *id);
