// Calls of NVN entries for tests, as the game makes them: guest addresses are host addresses,
// integer arguments go from x0 up and floating-point ones from v0 up (their 32-bit patterns in
// the low bits).
#pragma once

#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include "runtime/cpu.h"
#include "runtime/hostfn.h"
#include "runtime/nvn_api.h"
#include "tests/support/guest_arena.h"

// A record filled with a pattern first, so that an entry's defaults must write every byte.
template <typename T>
inline T dirty()
{
    T record;
    memset(&record, 0xA5, sizeof record);
    return record;
}

// Puts a floating-point argument into v[i] the way the entries read it.
inline void put_float(Cpu *cpu, int i, float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    cpu->v[i] = bits;
}

// The floating-point result an entry left in v0.
inline float float_result(const Cpu &cpu)
{
    uint32_t bits = (uint32_t)cpu.v[0];
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// Calls the named entry as the game does: its address from the procedure table (the test fails
// when there is none), the call through the host-function window, the object in x0, up to five
// more integer arguments and the floating-point arguments v0 and v1. Returns the state the entry
// left.
inline Cpu nvn_call(const char *name, const void *object, uint64_t x1 = 0, uint64_t x2 = 0,
                    uint64_t x3 = 0, uint64_t x4 = 0, uint64_t x5 = 0, float v0 = 0, float v1 = 0)
{
    Cpu cpu = {};
    put_float(&cpu, 0, v0);
    put_float(&cpu, 1, v1);
    uint64_t fn = nvn_proc_address(name);
    EXPECT_NE(fn, 0u) << name;
    rt_call(&cpu, fn, 6, guest_addr(object), x1, x2, x3, x4, x5);
    return cpu;
}

// The same with floating-point arguments only after the object.
inline Cpu nvn_call_floats(const char *name, const void *object, float v0, float v1 = 0)
{
    return nvn_call(name, object, 0, 0, 0, 0, 0, v0, v1);
}

// Calls an entry function directly with x0 to x3 and the guest return address in x30; answers
// x0.
inline uint64_t nvn_entry(GuestFn entry, uint64_t x0 = 0, uint64_t x1 = 0, uint64_t x2 = 0,
                          uint64_t x3 = 0, uint64_t x30 = 0)
{
    Cpu cpu = {};
    cpu.x[0] = x0;
    cpu.x[1] = x1;
    cpu.x[2] = x2;
    cpu.x[3] = x3;
    cpu.x[30] = x30;
    entry(&cpu);
    return cpu.x[0];
}
