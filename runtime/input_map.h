// The binding map: which host keys, mouse buttons and pad buttons press each of the 24 actions of
// the console pad (its 16 buttons and the four directions of each stick), the built-in defaults,
// the settings' text form of one action's bindings ("key:e, pad:default" under ZYQ_BIND_A), the
// editing operations of the controls page, and the per-frame conversions of held keys, pad
// buttons, mouse motion and pad sticks into console buttons and stick positions.
//
// The module holds no lock: input_map is a plain global that the pad polling rebuilds and reads;
// the functions that take an InputMap touch only that record. Codes held in a map are checked
// before use, so a map built by code may hold any value.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Actions: bit n of a console button mask is action n. 0..15 are the console's buttons, 16..23
// the stick directions.
enum {
    B_A,
    B_B,
    B_X,
    B_Y,
    B_STICK_L,
    B_STICK_R,
    B_L,
    B_R,
    B_ZL,
    B_ZR,
    B_PLUS,
    B_MINUS,
    B_LEFT,
    B_UP,
    B_RIGHT,
    B_DOWN,
    B_SL_LEFT,
    B_SL_UP,
    B_SL_RIGHT,
    B_SL_DOWN,
    B_SR_LEFT,
    B_SR_UP,
    B_SR_RIGHT,
    B_SR_DOWN,
    ACTION_COUNT,
    ACTION_BUTTON_COUNT = B_SL_LEFT,
};

// Keys, mouse buttons among them; 0 is no key.
enum {
    KEY_NONE,
    KEY_A,
    KEY_B,
    KEY_C,
    KEY_D,
    KEY_E,
    KEY_F,
    KEY_G,
    KEY_H,
    KEY_I,
    KEY_J,
    KEY_K,
    KEY_L,
    KEY_M,
    KEY_N,
    KEY_O,
    KEY_P,
    KEY_Q,
    KEY_R,
    KEY_S,
    KEY_T,
    KEY_U,
    KEY_V,
    KEY_W,
    KEY_X,
    KEY_Y,
    KEY_Z,
    KEY_0,
    KEY_1,
    KEY_2,
    KEY_3,
    KEY_4,
    KEY_5,
    KEY_6,
    KEY_7,
    KEY_8,
    KEY_9,
    KEY_SPACE,
    KEY_TAB,
    KEY_LSHIFT,
    KEY_LCTRL,
    KEY_UP,
    KEY_DOWN,
    KEY_LEFT,
    KEY_RIGHT,
    KEY_MOUSE_L,
    KEY_MOUSE_R,
    KEY_MOUSE_M,
    KEY_MOUSE_X1,
    KEY_MOUSE_X2,
    KEY_ENTER,
    KEY_BACKSPACE,
    KEY_RSHIFT,
    KEY_RCTRL,
    KEY_LALT,
    KEY_CAPSLOCK,
    KEY_INSERT,
    KEY_DELETE,
    KEY_HOME,
    KEY_END,
    KEY_PAGEUP,
    KEY_PAGEDOWN,
    KEY_F2,
    KEY_F3,
    KEY_F4,
    KEY_F5,
    KEY_F6,
    KEY_F7,
    KEY_F9,
    KEY_F12,
    KEY_NUM0,
    KEY_NUM1,
    KEY_NUM2,
    KEY_NUM3,
    KEY_NUM4,
    KEY_NUM5,
    KEY_NUM6,
    KEY_NUM7,
    KEY_NUM8,
    KEY_NUM9,
    KEY_NUM_ADD,
    KEY_NUM_SUB,
    KEY_NUM_MUL,
    KEY_NUM_DIV,
    KEY_NUM_DECIMAL,
    KEY_MINUS,
    KEY_EQUALS,
    KEY_LBRACKET,
    KEY_RBRACKET,
    KEY_SEMICOLON,
    KEY_APOSTROPHE,
    KEY_COMMA,
    KEY_PERIOD,
    KEY_SLASH,
    KEY_BACKSLASH,
    KEY_GRAVE,
    KEY_COUNT,
};

// Physical buttons of a host pad, by position; 0 is no button.
enum {
    PAD_NONE,
    PAD_SOUTH,
    PAD_EAST,
    PAD_WEST,
    PAD_NORTH,
    PAD_LSTICK,
    PAD_RSTICK,
    PAD_L,
    PAD_R,
    PAD_START,
    PAD_BACK,
    PAD_DPAD_LEFT,
    PAD_DPAD_UP,
    PAD_DPAD_RIGHT,
    PAD_DPAD_DOWN,
    PAD_ZL,
    PAD_ZR,
    PAD_LPADDLE1,
    PAD_RPADDLE1,
    PAD_LPADDLE2,
    PAD_RPADDLE2,
    PAD_COUNT,
};

// Pad bindings are kept per layout of the face buttons' labels: Nintendo pads have A on the east
// button, Xbox pads on the south button.
enum {
    PAD_LAYOUT_NINTENDO,
    PAD_LAYOUT_XBOX,
    PAD_LAYOUT_COUNT,
};

