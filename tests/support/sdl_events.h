// SDL events as the window thread receives them, made by hand for tests that feed input code
// directly.
#pragma once

#include <SDL3/SDL_events.h>

inline SDL_Event sdl_key_event(SDL_Scancode sc, bool down, bool repeat = false)
{
    SDL_Event e = {};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.scancode = sc;
    e.key.down = down;
    e.key.repeat = repeat;
    return e;
}

inline SDL_Event sdl_button_event(Uint8 button, bool down, float x = 0, float y = 0)
{
    SDL_Event e = {};
    e.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
    e.button.button = button;
    e.button.down = down;
    e.button.x = x;
    e.button.y = y;
    return e;
}
