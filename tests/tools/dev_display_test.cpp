// The display tools/dev gives the tests: windows open and close in test processes all the time,
// and no connection may ever be refused. (An X server that regenerates when its last client
// leaves refuses whoever connects meanwhile, which the tests saw now and then as SDL's "No
// available video device".)
#include <stdlib.h>

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xlib.h>

// A client that leaves the display and connects again at once, over and over: alone on the
// display, each leave would make a regenerating server reset, and some of the next connections
// would be refused while it does (a few in a hundred).
TEST(DevDisplay, AClientConnectingRightAfterTheLastOneLeftIsNotRefused)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "no display: tools/dev gives the tests one";
    const int rounds = 300;
    int refused = 0;
    for (int i = 0; i < rounds; i++) {
        Display *display = XOpenDisplay(nullptr);
        if (!display) {
            refused++;
            continue;
        }
        XSync(display, False);
        XCloseDisplay(display);
    }
    EXPECT_EQ(refused, 0) << "of " << rounds << " connections to " << getenv("DISPLAY");
}
