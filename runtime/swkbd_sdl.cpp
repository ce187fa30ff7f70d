// The software keyboard's text entry on this host. There is no text-entry window yet, so the
// proposed text is taken as entered: the game's own initial text or the applet's default name.
// ZYQ_SWKBD_TEST=cancel makes every request a cancel, for tests of the game's cancel path.
#include <string.h>

#include "core/cfg.h"
#include "runtime/log.h"
#include "runtime/swkbd.h"

int text_entry_run(const SwkbdRequest *req, uint16_t *out, size_t cap, size_t *n)
{
    const char *test = cfg_get("ZYQ_SWKBD_TEST");
    if (test && !strcmp(test, "cancel")) {
        *n = 0;
        return 0;
    }
    // The initial text ends at its zero or at the end of its field, whatever the caller's room.
    size_t limit = cap < (size_t)SWKBD_INITIAL_UNITS ? cap : (size_t)SWKBD_INITIAL_UNITS;
    size_t count = 0;
    while (count < limit && req->initial[count])
        count++;
    memcpy(out, req->initial, count * sizeof *out);
    *n = count;
    rt_log("swkbd: no text entry window on this host yet: the %s name is taken",
           req->game_initial ? "game's" : "default");
    return count > 0;
}
