// The operating system's name and random bytes.
#include <string.h>
#include <string>
#include <sys/utsname.h>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"

TEST(PlatOsVersion, NamesTheDistributionAndTheKernel)
{
    char out[256];
    ASSERT_EQ(plat_os_version(out, sizeof out), 1);
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    std::string text = out, tail = std::string(" (Linux ") + u.release + ")";
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(text.find('"'), std::string::npos) << "quotes are taken off";
    EXPECT_EQ(plat_os_version(out, tail.size()), 0) << "too small";
}

TEST(PlatRandom, FillsEveryByte)
{
    // The system answers at most 32 MiB at a time, so this draw takes more than one answer.
    std::vector<unsigned char> big(40 << 20, 0);
    ASSERT_EQ(plat_random(big.data(), big.size()), 1);
    size_t zeros = 0;
    for (size_t i = big.size() - 4096; i < big.size(); i++)
        zeros += big[i] == 0;
    EXPECT_LT(zeros, 100u) << "the end of a large draw is filled too";

    unsigned char a[32] = {}, b[32] = {};
    ASSERT_EQ(plat_random(a, sizeof a), 1);
    ASSERT_EQ(plat_random(b, sizeof b), 1);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(plat_random(a, 0), 1) << "an empty draw";
}
