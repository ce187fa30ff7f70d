// The guest CPU state that every host function receives.
#pragma once

#include <stdint.h>

typedef struct Cpu {
    uint64_t x[32]; // general registers x0 to x31; arguments in x0 to x7, the result in x0
    uint64_t sp;
    uint64_t pc;
    uint64_t nzcv;
    uint64_t tpidr;
    uint64_t tpidrro;
    uint64_t excl_addr; // exclusive monitor
    uint64_t excl_val;
    void *thread; // the guest thread running on this state, or NULL
    uint32_t fpcr;
    uint32_t fpsr;
    alignas(16) unsigned __int128 v[32]; // vector registers v0 to v31
} Cpu;

// A guest-callable function, lifted or host.
typedef void (*GuestFn)(Cpu *cpu);
