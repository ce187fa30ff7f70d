// The x86-64 micro-architecture level of the processor against the build's (runtime/cpu_level.h).
#include "runtime/cpu_level.h"

#include <cpuid.h>
#include <stddef.h>

const int rt_cpu_level_v3 = 3;

int cpu_level_of(const CpuFeatures *f)
{
    const uint32_t V2_ECX1 = 0x982201;   // SSE3, SSSE3, CMPXCHG16B, SSE4.1, SSE4.2, POPCNT
    const uint32_t V3_ECX1 = 0x38401000; // FMA, MOVBE, OSXSAVE, AVX, F16C
    const uint32_t V3_EBX7 = 0x128;      // BMI1, AVX2, BMI2
    if (f->max_ext < 0x80000001 || (f->ecx1 & V2_ECX1) != V2_ECX1 || !(f->ecx_ext & 1))
        return 1;
    if ((f->ecx1 & V3_ECX1) != V3_ECX1 || (f->xcr0 & 6) != 6 || f->max_std < 7 ||
        (f->ebx7 & V3_EBX7) != V3_EBX7 || !(f->ecx_ext & 0x20))
        return 2;
    return 3;
}

int cpu_level_host(void)
{
    CpuFeatures f = {};
    unsigned a, b, c, d;
    f.max_std = __get_cpuid_max(0, NULL);
    f.max_ext = __get_cpuid_max(0x80000000, NULL);
    if (f.max_std >= 1 && __get_cpuid(1, &a, &b, &c, &d))
        f.ecx1 = c;
    if (f.max_ext >= 0x80000001 && __get_cpuid(0x80000001, &a, &b, &c, &d))
        f.ecx_ext = c;
    if (f.max_std >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d))
        f.ebx7 = b;
    // XGETBV exists only when the system has turned XSAVE on (OSXSAVE, leaf 1 ECX bit 27).
    if (f.ecx1 & (1u << 27)) {
        uint32_t lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        f.xcr0 = lo;
    }
    return cpu_level_of(&f);
}
