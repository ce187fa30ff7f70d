// The SHA-256 service gives the published digest.
#include <string.h>

#include <gtest/gtest.h>

#include "runtime/sha256.h"

TEST(Sha256, PublishedDigest)
{
    uint8_t d[32];
    rt_sha256("abc", 3, d);
    const uint8_t want[8] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea};
    EXPECT_EQ(memcmp(d, want, sizeof want), 0);
}
