// The runtime core's services that the runtime program calls: fatal errors, knobs, the game
// identity and the boot.
#pragma once

#include <stdint.h>

#include "runtime/cpu.h"

// Logs "FATAL: " and the message and ends the process with status 70.
[[noreturn]] void rt_fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

enum { RT_FATAL_STATUS = 70 };

// A tuning switch: the integer value of the setting "ZYQ_" + name, or of default_text when the
// setting is unset or not an integer (0 when neither is one).
int rt_knob(const char *name, const char *default_text);

// The A/B switch, for comparing two ways of doing a thing within one run: with ZYQ_AB set to a
// number of seconds s above 0, the run alternates between halves of s seconds of the kernel
// clock, the A half first; 1 during a B half. Unset or 0: always the A half (0).
int rt_ab(void);

// The running game's version number, which override and observer records of one game build are
// compared with; 0 until the loader sets it.
int rt_game_version(void);
void rt_game_version_set(int version);
// The running game's title id, which the save data is bound to; 0 until the loader sets it.
uint64_t rt_title_id(void);
void rt_title_id_set(uint64_t id);

// Registers every override and observer of the link-time sections that applies to the running
// game build with the host-function registry (an observer with the guest address of the symbol
// it observes, from the loader) and seals the registry.
void rt_boot_prepare(void);
// The game run: loads the game's modules from the exefs folder, registers and seals as
// rt_boot_prepare does, and runs the game's nnMain on the guest main thread; returns when it
// returns. A run bounded by --seconds is over once that time has passed since the boot.
void rt_boot(void);
// 1 once the run's time is over: the game ends its frame loop and returns from nnMain.
int rt_run_over(void);

// Notes a milestone of the game's boot (such as "nvn", its first request for the NVN entries)
// reached on the guest thread of cpu; detail says what reached it.
void rt_boot_event(const char *milestone, Cpu *cpu, const char *detail);

// The notice of every presented frame: the texture shown and the presents made on its window.
void rt_frame_presented(const void *tex, uint64_t presents);
// The presents count of the last notice, 0 before the first.
uint64_t rt_last_frame_presented(void);

// The IPC probe (--probe-ipc, core/ipc_probe.cpp): the game's service calls reach host code
// through override and observer records, not IPC sessions; checks that every record is complete,
// unambiguous and answered by the registry. 0 when every check held, else 1.
int probe_ipc(void);
