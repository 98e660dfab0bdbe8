// Runs a host function on another stack and comes back (host ELF, System V
// convention): SmmResetRunOnStack(stack_top, fn, arg) calls fn(arg) with RSP
// at stack_top and returns to its caller on the original stack. RBP keeps the
// caller's frame, so debuggers and unwinders walk back across the switch.
// The driver's own calls (EFIAPI) are made by the compiler inside fn.
        .text
        .globl  SmmResetRunOnStack
        .type   SmmResetRunOnStack, @function
        .p2align 4
SmmResetRunOnStack:
        .cfi_startproc
        pushq   %rbp
        .cfi_def_cfa_offset 16
        .cfi_offset %rbp, -16
        movq    %rsp, %rbp
        .cfi_def_cfa_register %rbp
        andq    $-16, %rdi          // the callee expects a 16-byte aligned stack at the call
        movq    %rdi, %rsp
        movq    %rdx, %rdi
        callq   *%rsi
        movq    %rbp, %rsp
        popq    %rbp
        .cfi_def_cfa %rsp, 8
        retq
        .cfi_endproc
        .size   SmmResetRunOnStack, .-SmmResetRunOnStack

        .section .note.GNU-stack,"",@progbits
