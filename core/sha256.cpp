// SHA-256 through OpenSSL's libcrypto. The digest is fetched from the default provider once:
// the one-shot SHA256() looks it up in the provider store on every call, which costs time and,
// from many threads at once, takes paths of the store that ThreadSanitizer cannot follow.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/entry.h"
#include "core/plat_once.h"

static PlatOnce fetch_once;
static EVP_MD *sha256_md;

static void fetch_sha256(void)
{
    sha256_md = EVP_MD_fetch(NULL, "SHA256", NULL);
}

void sha256(const void *data, size_t n, uint8_t out[32])
{
    plat_once(&fetch_once, fetch_sha256);
    if (!sha256_md || !EVP_Digest(data, n, out, NULL, sha256_md, NULL))
        SHA256((const unsigned char *)data, n, out);
}
