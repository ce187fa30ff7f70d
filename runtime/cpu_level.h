// The x86-64 micro-architecture level of the processor against the one the program is built for
// (runtime/main/cpu_level.cpp).
#pragma once

#include <stdint.h>

// The x86-64 micro-architecture level the program is built for: 3.
extern const int rt_cpu_level_v3;

// What the level check reads of the processor: the highest standard and extended CPUID leaves,
// leaf 1 ECX, leaf 7 EBX, leaf 0x80000001 ECX and XCR0 (0 when XGETBV is not available).
typedef struct CpuFeatures {
    uint32_t max_std;
    uint32_t max_ext;
    uint32_t ecx1;
    uint32_t ebx7;
    uint32_t ecx_ext;
    uint32_t xcr0;
} CpuFeatures;

// The x86-64 level (1, 2 or 3) of those features, and of this processor.
int cpu_level_of(const CpuFeatures *f);
int cpu_level_host(void);
