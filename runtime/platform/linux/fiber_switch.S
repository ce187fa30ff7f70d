// The fiber context switch (x86-64 System V). Only what a call must preserve is saved: the
// callee-saved registers and the floating-point control state (x87 control word and MXCSR, which
// hold the rounding mode of each fiber).

    .text

// void plat_fiber_swap(uint64_t *save, uint64_t sp)
    .globl plat_fiber_swap
    .type plat_fiber_swap, @function
plat_fiber_swap:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    pushq %r12
    .cfi_adjust_cfa_offset 8
    pushq %r13
    .cfi_adjust_cfa_offset 8
    pushq %r14
    .cfi_adjust_cfa_offset 8
    pushq %r15
    .cfi_adjust_cfa_offset 8
    subq $16, %rsp
    .cfi_adjust_cfa_offset 16
    stmxcsr 8(%rsp)
    fnstcw (%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    fldcw (%rsp)
    ldmxcsr 8(%rsp)
    addq $16, %rsp
    .cfi_adjust_cfa_offset -16
    popq %r15
    .cfi_adjust_cfa_offset -8
    popq %r14
    .cfi_adjust_cfa_offset -8
    popq %r13
    .cfi_adjust_cfa_offset -8
    popq %r12
    .cfi_adjust_cfa_offset -8
    popq %rbx
    .cfi_adjust_cfa_offset -8
    popq %rbp
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size plat_fiber_swap, .-plat_fiber_swap

// The first code of a new fiber: the stack is 16-byte aligned here, r12 is the fiber's
// function and r13 its argument. The function must never return; if it does, the undefined
// instruction ends the process through the crash path.
    .globl plat_fiber_entry
    .type plat_fiber_entry, @function
plat_fiber_entry:
    .cfi_startproc
    .cfi_undefined rip
    movq %r13, %rdi
    callq *%r12
    ud2
    .cfi_endproc
    .size plat_fiber_entry, .-plat_fiber_entry

    .section .note.GNU-stack, "", @progbits
