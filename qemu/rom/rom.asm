; The firmware ROM of the QEMU engine (-bios), 64 KiB at 0xFFFF0000. From
; the reset vector: 32-bit protected mode, then 64-bit long mode with 0-4 GiB
; identity-mapped; the south bridge set up for SMIs (PM base, ACPI enable,
; SMI_EN with APM SMIs); TSEG sized over the simulator's SMRAM and SMBASE
; moved into it by a first SMI; the SMM part and its page tables put in
; place while TSEG is still open. Then it tells the host it is ready and
; serves the mailbox for good (serve.inc).
%include "qemu_layout.inc"
%include "chipset.inc"
%define IN_SMM 0
%define SERVE_SP (DxeData + 0x00)
%define SCRATCH (DxeData + 0x08)
%define DXE_IDT (DxeData + 0x1000)
RomBase equ 0xFFFF0000

bits 16
org RomBase
start16:
  cli
  cld
  o32 lgdt [cs:gdt_pointer - $$]
  mov eax, cr0
  or eax, 1
  mov cr0, eax
  jmp dword 0x08:start32

align 8
gdt:
  dq 0
  dq 0x00CF9B000000FFFF       ; 0x08 32-bit code (accessed bit preset: the ROM is read-only)
  dq 0x00CF93000000FFFF       ; 0x10 data
  dq 0x00AF9B000000FFFF       ; 0x18 64-bit code
gdt_end:
gdt_pointer:
  dw gdt_end - gdt - 1
  dd gdt

bits 32
start32:
  mov ax, 0x10
  mov ds, ax
  mov es, ax
  mov ss, ax
  mov fs, ax
  mov gs, ax
  mov esp, DxeStackTop
  mov edi, DxePageTables
  call identity_map
  mov eax, DxePageTables
  mov cr3, eax
  mov eax, cr4
  or eax, Cr4Pae | Cr4Osfxsr | Cr4Osxmmexcpt     ; the driver saves and restores SSE state (SetJump)
  mov cr4, eax
  mov ecx, 0xC0000080         ; EFER
  rdmsr
  or eax, 0x100               ; LME
  wrmsr
  mov eax, cr0
  and eax, ~Cr0Emulate
  or eax, Cr0Paging | Cr0MonitorCoprocessor | Cr0NumericError
  mov cr0, eax
  jmp 0x18:start64

; identity_map: page tables at EDI mapping 0-4 GiB with 2 MiB pages
; (PML4, PDPT, four page directories: six pages).
identity_map:
  push edi
  mov ecx, 6 * 4096 / 4
  xor eax, eax
  rep stosd
  pop edi
  lea eax, [edi + 0x1003]
  mov [edi], eax
  lea eax, [edi + 0x2003]
  mov [edi + 0x1000], eax
  lea eax, [edi + 0x3003]
  mov [edi + 0x1008], eax
  lea eax, [edi + 0x4003]
  mov [edi + 0x1010], eax
  lea eax, [edi + 0x5003]
  mov [edi + 0x1018], eax
  add edi, 0x2000
  mov eax, 0x83               ; present, writable, 2 MiB
  mov ecx, 2048
.pd:
  mov [edi], eax
  add eax, 0x200000
  add edi, 8
  loop .pd
  ret

bits 64
default rel
start64:
  mov rsp, DxeStackTop
  mov [abs SERVE_SP], rsp
  mov rdi, DXE_IDT
  call build_idt
  ; SMIs: the PM block at PmBase, ACPI on, SMI_EN with the APM command port.
  mov edi, PCI(0, LpcDevice, 0, LpcPmBase)
  mov eax, PmBase | 1
  call pci_write32
  mov edi, PCI(0, LpcDevice, 0, LpcAcpiControl)
  mov eax, LpcAcpiEnable
  call pci_write8
  mov dx, PmBase + PmSmiEnable
  in eax, dx
  or eax, SmiGlobalEnable | SmiApmEnable
  out dx, eax
  ; The first SMI moves SMBASE into TSEG.
  lea rsi, [relocate_blob]
  mov rdi, DefaultSmbase + 0x8000
  mov rcx, relocate_end - relocate_blob
  rep movsb
  mov al, RomSmiCommand
  out 0xB2, al
  jmp short $+2
  ; The SMM part and its page tables, while TSEG is ordinary RAM.
  lea rsi, [smm_blob]
  mov rdi, SmmEntry
  mov rcx, smm_end - smm_blob
  rep movsb
  mov edi, SmmPageTables
  call identity_map_64
  ; TSEG over the simulator's SMRAM, open until the host asks for the lock.
  mov edi, PCI(0, 0, 0, MchEsmramc)
  mov eax, EsmramcTsegExtended
  call pci_write8
  mov edi, PCI(0, 0, 0, MchSmram)
  mov eax, SmramGlobalEnable | SmramBaseSegment
  call pci_write8
  mov edi, KindReady
  call post
  call serve
  mov qword [abs TO_HOST(SlotVector)], -2   ; an answer nobody asked for
  mov edi, KindException
  call post
  jmp halt

; identity_map_64: the same tables as identity_map, from 64-bit code.
identity_map_64:
  push rdi
  mov ecx, 6 * 4096 / 8
  xor eax, eax
  rep stosq
  pop rdi
  lea eax, [rdi + 0x1003]
  mov [rdi], rax
  lea eax, [rdi + 0x2003]
  mov [rdi + 0x1000], rax
  lea eax, [rdi + 0x3003]
  mov [rdi + 0x1008], rax
  lea eax, [rdi + 0x4003]
  mov [rdi + 0x1010], rax
  lea eax, [rdi + 0x5003]
  mov [rdi + 0x1018], rax
  add edi, 0x2000
  mov eax, 0x83
  mov ecx, 2048
.pd:
  mov [rdi], rax
  add rax, 0x200000
  add rdi, 8
  dec ecx
  jnz .pd
  ret

%include "serve.inc"

align 16
relocate_blob:
  incbin "relocate.bin"
relocate_end:
align 16
smm_blob:
  incbin "smm.bin"
smm_end:

  times 0xFFF0 - ($ - $$) db 0xFF
bits 16
reset_vector:                 ; 0xFFFFFFF0
  jmp start16
  times 0x10000 - ($ - $$) db 0xFF
