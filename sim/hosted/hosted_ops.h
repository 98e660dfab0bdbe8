// The one interface between a hosted driver copy (a shared object) and the
// simulated machine in the host process. The engine binds it before
// DriverEntryPoint runs; every copy of the driver gets the same table, so all
// copies reach the same machine. Plain C ABI: both sides are host code.
#pragma once

#include <stdint.h>

struct CpuidRegisters {
  uint32_t Eax, Ebx, Ecx, Edx;
  uint16_t Si;  // the simulator answers its private leaf here
};

struct HostedMachineOps {
  void* Context;
  uint32_t (*IoRead)(void* Context, uint16_t Port, unsigned Width);  // Width in bits
  void (*IoWrite)(void* Context, uint16_t Port, unsigned Width, uint32_t Value);
  uint32_t (*MmioRead)(void* Context, uint64_t Address, unsigned Width);
  void (*MmioWrite)(void* Context, uint64_t Address, unsigned Width, uint32_t Value);
  uint64_t (*MsrRead)(void* Context, uint32_t Msr);
  void (*MsrWrite)(void* Context, uint32_t Msr, uint64_t Value);
  uint64_t (*Cr4Read)(void* Context);
  void (*Cr4Write)(void* Context, uint64_t Value);
  uint64_t (*DrRead)(void* Context, unsigned Register);  // 2, 3 or 7
  void (*DrWrite)(void* Context, unsigned Register, uint64_t Value);
  // Registers in as the instruction would see them (EAX, EBX, ECX, SI), out as it leaves them.
  void (*Cpuid)(void* Context, CpuidRegisters* Registers);
  uint64_t (*ReadTsc)(void* Context);
  void (*Pause)(void* Context);
  // The debugger trap: the 32-bit OUT to 0x99CC with EDX, EAX, EBX.
  void (*DebuggerTrap)(void* Context, uint32_t Edx, uint32_t Eax, uint32_t Ebx);
};

// Exported by every hosted driver copy (the only symbols besides
// DriverEntryPoint and, in the settings variant, SmmResetHostedSettings).
extern "C" void SmmResetHostedBind(const HostedMachineOps* Ops);
struct BuildSettingsTable;
extern "C" BuildSettingsTable* SmmResetHostedSettings(void);
