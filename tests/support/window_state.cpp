/*
 * Plays the window manager's part for the tests' windows by writing their X properties. Minimizing
 * goes over SDL's own connection and then pumps events until SDL's flags agree. Fullscreen
 * requests are served by a thread on a connection of its own. Once started, that thread alone uses
 * the connection and the saved places, until the destructor has joined it.
 */
#include "tests/support/window_state.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <map>
#include <thread>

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
    // A count of 0 leaves an empty state list. Replacing the property also drops any other state
    // the window had in it.
    XChangeProperty(d, xw, state, XA_ATOM, 32, PropModeReplace, (unsigned char *)&hidden,
                    on ? 1 : 0);
    XFlush(d);
    // SDL learns of the change from an X event, so its flags can only follow while events are
    // pumped. 200 rounds of 5 ms make up the second.
    for (int i = 0; i < 200 && minimized(w) != on; i++) {
        SDL_PumpEvents();
        SDL_Delay(5);
    }
    return minimized(w) == on;
}

struct FullscreenManager::State {
    Display *display = nullptr;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::map<Window, XWindowChanges> windowed; // the place of each window before fullscreen
};

// Sets or clears the fullscreen state of the window the message names, as a manager does.
static void answer_state_request(Display *d, const XClientMessageEvent &m,
                                 std::map<Window, XWindowChanges> &windowed)
{
    Atom fullscreen = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
    // One message can name two states, so either slot may hold fullscreen.
    if ((Atom)m.data.l[1] != fullscreen && (Atom)m.data.l[2] != fullscreen)
        return;
    // An entry in the map is what marks a window as fullscreen. A repeated add returns below,
    // since it would otherwise save the fullscreen size as the old place.
    bool is_on = windowed.count(m.window) != 0;
    long action = m.data.l[0]; // 0 remove, 1 add, 2 toggle
    bool on = action == 2 ? !is_on : action == 1;
    if (on == is_on)
        return;
    Atom state = XInternAtom(d, "_NET_WM_STATE", False);
    if (on) {
        XWindowAttributes a;
        XGetWindowAttributes(d, m.window, &a);
        XWindowChanges place = {};
        place.x = a.x;
        place.y = a.y;
        place.width = a.width;
        place.height = a.height;
        windowed[m.window] = place;
        XChangeProperty(d, m.window, state, XA_ATOM, 32, PropModeReplace,
                        (unsigned char *)&fullscreen, 1);
        Screen *s = DefaultScreenOfDisplay(d);
        XMoveResizeWindow(d, m.window, 0, 0, (unsigned)WidthOfScreen(s),
                          (unsigned)HeightOfScreen(s));
    } else {
        XWindowChanges place = windowed[m.window];
        windowed.erase(m.window);
        XChangeProperty(d, m.window, state, XA_ATOM, 32, PropModeReplace, NULL, 0);
        XConfigureWindow(d, m.window, CWX | CWY | CWWidth | CWHeight, &place);
    }
    XFlush(d);
}

FullscreenManager::FullscreenManager() : state_(new State)
{
    state_->display = XOpenDisplay(NULL);
    if (!state_->display)
        return;
    Display *d = state_->display;
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    // Makes the server process the selection before running_ is set, so a request sent after
    // construction is not missed.
    XSync(d, False);
    running_ = true;
    state_->thread = std::thread([s = state_] {
        Atom state = XInternAtom(s->display, "_NET_WM_STATE", False);
        while (!s->stop.load()) {
            // XNextEvent blocks on an empty queue, so it is called only while events are pending;
            // otherwise the thread might not see stop.
            while (XPending(s->display)) {
                XEvent e;
                XNextEvent(s->display, &e);
                if (e.type == ClientMessage && e.xclient.message_type == state)
                    answer_state_request(s->display, e.xclient, s->windowed);
            }
            SDL_Delay(2);
        }
    });
}

FullscreenManager::~FullscreenManager()
{
    // The thread must have ended before its connection is closed and the state it points to is
    // deleted.
    state_->stop.store(true);
    if (state_->thread.joinable())
        state_->thread.join();
    if (state_->display)
        XCloseDisplay(state_->display);
    delete state_;
}
