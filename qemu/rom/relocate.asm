; The first SMI's handler, at the processor's first SMBASE + 0x8000: it
; moves SMBASE into TSEG (the save state's SMBASE field, which RSM loads)
; and returns. Every later SMI enters the SMM part at SmmEntry.
%include "qemu_layout.inc"
bits 16
org DefaultSmbase + 0x8000
  mov dword [cs:SaveStateSmbase], SmmBase
  rsm
