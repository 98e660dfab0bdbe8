// Processor and bus primitives. One declaration, two backends chosen at link
// time: x86-64 instructions for the image (framework/*_x64.S) and the
// simulated machine for the hosted build (sim/hosted/). Every primitive uses
// the firmware calling convention so the same assembly serves both builds.
#pragma once

#include "uefi/base.h"

extern "C" {

// Port I/O at a 16-bit port number.
UINT8 EFIAPI IoRead8(UINT16 Port);
UINT16 EFIAPI IoRead16(UINT16 Port);
UINT32 EFIAPI IoRead32(UINT16 Port);
void EFIAPI IoWrite8(UINT16 Port, UINT8 Value);
void EFIAPI IoWrite16(UINT16 Port, UINT16 Value);
void EFIAPI IoWrite32(UINT16 Port, UINT32 Value);

// Memory-mapped I/O: each access happens exactly once, never merged or moved.
UINT8 EFIAPI MmioRead8(UINTN Address);
UINT16 EFIAPI MmioRead16(UINTN Address);
UINT32 EFIAPI MmioRead32(UINTN Address);
UINT8 EFIAPI MmioWrite8(UINTN Address, UINT8 Value);
UINT16 EFIAPI MmioWrite16(UINTN Address, UINT16 Value);
UINT32 EFIAPI MmioWrite32(UINTN Address, UINT32 Value);

// Model-specific registers.
UINT64 EFIAPI ReadMsr64(UINT32 Index);
UINT64 EFIAPI WriteMsr64(UINT32 Index, UINT64 Value);
UINT64 EFIAPI OrMsr64(UINT32 Index, UINT64 OrData);  // returns the value written

// Control and debug registers; each write returns the value written.
UINTN EFIAPI ReadCr4(void);
UINTN EFIAPI WriteCr4(UINTN Value);
UINTN EFIAPI ReadDr2(void);
UINTN EFIAPI ReadDr3(void);
UINTN EFIAPI ReadDr7(void);
UINTN EFIAPI WriteDr2(UINTN Value);
UINTN EFIAPI WriteDr7(UINTN Value);

// CPUID with the leaf in EAX and ECX; each output is stored only when given.
UINT32 EFIAPI Cpuid(UINT32 Index, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx);

// Time-stamp counter (all 64 bits) and the spin-wait hint.
UINT64 EFIAPI ReadTsc(void);
void EFIAPI CpuPause(void);

// Routines that are assembly by nature; the hosted backend has its own form.
// SimulatorCheck: CPUID leaf 0xBACCD00B with RBX = 2 and SI = 0; returns SI.
UINT16 EFIAPI SimulatorCheck(void);
// DebuggerTrap: one 32-bit OUT to 0x99CC with EDX = 0xC0BF99CC, EAX = Address
// and EBX = Length; RAX and RBX are restored.
void EFIAPI DebuggerTrap(UINT32 Address, UINT32 Length);

}  // extern "C"
