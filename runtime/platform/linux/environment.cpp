// Environment variables.
#include "runtime/platform/platform.h"

#include <stdlib.h>
#include <string.h>

size_t plat_getenv(const char *name, char *out, size_t cap)
{
    const char *value = getenv(name);
    if (!value)
        return 0;
    size_t n = strlen(value);
    // Unset, empty and too long all give 0. The terminator is copied too, so a cap of 4 takes at
    // most three characters.
    if (n == 0 || n >= cap)
        return 0;
    memcpy(out, value, n + 1);
    return n;
}

int plat_setenv(const char *name, const char *value)
{
    if (!value)
        return unsetenv(name) == 0;
    return setenv(name, value, 1) == 0;
}
