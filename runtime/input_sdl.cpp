// SDL keyboard and mouse input.
//
// The window thread writes everything here; other threads read the held keys, the focus and
// the capture, take the mouse motion and ask for capture changes. Shared words are touched only
// with atomic operations; the window, the fractional motion and the scancode table belong to the
// window thread alone. A capture change asked for by another thread is applied on the window
// thread, which a wake event of our own brings out of its wait.
#include "runtime/input_sdl.h"

#include <math.h>

#include <SDL3/SDL_keyboard.h>
#include <SDL3/SDL_mouse.h>

#include "core/input_cursor.h"
#include "runtime/input_map.h"
#include "runtime/log.h"

enum { SCANCODE_COUNT = 512 };

// The release state's bits: the cursor is released, and Escape released it.
enum { RELEASED = 1, BY_ESCAPE = 2 };

static SDL_Window *win;
static uint32_t wake_event;
static uint8_t key_held[KEY_COUNT];
static int32_t esc_held, f8_held;
static int32_t focused;
static int32_t mouse_dx, mouse_dy;
static float rem_x, rem_y;
static int32_t captured;
static int32_t cur_rel;
static int32_t cur_suspend, cur_pending;
static uint8_t scancode_key[SCANCODE_COUNT];
static int scancode_key_built;

