// Byte sizes, written once: the units that sizes and offsets are counted in.
#pragma once

#include <stdint.h>

static const uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
