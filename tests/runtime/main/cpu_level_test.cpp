// The processor level from the CPUID feature bits, and the processor's own.
#include <gtest/gtest.h>

#include "runtime/cpu_level.h"

TEST(CpuLevel, FromTheFeatureBits)
{
    const CpuFeatures v3 = {7, 0x80000008, 0x982201 | 0x38401000, 0x128, 0x21, 6};
    struct {
        CpuFeatures f;
        int level;
    } cases[] = {
        {v3, 3},
        {{7, 0x80000000, v3.ecx1, v3.ebx7, v3.ecx_ext, 6}, 1},              // no leaf 0x80000001
        {{7, v3.max_ext, 0x982201 & ~0x80000u, v3.ebx7, v3.ecx_ext, 6}, 1}, // no SSE4.1
        {{7, v3.max_ext, v3.ecx1, v3.ebx7, 0x20, 6}, 1},                    // no LAHF/SAHF
        {{7, v3.max_ext, 0x982201, v3.ebx7, v3.ecx_ext, 6}, 2},             // no AVX and the rest
        {{7, v3.max_ext, v3.ecx1, v3.ebx7, v3.ecx_ext, 2}, 2},              // YMM state off
        {{6, v3.max_ext, v3.ecx1, v3.ebx7, v3.ecx_ext, 6}, 2},              // no leaf 7
        {{7, v3.max_ext, v3.ecx1, 0x28, v3.ecx_ext, 6}, 2},                 // no AVX2
        {{7, v3.max_ext, v3.ecx1, v3.ebx7, 0x01, 6}, 2},                    // no LZCNT
    };
    for (const auto &c : cases)
        EXPECT_EQ(cpu_level_of(&c.f), c.level);
    EXPECT_GE(cpu_level_host(), 1);
    EXPECT_LE(cpu_level_host(), 3);
}
