# Test probe for SetJump and LongJump (host only, firmware calling
# convention: RCX = JumpBuffer, RDX = output array of 33 quadwords).
#
# It loads known values into every register the callee must keep, sets
# MXCSR and the x87 control word, calls SetJump, then clobbers all of them
# (and moves RSP) before LongJump(Buffer, 0x1234). After the return through
# the buffer it stores what it finds:
#   [0] RAX  [1] RBX  [2] RBP  [3] RDI  [4] RSI  [5..8] R12..R15
#   [9] MXCSR  [10] x87 control word  [11..30] XMM6..XMM15 (low, high)
#   [31] RSP after the return  [32] RSP before the call
# and restores the caller's registers.
  .text
  .globl JumpProbe
  .type JumpProbe, @function
  .p2align 4
JumpProbe:
  pushq %rbx
  pushq %rbp
  pushq %rdi
  pushq %rsi
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  # Frame: 0 shadow space, 32 buffer, 40 output, 48 RSP before the call,
  # 56 caller MXCSR, 60 caller control word, 64/68 scratch, 80 XMM saves.
  subq $248, %rsp
  movq %rcx, 32(%rsp)
  movq %rdx, 40(%rsp)
  stmxcsr 56(%rsp)
  fnstcw 60(%rsp)
  movdqu %xmm6, 80(%rsp)
  movdqu %xmm7, 96(%rsp)
  movdqu %xmm8, 112(%rsp)
  movdqu %xmm9, 128(%rsp)
  movdqu %xmm10, 144(%rsp)
  movdqu %xmm11, 160(%rsp)
  movdqu %xmm12, 176(%rsp)
  movdqu %xmm13, 192(%rsp)
  movdqu %xmm14, 208(%rsp)
  movdqu %xmm15, 224(%rsp)

  movabsq $0x1111111111111101, %rbx
  movabsq $0x1111111111111102, %rbp
  movabsq $0x1111111111111103, %rdi
  movabsq $0x1111111111111104, %rsi
  movabsq $0x1111111111111105, %r12
  movabsq $0x1111111111111106, %r13
  movabsq $0x1111111111111107, %r14
  movabsq $0x1111111111111108, %r15
  .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
  movabsq $0x22222222222222\n, %rax
  movq %rax, %xmm\n
  punpcklqdq %xmm\n, %xmm\n
  .endr
  movl $0x7F80, 64(%rsp)      # round toward zero
  ldmxcsr 64(%rsp)
  movw $0x0F7F, 68(%rsp)      # round toward zero
  fldcw 68(%rsp)

  movq %rsp, 48(%rsp)
  movq 32(%rsp), %rcx
  call SetJump
  testq %rax, %rax
  jnz 1f

  xorl %ebx, %ebx
  xorl %ebp, %ebp
  xorl %edi, %edi
  xorl %esi, %esi
  xorl %r12d, %r12d
  xorl %r13d, %r13d
  xorl %r14d, %r14d
  xorl %r15d, %r15d
  .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
  pxor %xmm\n, %xmm\n
  .endr
  movl $0x1F80, 64(%rsp)
  ldmxcsr 64(%rsp)
  movw $0x037F, 68(%rsp)
  fldcw 68(%rsp)
  movq 32(%rsp), %rcx
  movl $0x1234, %edx
  subq $64, %rsp
  call LongJump
  ud2

1:
  movq 40(%rsp), %rcx
  movq %rax, 0(%rcx)
  movq %rbx, 8(%rcx)
  movq %rbp, 16(%rcx)
  movq %rdi, 24(%rcx)
  movq %rsi, 32(%rcx)
  movq %r12, 40(%rcx)
  movq %r13, 48(%rcx)
  movq %r14, 56(%rcx)
  movq %r15, 64(%rcx)
  movq $0, 72(%rcx)
  stmxcsr 72(%rcx)
  movq $0, 80(%rcx)
  fnstcw 80(%rcx)
  movdqu %xmm6, 88(%rcx)
  movdqu %xmm7, 104(%rcx)
  movdqu %xmm8, 120(%rcx)
  movdqu %xmm9, 136(%rcx)
  movdqu %xmm10, 152(%rcx)
  movdqu %xmm11, 168(%rcx)
  movdqu %xmm12, 184(%rcx)
  movdqu %xmm13, 200(%rcx)
  movdqu %xmm14, 216(%rcx)
  movdqu %xmm15, 232(%rcx)
  movq %rsp, 248(%rcx)
  movq 48(%rsp), %rax
  movq %rax, 256(%rcx)

  ldmxcsr 56(%rsp)
  fldcw 60(%rsp)
  movdqu 80(%rsp), %xmm6
  movdqu 96(%rsp), %xmm7
  movdqu 112(%rsp), %xmm8
  movdqu 128(%rsp), %xmm9
  movdqu 144(%rsp), %xmm10
  movdqu 160(%rsp), %xmm11
  movdqu 176(%rsp), %xmm12
  movdqu 192(%rsp), %xmm13
  movdqu 208(%rsp), %xmm14
  movdqu 224(%rsp), %xmm15
  addq $248, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rsi
  popq %rdi
  popq %rbp
  popq %rbx
  ret

  .section .note.GNU-stack, "", @progbits
