// Load readings of processor, GPU and memory on this machine, and the answers where it has no
// sensor or GPU to read.
#include <stdlib.h>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"

TEST(PlatLoad, FirstProcessorReadingOnlySetsTheBaseline)
{
    PlatLoad *l = plat_load_open(0);
    ASSERT_NE(l, nullptr);
    double total = 0, proc = 0, temp = 0;
    plat_cpu_load(l, &total, &proc, &temp);
    EXPECT_EQ(total, -1);
    EXPECT_EQ(proc, -1);
    EXPECT_GT(l->total, 0u) << "the reading is kept";
    if (!l->temp[0]) {
        EXPECT_EQ(temp, -1) << "no sensor";
    }

    // Work until the system's tick counters have moved.
    volatile uint64_t sink = 0;
    uint64_t before = l->total;
    for (int round = 0; round < 1000 && total < 0; round++) {
        for (int i = 0; i < 5000000; i++)
            sink += (uint64_t)i;
        plat_cpu_load(l, &total, &proc, &temp);
    }
    EXPECT_GT(l->total, before);
    EXPECT_GE(total, 0);
    EXPECT_LE(total, 100);
    EXPECT_GE(proc, 0);
    plat_load_close(l);
}

TEST(PlatLoad, GpuReadingsAreUnknownWithoutABusyCounter)
{
    PlatLoad *l = plat_load_open(0);
    ASSERT_NE(l, nullptr);
    double load = 0, vram = 0;
    plat_gpu_load(l, &load, &vram);
    if (!l->gpu[0]) {
        EXPECT_EQ(load, -1);
        EXPECT_EQ(vram, -1);
    } else {
        EXPECT_GE(load, 0);
        EXPECT_LE(load, 100);
    }
    plat_load_close(l);
}

TEST(PlatMemInfo, SystemAndProcessMemory)
{
    double used, total, proc;
    plat_mem_info(&used, &total, &proc);
    EXPECT_GT(total, 0);
    EXPECT_GE(used, 0);
    EXPECT_LE(used, total);
    EXPECT_GE(proc, 0);

    // Touching 64 MiB shows in the process's resident and private figures.
    uint64_t resident = 0, priv = 0;
    plat_process_memory(&resident, &priv);
    EXPECT_GT(resident, 0u);
    EXPECT_GT(priv, 0u);
    std::vector<char> block(64 << 20, 1);
    uint64_t resident2 = 0, priv2 = 0;
    plat_process_memory(&resident2, &priv2);
    EXPECT_GE(priv2, priv + (48u << 20)) << "kB figures in bytes";
    EXPECT_GE(resident2, priv2);
    EXPECT_EQ(block[12345], 1);
}
