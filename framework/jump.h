// Saved-context return used by the module-entry list.
#pragma once

#include "uefi/base.h"

// The processor state the Microsoft x64 convention asks a callee to keep:
// RBX, RBP, RDI, RSI, R12-R15, RSP, the resume address, MXCSR and the x87
// control word, and XMM6-XMM15 (16 bytes each).
struct JumpBuffer {
  UINT64 Rbx, Rsp, Rbp, Rdi, Rsi, R12, R13, R14, R15, Rip;  // 0x00..0x48
  UINT32 Mxcsr;                                               // 0x50
  UINT16 FpuControlWord;                                      // 0x54
  UINT16 Reserved;                                            // 0x56
  alignas(16) UINT8 Xmm[10][16];                              // 0x60: XMM6..XMM15
};
static_assert(offsetof(JumpBuffer, Rip) == 0x48);
static_assert(offsetof(JumpBuffer, Mxcsr) == 0x50);
static_assert(offsetof(JumpBuffer, FpuControlWord) == 0x54);
static_assert(offsetof(JumpBuffer, Xmm) == 0x60);
static_assert(sizeof(JumpBuffer) == 0x100);

extern "C" {
// Returns 0 when the context is saved, and the value given to LongJump when
// control comes back through it.
__attribute__((returns_twice)) UINTN EFIAPI SetJump(JumpBuffer* Buffer);
[[noreturn]] void EFIAPI LongJump(JumpBuffer* Buffer, UINTN Value);
}
