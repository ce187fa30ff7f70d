// Descriptor helpers shared by the units of the Linux platform layer.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

// Runs step(p, left) over the n bytes at p until all of them are done, retrying after
// interruption; step answers how many bytes it did, as write and getrandom do. 1 when all n were
// done, 0 when a step fails or does nothing.
template <typename Step>
inline int plat_each_byte(char *p, size_t n, Step step)
{
    while (n) {
        ssize_t k = step(p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return 0;
        p += k;
        n -= (size_t)k;
    }
    return 1;
}

// Writes all n bytes to fd, retrying after interruption; 1 on success, 0 when a write fails or
// writes nothing.
int plat_fd_write_all(int fd, const void *data, size_t n);
