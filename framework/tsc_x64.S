# Time-stamp counter and the spin-wait hint for the image.
  .text

  .globl ReadTsc
  .p2align 4
ReadTsc:
  rdtsc
  shlq $32, %rdx
  orq %rdx, %rax
  ret

  .globl CpuPause
  .p2align 4
CpuPause:
  pause
  ret
