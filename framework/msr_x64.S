# Model-specific registers for the image: RDMSR/WRMSR take the index in ECX
# and the value in EDX:EAX.
  .text

  .globl ReadMsr64
  .p2align 4
ReadMsr64:
  rdmsr
  shlq $32, %rdx
  orq %rdx, %rax
  ret

  .globl WriteMsr64
  .p2align 4
WriteMsr64:
  movq %rdx, %r8
  movl %edx, %eax
  shrq $32, %rdx
  wrmsr
  movq %r8, %rax
  ret

# Read, OR the mask in, write back; returns the value written.
  .globl OrMsr64
  .p2align 4
OrMsr64:
  movq %rdx, %r8
  rdmsr
  shlq $32, %rdx
  orq %rdx, %rax
  orq %r8, %rax
  movq %rax, %r9
  movq %rax, %rdx
  shrq $32, %rdx
  wrmsr
  movq %r9, %rax
  ret
