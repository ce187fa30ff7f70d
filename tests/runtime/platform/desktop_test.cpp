// The clipboard and the fatal-error box through SDL3.
#include <stdlib.h>
#include <string.h>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "runtime/platform/platform.h"
#include "tests/support/child.h"

static bool have_display(void)
{
    const char *x = getenv("DISPLAY"), *w = getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

TEST(PlatClipboard, PutsTextOnTheClipboardOnceVideoIsUp)
{
    if (!have_display())
        GTEST_SKIP() << "needs a display (tools/dev test starts one)";
    // In a child: the video subsystem is process state.
    ChildResult r = run_in_child([] {
        if (plat_clipboard_set("before"))
            _exit(2);
        if (!SDL_Init(SDL_INIT_VIDEO))
            _exit(3);
        const char *text = "zyq clipboard \xE2\x9C\x93";
        if (!plat_clipboard_set(text))
            _exit(4);
        char *back = SDL_GetClipboardText();
        int same = back && !strcmp(back, text);
        SDL_free(back);
        SDL_Quit();
        _exit(same ? 0 : 5);
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Each case must return at once: a box would wait for a click until the child is killed.
TEST(PlatFatalNotice, ShowsNoBoxWhereNobodyCanAnswerIt)
{
    const struct {
        const char *why;
        const char *display; // NULL: unset
        const char *setting; // ZYQ_FATAL_NOTICE; NULL: unset
    } cases[] = {
        {"the setting turns it off", ":0", "0"},
        {"no display", NULL, NULL},
    };
    for (const auto &c : cases) {
        ChildResult r = run_in_child(
            [&] {
                unsetenv("WAYLAND_DISPLAY");
                if (c.display)
                    setenv("DISPLAY", c.display, 1);
                else
                    unsetenv("DISPLAY");
                if (c.setting)
                    setenv("ZYQ_FATAL_NOTICE", c.setting, 1);
                else
                    unsetenv("ZYQ_FATAL_NOTICE");
                plat_fatal_notice("FATAL: a test of the notice");
            },
            20);
        EXPECT_FALSE(r.timed_out) << c.why;
        EXPECT_EQ(r.status, 0) << c.why << r.err;
    }
}
