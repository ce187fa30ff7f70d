// The guest's supervisor calls and spin-loop gate, as lifted code (and mod code) calls them.
#pragma once

#include <stdint.h>

#include "runtime/cpu.h"

// The supervisor call imm of the guest thread on cpu: arguments in x0 to x5, results in x0 and
// x1, as on the console.
void rt_svc(Cpu *cpu, uint32_t imm);
// Called in guest spin loops: lets other threads run.
void rt_spin_gate(Cpu *cpu);

// The supervisor calls made so far.
uint64_t svc_calls(void);

// Test switch: while set, ExitProcess calls it with the exit code and returns in place of ending
// the process.
extern void (*svc_test_exit_hook)(int code);
