// The crash report of the runtime program (runtime/main/crash.cpp), the guest's frame-pointer
// chain, and the guest's BRK and undefined instructions.
#pragma once

#include <stdint.h>

#include "runtime/cpu.h"

enum { RT_CRASH_STATUS = 71 };

// Builds the host-to-guest function table of the linked modules and installs the crash report;
// called once by main, after the modules are linked.
void rt_crash_install(void);
enum { RT_GUEST_FRAMES_MAX = 32 };

// Fills ret with up to max return addresses of the guest's frame-pointer chain from frame (the
// guest's x29) and returns how many. A frame is {next frame, return address}; the chain is the
// game's data and may be garbage, so frames are read through reads that fail instead of
// faulting, and a frame is taken only while it lies 8-byte aligned in [0x10000, 2^39). The walk
// stops at an unreadable frame and after a frame whose next one is not above it or lies 64 MiB or
// more beyond it. Safe in a signal handler.
int rt_guest_frames(uint64_t frame, uint64_t *ret, int max);
// A guest BRK instruction and an undefined guest instruction: log the guest frames and end the
// process as a fatal error.
[[noreturn]] void rt_brk(Cpu *cpu, uint32_t imm, uint64_t pc);
[[noreturn]] void rt_udf(Cpu *cpu, uint64_t pc);
