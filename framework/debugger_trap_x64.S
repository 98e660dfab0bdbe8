# DebuggerTrap(Address, Length): one 32-bit OUT to port 0x99CC, which DR2
# watches, with EDX = 0xC0BF99CC, EAX = Address and EBX = Length. The
# debugger may change RAX and RBX while it handles the trap, so both are
# restored afterwards. These numbers are the driver's own: the simulated
# machine keeps its definitions apart (sim/machine/registers.h) on purpose.
  .text

  .globl DebuggerTrap
  .p2align 4
DebuggerTrap:
  pushq %rax
  pushq %rbx
  movl %ecx, %eax
  movl %edx, %ebx
  movl $0xC0BF99CC, %edx
  outl %eax, %dx
  popq %rbx
  popq %rax
  ret
