// The fault handler's way into the session (qemu_guest_call_entry) and the
// session's way into host services on the guest's stack
// (qemu_call_on_guest_stack). See guest_call.h.
        .text

// Entered in place of the faulting fetch, with the host caller's state:
// RSP has its return address on top, RCX RDX R8 R9 its arguments (EFIAPI),
// and every register the Microsoft convention keeps must survive.
        .globl qemu_guest_call_entry
        .hidden qemu_guest_call_entry
        .type qemu_guest_call_entry, @function
qemu_guest_call_entry:
        mov %rsp, %rax
        mov qemu_host_loop_stack(%rip), %rsp
        push %rax
        push %rbx
        push %rbp
        push %rdi
        push %rsi
        push %r12
        push %r13
        push %r14
        push %r15
        sub $168, %rsp
        movdqu %xmm6, 0(%rsp)
        movdqu %xmm7, 16(%rsp)
        movdqu %xmm8, 32(%rsp)
        movdqu %xmm9, 48(%rsp)
        movdqu %xmm10, 64(%rsp)
        movdqu %xmm11, 80(%rsp)
        movdqu %xmm12, 96(%rsp)
        movdqu %xmm13, 112(%rsp)
        movdqu %xmm14, 128(%rsp)
        movdqu %xmm15, 144(%rsp)
        mov qemu_pending_target(%rip), %rdi
        mov %rcx, %rsi
        mov %r8, %rcx
        mov %r9, %r8
        mov %rax, %r9
        call *qemu_guest_call_handler(%rip)
        movdqu 0(%rsp), %xmm6
        movdqu 16(%rsp), %xmm7
        movdqu 32(%rsp), %xmm8
        movdqu 48(%rsp), %xmm9
        movdqu 64(%rsp), %xmm10
        movdqu 80(%rsp), %xmm11
        movdqu 96(%rsp), %xmm12
        movdqu 112(%rsp), %xmm13
        movdqu 128(%rsp), %xmm14
        movdqu 144(%rsp), %xmm15
        add $168, %rsp
        pop %r15
        pop %r14
        pop %r13
        pop %r12
        pop %rsi
        pop %rdi
        pop %rbp
        pop %rbx
        pop %rdx
        mov %rdx, %rsp
        ret
        .size qemu_guest_call_entry, .-qemu_guest_call_entry

// uint64_t qemu_call_on_guest_stack(fn, rcx, rdx, r8, r9, rsp) (System V in,
// EFIAPI out): the call's return address lands at rsp.
        .globl qemu_call_on_guest_stack
        .hidden qemu_call_on_guest_stack
        .type qemu_call_on_guest_stack, @function
qemu_call_on_guest_stack:
        push %rbp
        mov %rsp, %rbp
        push %rbx
        mov %rdi, %rax
        mov %rcx, %r10
        mov %rsi, %rcx
        mov %r8, %r11
        mov %r10, %r8
        mov %r9, %r10
        mov %r11, %r9
        lea 8(%r10), %rsp
        call *%rax
        lea -8(%rbp), %rsp
        pop %rbx
        pop %rbp
        ret
        .size qemu_call_on_guest_stack, .-qemu_call_on_guest_stack

        .section .note.GNU-stack,"",@progbits
