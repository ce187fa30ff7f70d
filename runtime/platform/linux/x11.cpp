// What the X display offers windows, asked of the X server itself: SDL cannot be asked before its
// video part is up.
#include "runtime/platform/platform.h"

#include <xcb/xcb.h>

static int has_true_colour(const xcb_screen_t *screen, int depth)
{
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(screen); d.rem;
         xcb_depth_next(&d)) {
        if (d.data->depth != depth)
            continue;
        for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem;
             xcb_visualtype_next(&v))
            if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR ||
                v.data->_class == XCB_VISUAL_CLASS_DIRECT_COLOR)
                return 1;
    }
    return 0;
}

int plat_x11_default_depth(int *true_colour)
{
    *true_colour = 0;
    int number = 0, depth = 0;
    // Without a server the connection is one in its error state, which is freed all the same.
    xcb_connection_t *c = xcb_connect(NULL, &number);
    if (!xcb_connection_has_error(c)) {
        xcb_screen_iterator_t s = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (; s.rem && number > 0; number--)
            xcb_screen_next(&s);
        if (s.rem) {
            depth = s.data->root_depth;
            *true_colour = has_true_colour(s.data, depth);
        }
    }
    xcb_disconnect(c);
    return depth;
}
