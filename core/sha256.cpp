// SHA-256 through OpenSSL's libcrypto.
#include <openssl/sha.h>

#include "core/entry.h"

void sha256(const void *data, size_t n, uint8_t out[32])
{
    SHA256((const unsigned char *)data, n, out);
}
