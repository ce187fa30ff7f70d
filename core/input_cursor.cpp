#include "core/input_cursor.h"

static int allowed = 1;

int input_cursor_allowed(void)
{
    return __atomic_load_n(&allowed, __ATOMIC_ACQUIRE);
}

void input_cursor_allow(int on)
{
    __atomic_store_n(&allowed, on != 0, __ATOMIC_RELEASE);
}
