#include "core/input_cursor.h"

#include "core/menu.h"

static int allowed = 1;

// The menu's state is read, not copied in here, so that closing the menu cannot undo a
// game screen's forbidding.
int input_cursor_allowed(void)
{
    return __atomic_load_n(&allowed, __ATOMIC_ACQUIRE) && !menu_is_open();
}

void input_cursor_allow(int on)
{
    __atomic_store_n(&allowed, on != 0, __ATOMIC_RELEASE);
}
