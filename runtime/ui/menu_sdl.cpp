// The overlay's event routing. It keeps no state: whether the menu is open is the menu core's.
#include "runtime/ui/menu_sdl.h"

#include <imgui.h>

#include "core/menu.h"
#include "runtime/gfx.h"

// The keys the overlay uses; both Ctrl keys and both Shift keys are the left one to it.
static ImGuiKey imgui_key(SDL_Scancode sc)
{
    switch (sc) {
    case SDL_SCANCODE_E:
        return ImGuiKey_E;
    case SDL_SCANCODE_Q:
        return ImGuiKey_Q;
    case SDL_SCANCODE_RETURN:
    case SDL_SCANCODE_KP_ENTER:
        return ImGuiKey_Enter;
    case SDL_SCANCODE_ESCAPE:
        return ImGuiKey_Escape;
    case SDL_SCANCODE_BACKSPACE:
        return ImGuiKey_Backspace;
    case SDL_SCANCODE_TAB:
        return ImGuiKey_Tab;
    case SDL_SCANCODE_SPACE:
        return ImGuiKey_Space;
    case SDL_SCANCODE_HOME:
        return ImGuiKey_Home;
    case SDL_SCANCODE_PAGEUP:
        return ImGuiKey_PageUp;
    case SDL_SCANCODE_DELETE:
        return ImGuiKey_Delete;
    case SDL_SCANCODE_END:
        return ImGuiKey_End;
    case SDL_SCANCODE_PAGEDOWN:
        return ImGuiKey_PageDown;
    case SDL_SCANCODE_RIGHT:
        return ImGuiKey_RightArrow;
    case SDL_SCANCODE_LEFT:
        return ImGuiKey_LeftArrow;
    case SDL_SCANCODE_DOWN:
        return ImGuiKey_DownArrow;
    case SDL_SCANCODE_UP:
        return ImGuiKey_UpArrow;
    case SDL_SCANCODE_LCTRL:
    case SDL_SCANCODE_RCTRL:
        return ImGuiKey_LeftCtrl;
    case SDL_SCANCODE_LSHIFT:
    case SDL_SCANCODE_RSHIFT:
        return ImGuiKey_LeftShift;
    default:
        // A key outside this list becomes ImGuiKey_None, which key_event drops, so a new overlay
        // shortcut needs its scancode added here first.
        return ImGuiKey_None;
    }
}

// SDL's left, middle and right buttons as ImGui's; -1 for the others.
static int imgui_button(Uint8 button)
{
    switch (button) {
    case SDL_BUTTON_LEFT:
        return ImGuiMouseButton_Left;
    case SDL_BUTTON_MIDDLE:
        return ImGuiMouseButton_Middle;
    case SDL_BUTTON_RIGHT:
        return ImGuiMouseButton_Right;
    default:
        return -1;
    }
}

// The order of the tests decides who gets a key: the open and close keys first, then F10, and what
// is left goes to the menu if it is open. A key handled by one of the first two tests returns
// early and is not forwarded as well.
static void key_event(const SDL_KeyboardEvent *k)
{
    // Auto-repeat is excluded so that holding the key does not flip the menu back and forth.
    // Escape counts here only while the menu is closed; with the menu open it falls through and
    // reaches the menu as an ordinary key.
    if (k->down && !k->repeat &&
        (k->scancode == SDL_SCANCODE_F1 ||
         (k->scancode == SDL_SCANCODE_ESCAPE && !menu_is_open()))) {
        menu_toggle();
        return;
    }
    // Repeats of F10 are swallowed too, but only the first press cycles the overlay.
    if (k->down && k->scancode == SDL_SCANCODE_F10) {
        if (!k->repeat)
            menu_perf_cycle();
        return;
    }
    ImGuiKey key = imgui_key(k->scancode);
    if (menu_is_open() && key != ImGuiKey_None)
        menu_event_key(key, k->down);
}

// The window reports the mouse in window coordinates; the overlay draws in pixels.
static void mouse_pos(float x, float y)
{
    // With a density of 2, a pointer at 400, 300 in the window is at 800, 600 in the overlay.
    float density = (float)gfx_window_sdl_density();
    menu_event_mouse_pos(x * density, y * density);
}

static void mouse_button_event(const SDL_MouseButtonEvent *b)
{
    int button = imgui_button(b->button);
    if (!menu_is_open() || button < 0)
        return;
    // The position goes ahead of the button, so that the click lands where this event happened
    // even if no motion event came before it.
    mouse_pos(b->x, b->y);
    menu_event_mouse_button(button, b->down);
}

void menu_sdl_event(const SDL_Event *e)
{
    switch (e->type) {
    case SDL_EVENT_WINDOW_FOCUS_GAINED:
    case SDL_EVENT_WINDOW_FOCUS_LOST:
        // Sent whether or not the menu is open, unlike the mouse events below.
        menu_event_focus(e->type == SDL_EVENT_WINDOW_FOCUS_GAINED);
        break;
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP:
        key_event(&e->key);
        break;
    case SDL_EVENT_MOUSE_MOTION:
        if (menu_is_open())
            mouse_pos(e->motion.x, e->motion.y);
        break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP:
        mouse_button_event(&e->button);
        break;
    case SDL_EVENT_MOUSE_WHEEL:
        // The wheel reports scroll amounts, not a position, so it is not scaled by the density.
        if (menu_is_open())
            menu_event_wheel(e->wheel.x, e->wheel.y);
        break;
    default:
        break;
    }
}
