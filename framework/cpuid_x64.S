# CPUID and the simulator check for the image.
  .text

# Cpuid(Index, Eax*, Ebx*, Ecx*, Edx*): the leaf goes in EAX and ECX; each
# output is stored only when its place is given. Returns the leaf. EBX and
# SI are cleared first: CPUID ignores both, and fixed values keep a
# simulator's record of the instruction the same from call to call.
  .globl Cpuid
  .p2align 4
Cpuid:
  pushq %rbx
  pushq %rsi
  movq 56(%rsp), %r11        # fifth argument, above the return address and shadow space
  movq %rdx, %r10
  pushq %rcx
  movl %ecx, %eax
  xorl %ebx, %ebx
  xorl %esi, %esi
  cpuid
  testq %r10, %r10
  jz 1f
  movl %eax, (%r10)
1:
  testq %r8, %r8
  jz 2f
  movl %ebx, (%r8)
2:
  testq %r9, %r9
  jz 3f
  movl %ecx, (%r9)
3:
  testq %r11, %r11
  jz 4f
  movl %edx, (%r11)
4:
  popq %rcx
  movl %ecx, %eax
  popq %rsi
  popq %rbx
  ret

# SimulatorCheck: the private leaf 0xBACCD00B with RBX = 2 and SI = 0 (ECX is
# left as it is). A processor never writes SI, so the result is 0 on
# hardware; a simulator answers nonzero there. Flags and RBX, RCX, RDX, RSI
# are restored.
  .globl SimulatorCheck
  .p2align 4
SimulatorCheck:
  pushfq
  pushq %rbx
  pushq %rcx
  pushq %rdx
  pushq %rsi
  xorl %esi, %esi
  movl $0xBACCD00B, %eax
  movl $2, %ebx
  cpuid
  movzwl %si, %eax
  popq %rsi
  popq %rdx
  popq %rcx
  popq %rbx
  popfq
  ret
