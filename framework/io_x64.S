# Port I/O for the image. Arguments arrive in RCX (port) and RDX (value);
# the port goes to DX because IN and OUT take it from there. The simulator
# decodes exactly these forms (EC/ED/EE/EF, with 0x66 for 16 bits).
  .text

  .globl IoRead8
  .p2align 4
IoRead8:
  movl %ecx, %edx
  xorl %eax, %eax
  inb %dx, %al
  ret

  .globl IoRead16
  .p2align 4
IoRead16:
  movl %ecx, %edx
  xorl %eax, %eax
  inw %dx, %ax
  ret

  .globl IoRead32
  .p2align 4
IoRead32:
  movl %ecx, %edx
  inl %dx, %eax
  ret

  .globl IoWrite8
  .p2align 4
IoWrite8:
  movl %edx, %eax
  movl %ecx, %edx
  outb %al, %dx
  ret

  .globl IoWrite16
  .p2align 4
IoWrite16:
  movl %edx, %eax
  movl %ecx, %edx
  outw %ax, %dx
  ret

  .globl IoWrite32
  .p2align 4
IoWrite32:
  movl %edx, %eax
  movl %ecx, %edx
  outl %eax, %dx
  ret
