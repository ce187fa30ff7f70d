// The stand-in for the lifted game code, which this build does not have: a module "standin" of
// generated lifted functions (core/lifted_code.h) at guest addresses inside the reserved module
// window, so that the dispatcher, the function-entry hooks and the unwind table meet lifted code
// of a game's scale. Function i sets x0 to i. Guest functions differ in size, as a game's do,
// from one instruction up, so some starts lie 4 bytes apart.
//
// Only the runtime program links it; its constructor adds the module to the loader's layout and
// linked modules before main runs, as the lifted game's own tables would be.
#pragma once

#include "core/mem_window.h"

#define LIFTED_STANDIN_BASE MEM_MODULE_BASE
#define LIFTED_STANDIN_SIZE 0x100000
#define LIFTED_STANDIN_FIRST (LIFTED_STANDIN_BASE + 0x1000)
#define LIFTED_STANDIN_FUNCTIONS 2048

#ifndef __ASSEMBLER__

#include "core/ldr.h"

// The guest addresses of the functions (ascending) and the functions, index by index.
extern "C" const uint64_t lifted_standin_addrs[LIFTED_STANDIN_FUNCTIONS];
extern "C" const GuestFn lifted_standin_fns[LIFTED_STANDIN_FUNCTIONS];

#endif
