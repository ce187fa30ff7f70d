// The lifted-code fixture of tests/support/lifted.h.
#include "tests/support/lifted.h"

// Keeps rbx (the Cpu) and the guest's x30 on the host stack, as the guest keeps x29 and x30 in
// its frame; the stack stays 16-byte aligned for calls.
.macro GUEST_FRAME
    push %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rbx, 0
    pushq CPU_X30(%rdi)
    .cfi_adjust_cfa_offset 8
    sub $8, %rsp
    .cfi_adjust_cfa_offset 8
    mov %rdi, %rbx
.endm

.macro GUEST_RETURN
    add $8, %rsp
    .cfi_adjust_cfa_offset -8
    popq CPU_X30(%rbx)
    .cfi_adjust_cfa_offset -8
    pop %rbx
    .cfi_adjust_cfa_offset -8
    .cfi_restore %rbx
    ret
.endm

LIFTED_ENTRY lifted_add
    mov CPU_X1(%rdi), %rax
    add %rax, CPU_X0(%rdi)
    ret
LIFTED_END lifted_add, LIFTED_ADD

LIFTED_ENTRY lifted_twice
    GUEST_FRAME
    movabs $(LIFTED_TWICE + 8), %rax
    mov %rax, CPU_X30(%rbx)
    call lifted_add
    movabs $(LIFTED_TWICE + 12), %rax
    mov %rax, CPU_X30(%rbx)
    mov %rbx, %rdi
    call lifted_add
    GUEST_RETURN
LIFTED_END lifted_twice, LIFTED_TWICE

// An indirect call: the dispatcher's function for x8, or its report of an address without one.
LIFTED_ENTRY lifted_call_x8
    GUEST_FRAME
    movabs $(LIFTED_CALL_X8 + 8), %rax
    mov %rax, CPU_X30(%rbx)
    mov CPU_X8(%rbx), %rdi
    mov %rdi, CPU_PC(%rbx)
    call rt_dispatch_lookup
    mov %rbx, %rdi
    test %rax, %rax
    jz 2f
    call *%rax
3:
    .cfi_remember_state
    GUEST_RETURN
2:
    .cfi_restore_state
    call rt_dispatch
    jmp 3b
LIFTED_END lifted_call_x8, LIFTED_CALL_X8

    .section .note.GNU-stack, "", @progbits
