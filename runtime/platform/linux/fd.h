// Descriptor helpers shared by the units of the Linux platform layer.
#pragma once

#include <stddef.h>

// Writes all n bytes to fd, retrying after interruption; 1 on success, 0 when a write fails or
// writes nothing.
int plat_fd_write_all(int fd, const void *data, size_t n);
