// The operating system's name and random bytes.
#include "runtime/platform/linux/fd.h"
#include "runtime/platform/platform.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/utsname.h>

// Builds the system's display text from the distribution file and uname, and fills buffers from
// the kernel's random source. A missing file or a failed uname only shortens the text and is not
// reported as a failure.
enum : size_t { OS_NAME_CAP = 128 };

static const char OS_RELEASE_KEY[] = "PRETTY_NAME=";

// The distribution's pretty name from "/etc/os-release", without its quotes; "Linux" without one.
static void os_pretty_name(char *name)
{
    snprintf(name, OS_NAME_CAP, "Linux");
    FILE *f = fopen("/etc/os-release", "re");
    if (!f)
        return;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, OS_RELEASE_KEY, sizeof OS_RELEASE_KEY - 1) != 0)
            continue;
        const char *v = line + sizeof OS_RELEASE_KEY - 1;
        if (*v == '"')
            v++;
        // The value ends at the closing quote or the line end, so "Name 1" gives n = 6.
        size_t n = strcspn(v, "\"\n");
        snprintf(name, OS_NAME_CAP, "%.*s", (int)n, v);
        break;
    }
    fclose(f);
}

int plat_os_version(char *out, size_t cap)
{
    char name[OS_NAME_CAP];
    os_pretty_name(name);
    struct utsname u;
    int n = uname(&u) == 0 ? snprintf(out, cap, "%s (Linux %s)", name, u.release)
                           : snprintf(out, cap, "%s", name);
    // snprintf answers the full length even when it cuts the text, so 10 characters need a cap of
    // at least 11.
    return n >= 0 && (size_t)n < cap;
}

int plat_random(void *out, size_t n)
{
    return plat_each_byte((char *)out, n,
                          [](char *p, size_t left) { return getrandom(p, left, 0); });
}
