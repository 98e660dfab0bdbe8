// Hosted backend of the processor and bus primitives: every primitive
// forwards to the simulated machine through the ops table the engine binds
// before the driver starts. Memory-mapped I/O goes to the machine too: the
// device addresses are not memory in the host process.
#include "framework/cpu.h"
#include "sim/hosted/hosted_ops.h"
#include "sim/machine/registers.h"

namespace {

// Each loaded driver copy has its own pointer, so binding one copy leaves the others unbound.
const HostedMachineOps* mOps = nullptr;

// A copy that was never bound has no machine to reach: stop at once rather than guess.
inline const HostedMachineOps& Ops() {
  if (mOps == nullptr) __builtin_trap();
  return *mOps;
}

}  // namespace

// Keeps the pointer and not a copy, so the table must live as long as the driver may call a
// primitive. Binding null makes the next primitive trap.
extern "C" __attribute__((visibility("default"))) void SmmResetHostedBind(const HostedMachineOps* Ops) {
  mOps = Ops;
}

extern "C" {

// The width goes along in bits. When the machine faults and its stop handler returns, a read
// yields all ones, here 0xFF.
UINT8 EFIAPI IoRead8(UINT16 Port) { return UINT8(Ops().IoRead(Ops().Context, Port, 8)); }
UINT16 EFIAPI IoRead16(UINT16 Port) { return UINT16(Ops().IoRead(Ops().Context, Port, 16)); }
UINT32 EFIAPI IoRead32(UINT16 Port) { return Ops().IoRead(Ops().Context, Port, 32); }
void EFIAPI IoWrite8(UINT16 Port, UINT8 Value) { Ops().IoWrite(Ops().Context, Port, 8, Value); }
void EFIAPI IoWrite16(UINT16 Port, UINT16 Value) { Ops().IoWrite(Ops().Context, Port, 16, Value); }
void EFIAPI IoWrite32(UINT16 Port, UINT32 Value) { Ops().IoWrite(Ops().Context, Port, 32, Value); }

UINT8 EFIAPI MmioRead8(UINTN Address) { return UINT8(Ops().MmioRead(Ops().Context, Address, 8)); }
UINT16 EFIAPI MmioRead16(UINTN Address) { return UINT16(Ops().MmioRead(Ops().Context, Address, 16)); }
UINT32 EFIAPI MmioRead32(UINTN Address) { return Ops().MmioRead(Ops().Context, Address, 32); }
// The result is the value passed in, not a read-back, so it says nothing about whether the device
// took the write.
UINT8 EFIAPI MmioWrite8(UINTN Address, UINT8 Value) {
  Ops().MmioWrite(Ops().Context, Address, 8, Value);
  return Value;
}
UINT16 EFIAPI MmioWrite16(UINTN Address, UINT16 Value) {
  Ops().MmioWrite(Ops().Context, Address, 16, Value);
  return Value;
}
UINT32 EFIAPI MmioWrite32(UINTN Address, UINT32 Value) {
  Ops().MmioWrite(Ops().Context, Address, 32, Value);
  return Value;
}

UINT64 EFIAPI ReadMsr64(UINT32 Index) { return Ops().MsrRead(Ops().Context, Index); }
UINT64 EFIAPI WriteMsr64(UINT32 Index, UINT64 Value) {
  Ops().MsrWrite(Ops().Context, Index, Value);
  return Value;
}
// A read followed by a separate write, so the trace shows two MSR events. With 4 stored and OrData
// 1, it writes and returns 5.
UINT64 EFIAPI OrMsr64(UINT32 Index, UINT64 OrData) {
  return WriteMsr64(Index, ReadMsr64(Index) | OrData);
}

UINTN EFIAPI ReadCr4(void) { return Ops().Cr4Read(Ops().Context); }
UINTN EFIAPI WriteCr4(UINTN Value) {
  Ops().Cr4Write(Ops().Context, Value);
  return Value;
}
UINTN EFIAPI ReadDr2(void) { return Ops().DrRead(Ops().Context, 2); }
UINTN EFIAPI ReadDr3(void) { return Ops().DrRead(Ops().Context, 3); }
UINTN EFIAPI ReadDr7(void) { return Ops().DrRead(Ops().Context, 7); }
UINTN EFIAPI WriteDr2(UINTN Value) {
  Ops().DrWrite(Ops().Context, 2, Value);
  return Value;
}
UINTN EFIAPI WriteDr7(UINTN Value) {
  Ops().DrWrite(Ops().Context, 7, Value);
  return Value;
}

UINT32 EFIAPI Cpuid(UINT32 Index, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  // ECX goes in equal to the leaf and the machine records it, so changing it changes the trace.
  // EBX goes in as 0, so this path cannot trigger the simulator's answer, which needs 2.
  CpuidRegisters r = {Index, 0, Index, 0, 0};
  Ops().Cpuid(Ops().Context, &r);
  if (Eax) *Eax = r.Eax;
  if (Ebx) *Ebx = r.Ebx;
  if (Ecx) *Ecx = r.Ecx;
  if (Edx) *Edx = r.Edx;
  return Index;
}

UINT64 EFIAPI ReadTsc(void) { return Ops().ReadTsc(Ops().Context); }
void EFIAPI CpuPause(void) { Ops().Pause(Ops().Context); }

UINT16 EFIAPI SimulatorCheck(void) {
  CpuidRegisters r = {sim::hw::SimulatorLeaf, sim::hw::SimulatorLeafEbx, 0, 0, 0};
  Ops().Cpuid(Ops().Context, &r);
  return r.Si;
}

void EFIAPI DebuggerTrap(UINT32 Address, UINT32 Length) {
  Ops().DebuggerTrap(Ops().Context, sim::hw::DebuggerTrapEdx, Address, Length);
}

}  // extern "C"
