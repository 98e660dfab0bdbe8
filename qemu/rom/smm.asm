; The ROM's SMM part, copied to SmmEntry inside TSEG: the SMI entry goes
; from the 16-bit state SMM starts in to 64-bit long mode with page tables,
; descriptor tables and a stack inside SMRAM, runs the call the host asked
; for (the mailbox message that raised the SMI) and answers it, then RSM.
; Service calls of that code and every exception in SMM are taken here too.
%include "qemu_layout.inc"
%include "chipset.inc"
%define IN_SMM 1
%define SERVE_SP (SmmData + 0x00)
%define SCRATCH (SmmData + 0x08)
%define SMM_IDT (SmmData + 0x1000)

bits 16
org SmmEntry
entry16:
  o32 lgdt [cs:gdt_pointer - SmmBase]
  mov eax, cr0
  or al, 1
  mov cr0, eax
  jmp dword 0x08:entry32

align 8
gdt:
  dq 0
  dq 0x00CF9B000000FFFF       ; 0x08 32-bit code
  dq 0x00CF93000000FFFF       ; 0x10 data
  dq 0x00AF9B000000FFFF       ; 0x18 64-bit code
gdt_end:
gdt_pointer:
  dw gdt_end - gdt - 1
  dd gdt

bits 32
entry32:
  mov ax, 0x10
  mov ds, ax
  mov es, ax
  mov ss, ax
  mov fs, ax
  mov gs, ax
  mov eax, SmmPageTables
  mov cr3, eax
  mov eax, Cr4Pae | Cr4Osfxsr | Cr4Osxmmexcpt   ; the driver saves and restores SSE state (SetJump)
  mov cr4, eax
  mov ecx, 0xC0000080         ; EFER
  rdmsr
  or eax, 0x100               ; LME
  wrmsr
  mov eax, cr0
  and eax, ~Cr0Emulate
  or eax, Cr0Paging | Cr0MonitorCoprocessor | Cr0NumericError
  mov cr0, eax
  jmp 0x18:entry64

bits 64
default rel
entry64:
  mov rsp, SmmStackTop
  mov [abs SERVE_SP], rsp
  mov rdi, SMM_IDT
  call build_idt
  ; Only the SMI the ROM raised for a call runs it; any other returns at once.
  cmp qword [abs SMI_WANTED], 0
  jne .wanted
  inc qword [abs SMIS_OTHER]
  rsm
.wanted:
  mov qword [abs SMI_WANTED], 0
  inc qword [abs SMIS_TAKEN]
  call do_call
  mov [abs TO_HOST(SlotRax)], rax
  mov edi, KindDone
  call post
  rsm

%include "serve.inc"
