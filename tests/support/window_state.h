// Window states that only a window manager sets, which the test display has none of: the tests
// set them on their own windows the way a window manager does.
#pragma once

#include <SDL3/SDL_video.h>

// Marks the window minimized (hidden) or not, and waits until SDL reports it so; 0 when the
// display is no X server or SDL did not follow within a second.
int window_minimized_set(SDL_Window *w, bool on);

// The part of a window manager that fullscreen needs, for the test display: while it lives, a
// thread answers the windows' fullscreen requests (_NET_WM_STATE client messages to the root) by
// setting their state and giving them the whole screen, and their old place back when they
// leave fullscreen.
class FullscreenManager
{
  public:
    FullscreenManager();
    ~FullscreenManager();
    FullscreenManager(const FullscreenManager &) = delete;
    FullscreenManager &operator=(const FullscreenManager &) = delete;
    // 1 once it listens on the display.
    bool running() const { return running_; }

  private:
    struct State;
    State *state_;
    bool running_ = false;
};
