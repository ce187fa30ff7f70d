// The SHA-256 service of the runtime program (runtime/main/sha256.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

// The SHA-256 digest of n bytes.
void rt_sha256(const void *data, size_t n, uint8_t out[32]);
