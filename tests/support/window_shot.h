// Screenshots of SDL windows on the test display: what the X server shows of a window, read
// back as packed RGB, and such a picture written as a PNG file for a person to look at.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <SDL3/SDL_video.h>

struct _XDisplay; // Xlib's Display, whose header this one does not bring in

struct WindowShot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb; // 3 bytes a pixel, rows top to bottom
};

// The window's client area as the X server holds it, after every request sent so far has been
// handled; false when the window is not an X11 window or cannot be read.
bool window_shot(SDL_Window *w, WindowShot *out);
// The same of the X window xw, read on the connection d.
bool window_shot_x11(struct _XDisplay *d, unsigned long xw, WindowShot *out);
// false when the file cannot be written.
bool window_shot_png(const WindowShot &shot, const std::string &path);

// A display of the test's own: Xvfb started on a free display number and DISPLAY pointed at it,
// up until the process that made it ends (SDL's threads keep their connection until then).
// What the X server shows of a window on the shared test display can be covered, and its focus
// taken, by the windows of tests running beside it; such a test makes one of these in its
// child before SDL video starts. Its screen is 1280 x 720 with depth bits of colour.
class PrivateDisplay
{
  public:
    explicit PrivateDisplay(int depth = 24);
    // The display is up and DISPLAY names it.
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
};
