// The runtime core's services that the program entry calls: the default folders, the profiler
// start and the SHA-256 routine.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum { RT_PATH_CAP = 2048 };

// The folders used when neither the command line, the settings nor the portable layout name one.
extern char rt_default_exefs[RT_PATH_CAP];
extern char rt_default_romfs[RT_PATH_CAP];
extern char rt_default_profile[RT_PATH_CAP];

// Starts the guest-function profiler when the settings ask for it.
void prof_start(void);
// The SHA-256 digest of n bytes.
void sha256(const void *data, size_t n, uint8_t out[32]);
