// A player at the keyboard and mouse of a running program, preloaded into it: a thread of its own
// reads a script of input and pictures and plays it on the program's SDL window. Input goes in
// as SDL events pushed to the window thread's queue (SDL_PushEvent), where they take the same
// road as the X server's; pictures are what the X server shows of the window, read on a
// connection of the driver's own; and whether the mouse is captured is SDL's own answer for the
// window. Of SDL the driver calls only what takes no lock of the window's or what is made for
// other threads (SDL_PushEvent).
//
// WINDOW_DRIVER_SCRIPT names the script, WINDOW_DRIVER_OUT the folder its files go to. One
// command a line:
//   key SCANCODE     the key pressed and released
//   click X Y        the mouse moved to (X, Y) in window coordinates and, a few frames later,
//                    its left button pressed and released there
//   settle NAME      waits until the window shows a picture other than the one of the previous
//                    settle (the first: any picture at all) and it stays so for a while, then
//                    writes it as NAME.png
//   captured NAME    waits up to 10 s for the mouse to be captured, then writes "1" or "0" to
//                    NAME
//   focus            the window gains the input focus (a window manager gives it on a desktop;
//                    the test display has none)
//   close            asks the window to close, as the window's close button does
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <SDL3/SDL.h>
#include <X11/Xlib.h>

#include "tests/support/window_shot.h"

namespace
{

// The first picture may take the program's start-up (shaders translated and pipelines made
// under the validation layer and the sanitizers); a later one comes within a few frames.
const int POLL_MS = 100, SETTLE_POLLS = 4, FIRST_POLLS = 1800, WAIT_POLLS = 200;

struct Driver {
    std::string out;
    Display *display = nullptr;
    SDL_WindowID window = 0;
    WindowShot last;

    SDL_Window *sdl_window() const { return SDL_GetWindowFromID(window); }

    // Waits for the window on the X server, then for the window thread to have taken two
    // events from its queue: its queue's lock orders everything it did before, the window's
    // making included, before the driver's calls into SDL (which ThreadSanitizer sees only
    // through that lock). The events are of a type nothing registered, which nothing handles.
    bool window_wait()
    {
        for (int i = 0; i < FIRST_POLLS && !x_window(); i++)
            SDL_Delay(POLL_MS);
        for (int i = 0; i < 2; i++) {
            SDL_Event wake = {};
            wake.type = SDL_EVENT_LAST - 1;
            SDL_PushEvent(&wake);
            SDL_Delay(POLL_MS);
        }
        int n = 0;
        SDL_Window **all = SDL_GetWindows(&n);
        if (all && n > 0)
            window = SDL_GetWindowID(all[0]);
        SDL_free(all);
        return window != 0;
    }

    void push(SDL_Event e)
    {
        e.common.timestamp = SDL_GetTicksNS();
        e.window.windowID = window;
        SDL_PushEvent(&e);
    }

    void key(int scancode)
    {
        for (bool down : {true, false}) {
            SDL_Event e = {};
            e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
            e.key.scancode = (SDL_Scancode)scancode;
            e.key.down = down;
            push(e);
        }
    }

    void click(float x, float y)
    {
        SDL_Event move = {};
        move.type = SDL_EVENT_MOUSE_MOTION;
        move.motion.x = x;
        move.motion.y = y;
        push(move);
        // A hand comes to rest before it clicks: the window draws a few frames with the mouse
        // over the target (some of ImGui's items take a click only when they were hovered in the
        // frame before).
        SDL_Delay(2 * POLL_MS);
        for (bool down : {true, false}) {
            SDL_Event e = {};
            e.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
            e.button.button = SDL_BUTTON_LEFT;
            e.button.down = down;
            e.button.clicks = 1;
            e.button.x = x;
            e.button.y = y;
            push(e);
        }
    }

    // The program's window as the X server knows it: the one shown top-level window of the
    // display (there is no window manager to wrap it), found on the driver's own connection.
    Window x_window()
    {
        Window root, parent, *children = nullptr, found = 0;
        unsigned n = 0;
        if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &n))
            return 0;
        for (unsigned i = 0; i < n && !found; i++) {
            XWindowAttributes at;
            if (XGetWindowAttributes(display, children[i], &at) && at.map_state == IsViewable)
                found = children[i];
        }
        XFree(children);
        return found;
    }

    bool shot(WindowShot *s)
    {
        Window xw = x_window();
        return xw && window_shot_x11(display, xw, s);
    }

    // Before the first present the window holds one colour, or nothing.
    static bool drawn(const WindowShot &s)
    {
        for (size_t i = 3; i < s.rgb.size(); i++)
            if (s.rgb[i] != s.rgb[i % 3])
                return true;
        return false;
    }

    void settle(const std::string &name)
    {
        WindowShot now, seen;
        int same = 0, polls = last.rgb.empty() ? FIRST_POLLS : WAIT_POLLS;
        for (int i = 0; i < polls && same < SETTLE_POLLS; i++) {
            SDL_Delay(POLL_MS);
            if (!shot(&now))
                continue;
            bool changed = drawn(now) && now.rgb != last.rgb;
            same = changed && now.rgb == seen.rgb ? same + 1 : 0;
            seen = now;
        }
        last = seen;
        window_shot_png(seen, out + "/" + name + ".png");
    }

    void captured(const std::string &name)
    {
        bool on = false;
        for (int i = 0; i < WAIT_POLLS / 2 && !on; i++) {
            SDL_Window *w = sdl_window();
            on = w && SDL_GetWindowRelativeMouseMode(w);
            if (!on)
                SDL_Delay(POLL_MS);
        }
        std::ofstream(out + "/" + name) << (on ? "1" : "0");
    }

    void window_event(SDL_EventType type)
    {
        SDL_Event e = {};
        e.type = type;
        push(e);
    }

    void command(const std::string &line)
    {
        std::istringstream in(line);
        std::string verb, name;
        in >> verb;
        if (verb == "key") {
            int sc = 0;
            in >> sc;
            key(sc);
        } else if (verb == "click") {
            float x = 0, y = 0;
            in >> x >> y;
            click(x, y);
        } else if (verb == "settle" && in >> name) {
            settle(name);
        } else if (verb == "captured" && in >> name) {
            captured(name);
        } else if (verb == "focus") {
            window_event(SDL_EVENT_WINDOW_FOCUS_GAINED);
        } else if (verb == "close") {
            window_event(SDL_EVENT_WINDOW_CLOSE_REQUESTED);
        }
    }
};

void drive(Display *display, std::string script, std::string out)
{
    Driver d;
    d.out = out;
    d.display = display;
    if (!d.display || !d.window_wait())
        return;
    std::ifstream in(script);
    for (std::string line; std::getline(in, line);)
        d.command(line);
}

__attribute__((constructor)) void driver_start(void)
{
    const char *script = getenv("WINDOW_DRIVER_SCRIPT"), *out = getenv("WINDOW_DRIVER_OUT");
    // The connection is opened here, before the program has threads of its own: opening one
    // writes the X authority library's static buffers, which the window thread's opening would
    // race with.
    if (script && out)
        std::thread(drive, XOpenDisplay(NULL), std::string(script), std::string(out)).detach();
}

} // namespace
