// A module built like lifted code, for tests: functions taking Cpu * in rdi, each beginning with
// the 5-byte entry no-op, with a cold path that asks the hooks, one "fnkey" record and an entry
// in the unwind table. Guest control flow follows the guest's own rules: a call sets x30 to the
// guest return address, and a function returns to x30.
#pragma once

#define LIFTED_BASE 0x7100000000
#define LIFTED_SIZE 0x10000
// x0 = x0 + x1.
#define LIFTED_ADD 0x7100001000
// Calls LIFTED_ADD twice directly ("bl" at +4 and +8): x0 = x0 + 2 * x1.
#define LIFTED_TWICE 0x7100001040
// Calls the guest function at x8 ("blr x8" at +4) through the dispatcher.
#define LIFTED_CALL_X8 0x7100001080
#define LIFTED_FUNCTIONS 3

// Offsets in Cpu.
#define CPU_X0 0
#define CPU_X1 8
#define CPU_X8 64
#define CPU_X30 240
#define CPU_PC 264

#ifndef __ASSEMBLER__

#include "core/ldr.h"
#include "runtime/cpu.h"

extern "C" void lifted_add(Cpu *cpu);
extern "C" void lifted_twice(Cpu *cpu);
extern "C" void lifted_call_x8(Cpu *cpu);

// The module "lifted" with its function table.
RtModule lifted_module(void);
// Adds the module to the loader's layout and linked modules.
void lifted_link(void);

#endif
