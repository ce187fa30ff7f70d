// The clipboard and the fatal-error box through SDL3.
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "runtime/platform/platform.h"
#include "tests/support/child.h"

// Runs the clipboard and fatal-notice calls in child processes and judges them by exit status. The
// clipboard case needs a real display and is skipped without one; the notice cases arrange
// surroundings in which the call must return by itself.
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
        // Without the video subsystem the call must report failure. Each step has its own exit
        // code, so the status tells which one failed.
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
    ChildResult r = run_in_child(
        [] {
            unsetenv("WAYLAND_DISPLAY");
            unsetenv("DISPLAY");
            plat_fatal_notice("FATAL: a test of the notice");
        },
        20);
    EXPECT_FALSE(r.timed_out) << "no display";
    EXPECT_EQ(r.status, 0) << r.err;

    // The child's standard error is now a terminal and DISPLAY is set, so only the terminal can
    // keep the box away.
    int pty;
    pid_t pid = forkpty(&pty, NULL, NULL, NULL);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("DISPLAY", ":0", 1);
        plat_fatal_notice("FATAL: a test of the notice");
        _exit(0);
    }
    int status = -1;
    pid_t ended = 0;
    // Polls 200 times at 100 ms, about 20 seconds in all.
    for (int i = 0; i < 200 && !(ended = waitpid(pid, &status, WNOHANG)); i++)
        usleep(100000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "a box waited on a terminal";
    }
    // Closed only after the child has ended, since closing it earlier would hang up the child's
    // terminal.
    close(pty);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "standard error on a terminal";
}
