// The SHA-256 service of the runtime program (runtime/sha256.h), which the runtime core's routine
// computes.
#include "runtime/sha256.h"

#include "core/entry.h"

void rt_sha256(const void *data, size_t n, uint8_t out[32])
{
    sha256(data, n, out);
}
