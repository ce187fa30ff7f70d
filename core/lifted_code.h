// The shape of lifted code, as the lifter emits it: functions taking Cpu * in rdi, each beginning
// with the entry site (the 5-byte no-op that the function-entry hooks patch), with a cold path
// that asks the hooks, one "fnkey" record and an entry in the unwind table.
#pragma once

// Offsets in Cpu.
#define CPU_X0 0
#define CPU_X1 8
#define CPU_X8 64
#define CPU_X30 240
#define CPU_PC 264

#ifdef __ASSEMBLER__

// clang-format off
// Opens a lifted function with its entry site.
.macro LIFTED_ENTRY name
    .text
    .balign 16
    .globl \name
    .type \name, @function
\name:
    .cfi_startproc
.L\name\()_site:
    .byte 0x0f, 0x1f, 0x44, 0x00, 0x00
.L\name\()_body:
.endm

// Closes a lifted function with its cold path and its "fnkey" record. The cold path asks
// rt_fn_hook; at 0 it goes on with the body, else it runs the replacement and returns.
.macro LIFTED_END name, addr
.L\name\()_cold:
    push %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rbx, 0
    mov %rdi, %rbx
    movabs $\addr, %rsi
    call rt_fn_hook
    mov %rbx, %rdi
    .cfi_remember_state
    test %eax, %eax
    jnz 1f
    pop %rbx
    .cfi_adjust_cfa_offset -8
    .cfi_restore %rbx
    jmp .L\name\()_body
1:
    .cfi_restore_state
    call rt_fn_run
    pop %rbx
    .cfi_adjust_cfa_offset -8
    .cfi_restore %rbx
    ret
    .cfi_endproc
    .size \name, . - \name
    .pushsection fnkey, "aR"
    .balign 8
    .long .L\name\()_site - .
    .long .L\name\()_cold - .
    .quad \addr
    .popsection
.endm
// clang-format on

#else

#include <stddef.h>

#include "runtime/cpu.h"

static_assert(offsetof(Cpu, x[1]) == CPU_X1 && offsetof(Cpu, x[8]) == CPU_X8 &&
                  offsetof(Cpu, x[30]) == CPU_X30 && offsetof(Cpu, pc) == CPU_PC,
              "lifted code knows where the registers are");

#endif
