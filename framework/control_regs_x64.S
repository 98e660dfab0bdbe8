# CR4 and the debug registers DR2, DR3 and DR7 for the image. Each write
# returns the value written.
  .text

  .globl ReadCr4
  .p2align 4
ReadCr4:
  movq %cr4, %rax
  ret

  .globl WriteCr4
  .p2align 4
WriteCr4:
  movq %rcx, %cr4
  movq %rcx, %rax
  ret

  .globl ReadDr2
  .p2align 4
ReadDr2:
  movq %dr2, %rax
  ret

  .globl ReadDr3
  .p2align 4
ReadDr3:
  movq %dr3, %rax
  ret

  .globl ReadDr7
  .p2align 4
ReadDr7:
  movq %dr7, %rax
  ret

  .globl WriteDr2
  .p2align 4
WriteDr2:
  movq %rcx, %dr2
  movq %rcx, %rax
  ret

  .globl WriteDr7
  .p2align 4
WriteDr7:
  movq %rcx, %dr7
  movq %rcx, %rax
  ret
