// How the NVN entries take their arguments and give their results (the calling convention of
// runtime/nvn_api.h): the object in x0, floating-point arguments and results as 32-bit patterns
// in the v registers, out-parameters written straight into guest memory; and the packed
// render-state records the entries read and write field by field. For the NVN front end's units.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "runtime/cpu.h"
#include "runtime/nvn_obj.h"

// The object in x0 as the entry's record.
template <typename T>
inline T *nvn_object(Cpu *cpu)
{
    return (T *)(uintptr_t)cpu->x[0];
}

// The floating-point argument in v[i], from its 32-bit pattern.
inline float nvn_float_arg(const Cpu *cpu, int i)
{
    uint32_t bits = (uint32_t)cpu->v[i];
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// A floating-point result: its 32-bit pattern in v0.
inline void nvn_float_result(Cpu *cpu, float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    cpu->v[0] = bits;
}

// Results through the game's pointers.
inline void nvn_put_u8(uint64_t at, uint8_t v)
{
    memcpy((void *)(uintptr_t)at, &v, sizeof v);
}

inline void nvn_put_u32(uint64_t at, uint32_t v)
{
    memcpy((void *)(uintptr_t)at, &v, sizeof v);
}

inline void nvn_put_u64(uint64_t at, uint64_t v)
{
    memcpy((void *)(uintptr_t)at, &v, sizeof v);
}

inline void nvn_put_float(uint64_t at, float f)
{
    memcpy((void *)(uintptr_t)at, &f, sizeof f);
}

// --- packed render-state records ---------------------------------------------------------------

// The record of bytes bytes (4 or 8) at the object in x0, as a little-endian value.
inline uint64_t nvn_record_get(Cpu *cpu, size_t bytes)
{
    uint64_t v = 0;
    memcpy(&v, nvn_object<uint8_t>(cpu), bytes);
    return v;
}

inline void nvn_record_put(Cpu *cpu, size_t bytes, uint64_t v)
{
    memcpy(nvn_object<uint8_t>(cpu), &v, bytes);
}

// The field of width bits at bit lo of word.
inline uint32_t nvn_field_of(uint64_t word, int lo, int width)
{
    return (uint32_t)(word >> lo & ((1ull << width) - 1));
}

// word with the field of width bits at bit lo replaced by value, masked to the width.
inline uint64_t nvn_with_field(uint64_t word, int lo, int width, uint64_t value)
{
    uint64_t mask = ((1ull << width) - 1) << lo;
    return (word & ~mask) | ((value << lo) & mask);
}

// Replaces one field of the packed record at the object in x0.
inline void nvn_field_put(Cpu *cpu, size_t bytes, int lo, int width, uint64_t value)
{
    nvn_record_put(cpu, bytes, nvn_with_field(nvn_record_get(cpu, bytes), lo, width, value));
}

// --- sampler parameters ------------------------------------------------------------------------

// The parameters of the sampler builder, or of the sampler, in x0.
inline samp_par *nvn_sampler_builder_par(Cpu *cpu)
{
    return &nvn_object<samp_builder_t>(cpu)->p;
}

inline samp_par *nvn_sampler_par(Cpu *cpu)
{
    return &nvn_object<samp_t>(cpu)->p;
}

// The filters (minification, magnification) and the wrap modes (s, t, r) of p into the entry's
// out-parameters from x1 on, as the builder's and the sampler's getters give them.
inline void nvn_filters_out(const Cpu *cpu, const samp_par *p)
{
    nvn_put_u32(cpu->x[1], p->minf);
    nvn_put_u32(cpu->x[2], p->magf);
}

inline void nvn_wrap_out(const Cpu *cpu, const samp_par *p)
{
    nvn_put_u32(cpu->x[1], p->ws);
    nvn_put_u32(cpu->x[2], p->wt);
    nvn_put_u32(cpu->x[3], p->wr);
}