enum {
    INPUT_BINDING_MAX = 96,
    INPUT_PAD_BINDING_MAX = 48,
};

// Full stick deflection, and each axis of a full diagonal (32767 / sqrt(2)).
static const int32_t INPUT_STICK_MAX = 32767, INPUT_STICK_DIAGONAL = 23170;

typedef struct Binding {
    uint8_t key;
    uint8_t action;
} Binding;

typedef struct PadBinding {
    uint8_t pad;
    uint8_t action;
} PadBinding;

// Entries are kept in binding order: the controls page shows an action's first and second key in
// that order, and its settings line lists them so. A key or pad button may press several actions,
// and an action may have several keys.
typedef struct InputMap {
    Binding keys[INPUT_BINDING_MAX];
    int nkeys;
    PadBinding pads[PAD_LAYOUT_COUNT][INPUT_PAD_BINDING_MAX];
    int npads[PAD_LAYOUT_COUNT];
} InputMap;

// The map the per-frame conversions read; it starts as the defaults.
extern InputMap input_map;

// --- names and tables --------------------------------------------------------------------------

// The setting names ("A", "LSTICK_UP"; "a", "mouse_l"; "south"); NULL outside 0..23, 1..95 and
// 1..20.
const char *input_action_name(int action);
const char *input_key_name(int key);
const char *input_pad_name(int pad);
// The built-in defaults; they never change.
const InputMap *input_map_defaults(void);

// --- building and reading a map ----------------------------------------------------------------

// Copies the defaults into input_map.
void input_map_reset(void);
// Rebuilds input_map from the defaults and the ZYQ_BIND_ settings, logging each line applied and
// each fault found.
void input_map_configure(void);
// The same into m, silently; input_map is not touched.
void input_map_load(InputMap *m);
// Applies one binding line ("key:e, pad:default") for the action named button to input_map; 1
// when applied, 0 when the line had nothing valid (the map is then untouched).
int input_map_bind(const char *button, const char *list);
// The action's keys, or its pad buttons in one layout, in binding order; at most max; the count.
int input_map_keys_of(const InputMap *m, int action, uint8_t *out, int max);
int input_map_pads_of(const InputMap *m, int action, int layout, uint8_t *out, int max);

// --- editing (the controls page, on a copy of the live map) ------------------------------------

// Puts key in the action's slot-th key place (key 0 removes that place), taking the key from
// every other action; returns the action that lost it last in binding order, or -1.
int input_map_set_key(InputMap *m, int action, int slot, int key);
// Makes pad the action's only pad button in the layout (0 removes it); an action that had it
// takes the edited action's former button. The face buttons' choice is then the same in every
// layout, unless the edit brought the layout back to its defaults. Returns the action that gave
// the button up, or -1.
int input_map_set_pad(InputMap *m, int action, int layout, int pad);
// The action's settings line into out (n bytes, NUL-terminated): empty at the defaults, "none"
// without any binding.
void input_map_line(const InputMap *m, int action, char *out, size_t n);

// --- per-frame conversions ---------------------------------------------------------------------

// The console buttons one of whose keys (down: one byte per key code, KEY_COUNT) or pad buttons
// in the layout (down: one byte per pad button code, PAD_COUNT) is held, from input_map.
uint64_t input_map_buttons(const uint8_t *down);
uint64_t input_map_pad_buttons(const uint8_t *down, int layout);
// Stick 0 (left) or 1 (right) from the held direction keys of input_map; diagonals lie on the
// unit circle.
void input_map_stick(const uint8_t *down, int stick, int32_t out[2]);
// The right stick from mouse motion over dt_s seconds: at sensitivity 1, 3000 counts a second is
// full deflection; moving the mouse up tilts the stick up. Returns the deflection asked for
// before it was clamped to the unit circle (1.0 = full).
double input_mouse_stick(int32_t dx, int32_t dy, double dt_s, float sens, int32_t out[2]);
// A pad stick through a radial dead zone (a fraction of full deflection); full stays full.
void input_pad_stick(int32_t x, int32_t y, float dead, int32_t out[2]);
// The dead zone of stick 0 or 1 as a fraction (ZYQ_LSTICK_DEADZONE or ZYQ_RSTICK_DEADZONE,
// else ZYQ_STICK_DEADZONE; percent, at most 50).
float input_pad_deadzone(int stick);
// Deflection in percent of full scale.
double input_stick_percent(int32_t x, int32_t y);
// The pad layout for the ZYQ_PAD_LAYOUT value: "nintendo" or "xbox", else by the connected pad's
// labels.
int input_pad_layout_pick(const char *setting, int east_labelled_a);

// The menu chords: PLUS with MINUS (input_menu_gate) and the two stick clicks
// (input_overlay_gate). Pressing both buttons of a chord returns 1 once per hold; the chord's
// buttons do not reach the game while it is held. *held keeps the chord's state between frames.
// While menu_open is set, input_menu_gate clears every button and the four stick values (left x,
// left y, right x, right y).
int input_menu_gate(int *held, int menu_open, uint64_t *buttons, int32_t sticks[4]);
int input_overlay_gate(int *held, uint64_t *buttons);