static int32_t load(const int32_t *word)
{
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

static void store(int32_t *word, int32_t value)
{
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

// The USB keyboard usage that SDL reports as the scancode of each key; 0 for the mouse buttons.
static int key_sc(int key)
{
    if (key >= KEY_A && key <= KEY_Z)
        return key + 3;
    if (key >= KEY_1 && key <= KEY_9)
        return key + 2;
    if (key >= KEY_NUM1 && key <= KEY_NUM9)
        return key + 18;
    if (key >= KEY_F2 && key <= KEY_F7)
        return SDL_SCANCODE_F2 + (key - KEY_F2);
    switch (key) {
    case KEY_0:
        return SDL_SCANCODE_0;
    case KEY_SPACE:
        return SDL_SCANCODE_SPACE;
    case KEY_TAB:
        return SDL_SCANCODE_TAB;
    case KEY_LSHIFT:
        return SDL_SCANCODE_LSHIFT;
    case KEY_LCTRL:
        return SDL_SCANCODE_LCTRL;
    case KEY_UP:
        return SDL_SCANCODE_UP;
    case KEY_DOWN:
        return SDL_SCANCODE_DOWN;
    case KEY_LEFT:
        return SDL_SCANCODE_LEFT;
    case KEY_RIGHT:
        return SDL_SCANCODE_RIGHT;
    case KEY_ENTER:
        return SDL_SCANCODE_RETURN;
    case KEY_BACKSPACE:
        return SDL_SCANCODE_BACKSPACE;
    case KEY_RSHIFT:
        return SDL_SCANCODE_RSHIFT;
    case KEY_RCTRL:
        return SDL_SCANCODE_RCTRL;
    case KEY_LALT:
        return SDL_SCANCODE_LALT;
    case KEY_CAPSLOCK:
        return SDL_SCANCODE_CAPSLOCK;
    case KEY_INSERT:
        return SDL_SCANCODE_INSERT;
    case KEY_DELETE:
        return SDL_SCANCODE_DELETE;
    case KEY_HOME:
        return SDL_SCANCODE_HOME;
    case KEY_END:
        return SDL_SCANCODE_END;
    case KEY_PAGEUP:
        return SDL_SCANCODE_PAGEUP;
    case KEY_PAGEDOWN:
        return SDL_SCANCODE_PAGEDOWN;
    case KEY_F9:
        return SDL_SCANCODE_F9;
    case KEY_F12:
        return SDL_SCANCODE_F12;
    case KEY_NUM0:
        return SDL_SCANCODE_KP_0;
    case KEY_NUM_ADD:
        return SDL_SCANCODE_KP_PLUS;
    case KEY_NUM_SUB:
        return SDL_SCANCODE_KP_MINUS;
    case KEY_NUM_MUL:
        return SDL_SCANCODE_KP_MULTIPLY;
    case KEY_NUM_DIV:
        return SDL_SCANCODE_KP_DIVIDE;
    case KEY_NUM_DECIMAL:
        return SDL_SCANCODE_KP_PERIOD;
    case KEY_MINUS:
        return SDL_SCANCODE_MINUS;
    case KEY_EQUALS:
        return SDL_SCANCODE_EQUALS;
    case KEY_LBRACKET:
        return SDL_SCANCODE_LEFTBRACKET;
    case KEY_RBRACKET:
        return SDL_SCANCODE_RIGHTBRACKET;
    case KEY_SEMICOLON:
        return SDL_SCANCODE_SEMICOLON;
    case KEY_APOSTROPHE:
        return SDL_SCANCODE_APOSTROPHE;
    case KEY_COMMA:
        return SDL_SCANCODE_COMMA;
    case KEY_PERIOD:
        return SDL_SCANCODE_PERIOD;
    case KEY_SLASH:
        return SDL_SCANCODE_SLASH;
    case KEY_BACKSLASH:
        return SDL_SCANCODE_BACKSLASH;
    case KEY_GRAVE:
        return SDL_SCANCODE_GRAVE;
    default:
        return 0;
    }
}

static int button_key(int button)
{
    switch (button) {
    case SDL_BUTTON_LEFT:
        return KEY_MOUSE_L;
    case SDL_BUTTON_MIDDLE:
        return KEY_MOUSE_M;
    case SDL_BUTTON_RIGHT:
        return KEY_MOUSE_R;
    case SDL_BUTTON_X1:
        return KEY_MOUSE_X1;
    case SDL_BUTTON_X2:
        return KEY_MOUSE_X2;
    default:
        return KEY_NONE;
    }
}

static void scancode_key_build(void)
{
    for (int key = KEY_NONE + 1; key < KEY_COUNT; key++)
        if (int sc = key_sc(key))
            scancode_key[sc] = (uint8_t)key;
    scancode_key_built = 1;
}

static void key_set(int key, int down)
{
    __atomic_store_n(&key_held[key], (uint8_t)down, __ATOMIC_RELEASE);
}

static int cursor_wanted(void)
{
    return load(&focused) && !(load(&cur_rel) & RELEASED) && !load(&cur_suspend) &&
           input_cursor_allowed() && !(SDL_GetWindowFlags(win) & SDL_WINDOW_MINIMIZED);
}

// The capture rules, on the window thread only.
static void cursor_apply(void)
{
    store(&cur_pending, 0);
    if (!win)
        return;
    int want = cursor_wanted();
    if (want == load(&captured))
        return;
    if (!SDL_SetWindowRelativeMouseMode(win, want)) {
        // The capture state stays as it was, so the next event tries again.
        rt_log("input: relative mouse mode %s failed (%s)", want ? "on" : "off", SDL_GetError());
        return;
    }
    store(&mouse_dx, 0);
    store(&mouse_dy, 0);
    rem_x = rem_y = 0;
    store(&captured, want);
}

void input_sdl_window(SDL_Window *w)
{
    win = w;
    uint32_t type = SDL_RegisterEvents(1);
    __atomic_store_n(&wake_event, type, __ATOMIC_RELEASE);
    store(&focused, (SDL_GetWindowFlags(w) & SDL_WINDOW_INPUT_FOCUS) != 0);
    cursor_apply();
}

static void focus_lost(void)
{
    store(&focused, 0);
    // With the release cleared, regaining focus recaptures without a click.
    store(&cur_rel, 0);
    for (int key = 0; key < KEY_COUNT; key++)
        key_set(key, 0);
    store(&esc_held, 0);
    store(&f8_held, 0);
}

static void key_event(const SDL_KeyboardEvent *k)
{
    int down = k->down, sc = k->scancode;
    if (sc == SDL_SCANCODE_ESCAPE) {
        store(&esc_held, down);
        if (down && !k->repeat && !(load(&cur_rel) & RELEASED))
            store(&cur_rel, RELEASED | BY_ESCAPE);
    }
    if (sc == SDL_SCANCODE_F8)
        store(&f8_held, down);
    if (!scancode_key_built)
        scancode_key_build();
    if (sc > 0 && sc < SCANCODE_COUNT && scancode_key[sc])
        key_set(scancode_key[sc], down);
}

// Adds the whole part of the motion and keeps the fraction for the next event.
static void motion_add(int32_t *sum, float *rem, float rel)
{
    float f = rel + *rem;
    float whole = truncf(f);
    *rem = f - whole;
    if (whole != 0)
        __atomic_add_fetch(sum, (int32_t)whole, __ATOMIC_ACQ_REL);
}

static void mouse_button_event(const SDL_MouseButtonEvent *b)
{
    int key = button_key(b->button);
    if (key)
        key_set(key, b->down);
    if (b->down && (load(&cur_rel) & RELEASED))
        store(&cur_rel, 0);
}

void input_sdl_event(const SDL_Event *e)
{
    switch (e->type) {
    case SDL_EVENT_WINDOW_FOCUS_GAINED:
        store(&focused, 1);
        break;
    case SDL_EVENT_WINDOW_FOCUS_LOST:
        focus_lost();
        break;
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP:
        key_event(&e->key);
        break;
    case SDL_EVENT_MOUSE_MOTION:
        if (load(&captured)) {
            motion_add(&mouse_dx, &rem_x, e->motion.xrel);
            motion_add(&mouse_dy, &rem_y, e->motion.yrel);
        }
        break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP:
        mouse_button_event(&e->button);
        break;
    default:
        break;
    }
    cursor_apply();
}

void input_sdl_idle(void)
{
    if (load(&cur_pending))
        cursor_apply();
}

// Wakes the window thread so that its next event applies the pending change; before the window
// exists the change waits for input_sdl_window.
static void wake(void)
{
    uint32_t type = __atomic_load_n(&wake_event, __ATOMIC_ACQUIRE);
    if (!type)
        return;
    SDL_Event e;
    SDL_zero(e);
    e.type = type;
    SDL_PushEvent(&e);
}

void input_cursor_suspend(int on)
{
    __atomic_exchange_n(&cur_suspend, on != 0, __ATOMIC_ACQ_REL);
    __atomic_exchange_n(&cur_pending, 1, __ATOMIC_ACQ_REL);
    wake();
}

void ikb_cursor_update(void)
{
    __atomic_exchange_n(&cur_pending, 1, __ATOMIC_ACQ_REL);
    wake();
}

void ikb_menu_closed(void)
{
    // A click or a focus change that came in between has already ended the release: it wins.
    int32_t seen = load(&cur_rel);
    if (seen & BY_ESCAPE)
        __atomic_compare_exchange_n(&cur_rel, &seen, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

int input_cursor_released(void)
{
    return load(&cur_rel) & RELEASED;
}

int ikb_foreground(void)
{
    return load(&focused);
}

int ikb_down(int key)
{
    if (key <= KEY_NONE || key >= KEY_COUNT)
        return 0;
    return __atomic_load_n(&key_held[key], __ATOMIC_ACQUIRE) != 0;
}

int ikb_escape(void)
{
    return load(&esc_held);
}

int ikb_captured(void)
{
    return load(&captured);
}

void ikb_mouse_take(int32_t *dx, int32_t *dy)
{
    *dx = __atomic_exchange_n(&mouse_dx, 0, __ATOMIC_ACQ_REL);
    *dy = __atomic_exchange_n(&mouse_dy, 0, __ATOMIC_ACQ_REL);
}

int input_flight_key(void)
{
    return load(&f8_held) && load(&focused);
}

uint32_t input_key_char(int key)
{
    if (key < KEY_MINUS || key > KEY_GRAVE)
        return 0;
    SDL_Keycode code = SDL_GetKeyFromScancode((SDL_Scancode)key_sc(key), SDL_KMOD_NONE, false);
    return code & SDLK_SCANCODE_MASK ? 0 : code;
}
