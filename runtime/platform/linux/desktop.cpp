// The desktop through SDL3: the clipboard and the fatal-error message box.
#include "runtime/platform/platform.h"

#include <stdlib.h>
#include <unistd.h>

#include <SDL3/SDL.h>

static const char NOTICE_TITLE[] = "Zyq Recomp";

int plat_clipboard_set(const char *text)
{
    return SDL_SetClipboardText(text);
}

static bool env_set(const char *name)
{
    const char *v = getenv(name);
    return v && v[0];
}

// The box waits for a click, so it is shown only where someone can give one: standard error is
// no terminal (a user at a terminal reads the message there) and a display is there.
static bool notice_may_show(void)
{
    return !isatty(2) && (env_set("DISPLAY") || env_set("WAYLAND_DISPLAY"));
}

void plat_fatal_notice(const char *text)
{
    if (notice_may_show())
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, NOTICE_TITLE, text, NULL);
}
