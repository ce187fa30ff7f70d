// The guest's supervisor calls and spin-loop gate, as lifted code (and mod code) calls them.
#pragma once

#include <stdint.h>

#include "runtime/cpu.h"

// The supervisor call imm of the guest thread on cpu.
void rt_svc(Cpu *cpu, uint32_t imm);
// Called in guest spin loops: lets other threads run.
void rt_spin_gate(Cpu *cpu);
