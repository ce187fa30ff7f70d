// What the files of the system service overrides share: the handlers several of their tables
// name, and the caller's description in logs and fatal messages.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/cpu.h"

// Handlers of calls that need no answer, and of calls that answer 0.
void ov_nop(Cpu *cpu);
void ov_ret_zero(Cpu *cpu);

enum { OV_CALLER_CAP = 96 };

// The loader's description of the game code that called the override (its return address
// minus 4), in buf; returns buf.
const char *ov_caller(const Cpu *cpu, char buf[OV_CALLER_CAP]);

// A guest pointer argument as a host pointer.
template <typename T>
static inline T *ov_arg_ptr(const Cpu *cpu, int i)
{
    return (T *)(uintptr_t)cpu->x[i];
}
