# Memory-mapped I/O for the image. Each access is one plain MOV through RCX,
# out of line, so the compiler can neither merge, repeat nor move it, and a
# simulator that catches the access sees one known instruction form:
# 8A 01 / 66 8B 01 / 8B 01 for loads, 88 11 / 66 89 11 / 89 11 for stores.
  .text

  .globl MmioRead8
  .p2align 4
MmioRead8:
  xorl %eax, %eax
  movb (%rcx), %al
  ret

  .globl MmioRead16
  .p2align 4
MmioRead16:
  xorl %eax, %eax
  movw (%rcx), %ax
  ret

  .globl MmioRead32
  .p2align 4
MmioRead32:
  movl (%rcx), %eax
  ret

  .globl MmioWrite8
  .p2align 4
MmioWrite8:
  movb %dl, (%rcx)
  movzbl %dl, %eax
  ret

  .globl MmioWrite16
  .p2align 4
MmioWrite16:
  movw %dx, (%rcx)
  movzwl %dx, %eax
  ret

  .globl MmioWrite32
  .p2align 4
MmioWrite32:
  movl %edx, (%rcx)
  movl %edx, %eax
  ret
