# SetJump and LongJump for the module-entry list, in both builds. Both use
# the firmware calling convention: the buffer arrives in RCX, the value in
# RDX. The offsets are those of JumpBuffer (framework/jump.h).
#if defined(__ELF__)
#define FUNCTION(name) .globl name; .hidden name; .type name, @function; .p2align 4; name:
#else
#define FUNCTION(name) .globl name; .p2align 4; name:
#endif

  .text

# Saves the registers a callee must keep, the stack pointer as it will be
# once SetJump has returned, and the return address; returns 0.
FUNCTION(SetJump)
  movq %rbx, 0x00(%rcx)
  leaq 8(%rsp), %rax
  movq %rax, 0x08(%rcx)
  movq %rbp, 0x10(%rcx)
  movq %rdi, 0x18(%rcx)
  movq %rsi, 0x20(%rcx)
  movq %r12, 0x28(%rcx)
  movq %r13, 0x30(%rcx)
  movq %r14, 0x38(%rcx)
  movq %r15, 0x40(%rcx)
  movq (%rsp), %rax
  movq %rax, 0x48(%rcx)
  stmxcsr 0x50(%rcx)
  fnstcw 0x54(%rcx)
  movdqu %xmm6, 0x60(%rcx)
  movdqu %xmm7, 0x70(%rcx)
  movdqu %xmm8, 0x80(%rcx)
  movdqu %xmm9, 0x90(%rcx)
  movdqu %xmm10, 0xA0(%rcx)
  movdqu %xmm11, 0xB0(%rcx)
  movdqu %xmm12, 0xC0(%rcx)
  movdqu %xmm13, 0xD0(%rcx)
  movdqu %xmm14, 0xE0(%rcx)
  movdqu %xmm15, 0xF0(%rcx)
  xorl %eax, %eax
  ret

# Restores what SetJump saved and resumes after that call, which then
# returns Value.
FUNCTION(LongJump)
  movq 0x00(%rcx), %rbx
  movq 0x10(%rcx), %rbp
  movq 0x18(%rcx), %rdi
  movq 0x20(%rcx), %rsi
  movq 0x28(%rcx), %r12
  movq 0x30(%rcx), %r13
  movq 0x38(%rcx), %r14
  movq 0x40(%rcx), %r15
  ldmxcsr 0x50(%rcx)
  fldcw 0x54(%rcx)
  movdqu 0x60(%rcx), %xmm6
  movdqu 0x70(%rcx), %xmm7
  movdqu 0x80(%rcx), %xmm8
  movdqu 0x90(%rcx), %xmm9
  movdqu 0xA0(%rcx), %xmm10
  movdqu 0xB0(%rcx), %xmm11
  movdqu 0xC0(%rcx), %xmm12
  movdqu 0xD0(%rcx), %xmm13
  movdqu 0xE0(%rcx), %xmm14
  movdqu 0xF0(%rcx), %xmm15
  movq %rdx, %rax
  movq 0x08(%rcx), %rsp
  jmpq *0x48(%rcx)

#if defined(__ELF__)
  .section .note.GNU-stack, "", @progbits
#endif
