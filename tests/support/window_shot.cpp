/*
 * Reads a window's pixels from the X server, writes such a picture as a PNG, and starts an Xvfb
 * for the process. The SDL entry point looks up the X connection and window and hands both to the
 * Xlib one, which fills the WindowShot that the PNG writer takes. PrivateDisplay shares no data
 * with them: it works through the DISPLAY variable, so it affects only connections opened by that
 * name afterwards.
 */
#include "tests/support/window_shot.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <SDL3/SDL.h>

// The 8-bit value of one colour channel of an X pixel.
static uint8_t channel(unsigned long pixel, unsigned long mask)
{
    // Without a set bit the loop below would never end.
    if (!mask)
        return 0;
    int shift = 0;
    while (!(mask & 1)) {
        mask >>= 1;
        shift++;
    }
    // Scales the field to 0..255. With mask 0xF800 the shift is 11 and the mask becomes 31, so a
    // field of 16 gives 16 * 255 / 31 = 131 and a full 31 gives 255.
    return (uint8_t)(((pixel >> shift) & mask) * 255 / mask);
}

bool window_shot(SDL_Window *w, WindowShot *out)
{
    SDL_PropertiesID p = SDL_GetWindowProperties(w);
    Display *d = (Display *)SDL_GetPointerProperty(p, SDL_PROP_WINDOW_X11_DISPLAY_POINTER, NULL);
    Window xw = (Window)SDL_GetNumberProperty(p, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0);
    return d && xw && window_shot_x11(d, xw, out);
}

bool window_shot_x11(Display *d, unsigned long xw, WindowShot *out)
{
    XWindowAttributes at;
    if (!XGetWindowAttributes(d, xw, &at) || at.width <= 0 || at.height <= 0)
        return false;
    int width = at.width, height = at.height;
    XSync(d, False);
    XImage *image = XGetImage(d, xw, 0, 0, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
    if (!image)
        return false;
    out->width = width;
    out->height = height;
    out->rgb.resize((size_t)width * height * 3);
    uint8_t *px = out->rgb.data();
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++, px += 3) {
            unsigned long v = XGetPixel(image, x, y);
            px[0] = channel(v, image->red_mask);
            px[1] = channel(v, image->green_mask);
            px[2] = channel(v, image->blue_mask);
        }
    XDestroyImage(image);
    return true;
}

bool window_shot_png(const WindowShot &shot, const std::string &path)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png ? png_create_info_struct(png) : NULL;
    // A libpng error in the calls below jumps back here with a nonzero result, which makes ok
    // false and leads straight to the cleanup.
    bool ok = png && info && !setjmp(png_jmpbuf(png));
    if (ok) {
        png_init_io(png, f);
        png_set_IHDR(png, info, (png_uint_32)shot.width, (png_uint_32)shot.height, 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < shot.height; y++)
            png_write_row(png, &shot.rgb[(size_t)y * shot.width * 3]);
        png_write_end(png, info);
    }
    png_destroy_write_struct(&png, &info);
    // fclose comes first so that the file is closed after a failure too. Its result counts because
    // buffered bytes may reach the disk only then.
    return fclose(f) == 0 && ok;
}

PrivateDisplay::PrivateDisplay(int depth)
{
    char screen[32];
    snprintf(screen, sizeof screen, "1280x720x%d", depth);
    int fds[2];
    if (pipe(fds) != 0)
        return;
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM); // ends with the process that started it
        close(fds[0]);
        char fd[16];
        snprintf(fd, sizeof fd, "%d", fds[1]);
        // -noreset: a window opened just as the previous one closes would be refused while the
        // server regenerates.
        execlp("Xvfb", "Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp",
               "-noreset", (char *)NULL);
        _exit(127);
    }
    // While the parent held this end open, a child that exits without writing would not show up as
    // end of file, and the loop below would wait out its timeout.
    close(fds[1]);
    // Xvfb writes its display number and a newline once it accepts clients.
    char number[16] = {};
    size_t got = 0;
    struct pollfd p = {fds[0], POLLIN, 0};
    // Each byte may take up to 10 seconds. The bound leaves room for the terminating zero.
    while (pid > 0 && got < sizeof number - 1 && poll(&p, 1, 10000) == 1) {
        if (read(fds[0], number + got, 1) != 1 || number[got] == '\n')
            break;
        got++;
    }
    close(fds[0]);
    number[got] = 0;
    if (got == 0)
        return;
    char display[24];
    snprintf(display, sizeof display, ":%s", number);
    ok_ = setenv("DISPLAY", display, 1) == 0;
}
