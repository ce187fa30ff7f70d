// A module built like lifted code (core/lifted_code.h), for tests. Guest control flow follows
// the guest's own rules: a call sets x30 to the guest return address, and a function returns to
// x30. It lies where the lifted game's modules lie, at the start of the reserved module window
// (the test programs do not link the stand-in for the game code that sits there in the runtime
// program).
#pragma once

#include "core/lifted_code.h"
#include "core/mem_window.h"

#define LIFTED_BASE MEM_MODULE_BASE
#define LIFTED_SIZE 0x10000
// x0 = x0 + x1.
#define LIFTED_ADD (LIFTED_BASE + 0x1000)
// Calls LIFTED_ADD twice directly ("bl" at +4 and +8): x0 = x0 + 2 * x1.
#define LIFTED_TWICE (LIFTED_BASE + 0x1040)
// Calls the guest function at x8 ("blr x8" at +4) through the dispatcher.
#define LIFTED_CALL_X8 (LIFTED_BASE + 0x1080)
#define LIFTED_FUNCTIONS 3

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
