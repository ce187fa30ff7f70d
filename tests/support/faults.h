// Faults made on purpose, written in assembly so that neither the compiler nor the sanitizers
// turn them into something else, and always inlined so that they fault inside their caller.
#pragma once

#include <stdint.h>

__attribute__((always_inline)) static inline uint64_t fault_read(uint64_t addr)
{
    uint64_t v;
    asm volatile("movq (%1), %0" : "=r"(v) : "r"(addr) : "memory");
    return v;
}

__attribute__((always_inline)) static inline void fault_write(uint64_t addr, uint64_t v)
{
    asm volatile("movq %1, (%0)" : : "r"(addr), "r"(v) : "memory");
}

__attribute__((always_inline)) static inline void fault_undefined_instruction(void)
{
    asm volatile("ud2");
}

__attribute__((always_inline)) static inline void fault_divide_by_zero(void)
{
    asm volatile("xorl %%edx, %%edx\n\txorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tdivl %%ecx"
                 :
                 :
                 : "eax", "ecx", "edx");
}
