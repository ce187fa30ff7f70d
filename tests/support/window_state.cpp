#include "tests/support/window_state.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <SDL3/SDL.h>

static bool minimized(SDL_Window *w)
{
    return (SDL_GetWindowFlags(w) & SDL_WINDOW_MINIMIZED) != 0;
}

int window_minimized_set(SDL_Window *w, bool on)
{
    SDL_PropertiesID p = SDL_GetWindowProperties(w);
    Display *d = (Display *)SDL_GetPointerProperty(p, SDL_PROP_WINDOW_X11_DISPLAY_POINTER, NULL);
    Window xw = (Window)SDL_GetNumberProperty(p, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0);
    if (!d || !xw)
        return 0;
    Atom state = XInternAtom(d, "_NET_WM_STATE", False);
    Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    XChangeProperty(d, xw, state, XA_ATOM, 32, PropModeReplace, (unsigned char *)&hidden,
                    on ? 1 : 0);
    XFlush(d);
    for (int i = 0; i < 200 && minimized(w) != on; i++) {
        SDL_PumpEvents();
        SDL_Delay(5);
    }
    return minimized(w) == on;
}
